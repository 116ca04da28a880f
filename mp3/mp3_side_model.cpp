// Side-information model: eleven sections, each coding one kind of field
// through the whole file, channel by channel along each channel's granule
// chain, so that every field is predicted from its own history.
#include "mp3/mp3_side_model.h"

#include <memory>
#include <vector>

#include "mp3/mp3_frame_read.h"
#include "mp3/mp3_tables.h"
#include "mp3/sondrel_messages.h"

namespace orrisk {

namespace {

// Codes the side information of a whole MP3, one kind of field after another, through templates
// that serve both directions: with kDecode false a step codes the value it is given, with kDecode
// true it ignores that value and returns the decoded one. code_side_info fixes the order, and
// later sections lean on earlier ones: window flags and block types steer the regions, gains yield
// contexts for two further sections, and scalefac_compress predicts scfsi. A context may therefore
// use only values the decoder already holds at that point. decode_side_info finally checks table
// numbers and derives the region bounds.
constexpr int kMaxBigValues = 288;
constexpr int32_t kLeadTailEnd = 256;
// Lead and tail together never exceed an MP3 whose size fits 31 bits.
constexpr size_t kMaxLeadTail = 0x7FFFFFFF;

// The index i runs along a channel's granule chain, two per frame: i = 7 is granule 1 of frame 3.
Mp3Granule& granule_at(Mp3File& file, int ch, int32_t i) {
  return file.frames[static_cast<size_t>(i >> 1)].granules[ch][i & 1];
}

// Frames a decoder adds at once while the gains section shows them paid for.
constexpr size_t kFrameStep = 4096;

// What sections 2 and 3 decode, two bytes per frame until the gains section
// makes the frames: run-coded bits cost next to nothing, so a body could
// otherwise have the decoder hold millions of whole frames that no later
// section pays for. Per frame, bit 0 is the padding bit and granule g of
// channel c has its window_switching_flag at bit 1 + 3 * (2c + g) and its
// block_type in the two bits above.
class EarlyFields {
 public:
  void prepare(uint32_t frame_count) {
    if (bits_.empty()) bits_.assign(frame_count, 0);
  }
  int padding(int32_t frame) const { return bits_[static_cast<size_t>(frame)] & 1; }
  void set_padding(int32_t frame, int v) { put(frame, 0, 1, v); }
  int flag(int ch, int32_t i) const { return field(i >> 1, slot(ch, i), 1); }
  void set_flag(int ch, int32_t i, int v) { put(i >> 1, slot(ch, i), 1, v); }
  int type(int ch, int32_t i) const { return field(i >> 1, slot(ch, i) + 1, 3); }
  void set_type(int ch, int32_t i, int v) { put(i >> 1, slot(ch, i) + 1, 3, v); }
  // Channel 1 takes the flags and types of channel 0.
  void copy_channel0() {
    for (uint16_t& b : bits_) b = static_cast<uint16_t>((b & ~0x1F80u) | (b & 0x7Eu) << 6);
  }
  // Into frames [from, to), when sections 2 or 3 ran.
  void fill(Mp3File& file, size_t from, size_t to) const {
    if (bits_.empty()) return;
    for (size_t f = from; f < to; ++f) {
      Mp3Frame& frame = file.frames[f];
      const int32_t b = bits_[f];
      frame.padding = static_cast<uint8_t>(b & 1);
      for (int ch = 0; ch < 2; ++ch) {
        for (int gr = 0; gr < 2; ++gr) {
          const int s = 1 + 3 * (2 * ch + gr);
          frame.granules[ch][gr].window_switching_flag = static_cast<uint8_t>((b >> s) & 1);
          frame.granules[ch][gr].block_type = static_cast<uint8_t>((b >> (s + 1)) & 3);
        }
      }
    }
  }

 private:
  static int slot(int ch, int32_t i) { return 1 + 3 * (2 * ch + (i & 1)); }
  int field(int32_t frame, int shift, int mask) const { return (bits_[static_cast<size_t>(frame)] >> shift) & mask; }
  void put(int32_t frame, int shift, int mask, int v) {
    uint16_t& b = bits_[static_cast<size_t>(frame)];
    b = static_cast<uint16_t>((b & ~(mask << shift)) | (v & mask) << shift);
  }
  std::vector<uint16_t> bits_;
};

// Frames in the coded sections: the list's size when compressing, the
// header's count when decompressing.
template <bool kDecode>
int32_t frame_total(const Mp3File& file, const SnqFlags& flags) {
  return kDecode ? static_cast<int32_t>(flags.frame_count) : static_cast<int32_t>(file.frames.size());
}

// Decoding: makes the next frames once the input has held up for those
// before them; each starts as the first frame did and takes what sections 2
// and 3 decoded for it. The strict end limit holds here: a skewed gain model
// decodes zeros cheaply, and every byte taken past the end would otherwise
// pay for thousands of frames.
template <bool kDecode>
bool add_frames(SondrelModelCoder<kDecode>& c, Mp3File& file, const Mp3Frame& fresh, const EarlyFields& early,
                size_t claimed, ConversionState& state) {
  if (!damage_check(c, state)) return false;
  if (c.coder.overrun_bytes() > kSondrelEndOverrun) return state.set_error(kLevelError, SondrelMessage::unexpected_end);
  const size_t from = file.frames.size();
  const size_t step = from > kFrameStep ? from : kFrameStep;
  const size_t to = claimed - from < step ? claimed : from + step;
  file.frames.resize(to, fresh);
  early.fill(file, from, to);
  return true;
}

// Section 1: lead bytes then 256, tail bytes then 256.
template <bool kDecode>
bool code_lead_tail(SondrelModelCoder<kDecode>& c, Mp3File& file, const SnqFlags& flags, ConversionState& state) {
  if (!flags.lead_present && !flags.tail_present) return true;
  SymbolModel model(257, 256, 0, kSondrelCountLimit);
  for (int part = 0; part < 2; ++part) {
    if (!(part == 0 ? flags.lead_present : flags.tail_present)) continue;
    std::vector<uint8_t>& bytes = part == 0 ? file.lead : file.tail;
    if (!kDecode) {
      for (uint8_t b : bytes) c.symbol(model, b);
      c.symbol(model, kLeadTailEnd);
      continue;
    }
    bytes.clear();
    bytes.reserve(1024);
    for (;;) {
      int32_t v = c.symbol(model, 0);
      if (v == kLeadTailEnd) break;
      if (c.failed() || file.lead.size() + file.tail.size() >= kMaxLeadTail)
        return damage_check(c, state) && state.set_error(kLevelError, SondrelMessage::not_proper);
      bytes.push_back(static_cast<uint8_t>(v));
    }
  }
  return damage_check(c, state);
}

// Section 2: padding bits of all frames.
template <bool kDecode>
bool code_padding(SondrelModelCoder<kDecode>& c, Mp3File& file, EarlyFields& early, const SnqFlags& flags,
                  ConversionState& state) {
  if (!flags.padding_coded) return true;
  SymbolModel model(256, 256, 1, kSondrelCountLimit);
  const int32_t count = frame_total<kDecode>(file, flags);
  if (kDecode) early.prepare(flags.frame_count);
  bool ok = code_runs(
      c, model, count, 255, [&](int32_t i) { return static_cast<int>(file.frames[static_cast<size_t>(i)].padding); },
      [&](int32_t i, int v) { early.set_padding(i, v); });
  if (!ok) return damage_check(c, state) && state.set_error(kLevelError, SondrelMessage::not_proper);
  return damage_check(c, state);
}

// Section 3: window_switching_flag runs, then the block types of the
// switched granules; channel 1 follows channel 0 unless they differ.
template <bool kDecode>
bool code_block_types(SondrelModelCoder<kDecode>& c, Mp3File& file, EarlyFields& early, const SnqFlags& flags,
                      ConversionState& state) {
  if (!flags.window_switching_used) return true;
  SymbolModel flag_model(32, 32, 1, kSondrelCountLimit);
  SymbolModel type_model(4, 4, 1, kSondrelCountLimit);
  const int32_t count = frame_total<kDecode>(file, flags) * 2;
  if (kDecode) early.prepare(flags.frame_count);
  const auto switched = [&](int ch, int32_t i) {
    return kDecode ? early.flag(ch, i) : static_cast<int>(granule_at(file, ch, i).window_switching_flag);
  };
  for (int ch = 0; ch < coded_channels(file); ++ch) {
    if (ch == 1 && !flags.channels_differ) {
      if (kDecode) early.copy_channel0();
      continue;
    }
    flag_model.shift_context(0);
    bool ok = code_runs(
        c, flag_model, count, 31, [&](int32_t i) { return switched(ch, i); },
        [&](int32_t i, int v) { early.set_flag(ch, i, v); });
    if (!ok) return damage_check(c, state) && state.set_error(kLevelError, SondrelMessage::not_proper);
    bool coded_any = false;
    int last = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (!switched(ch, i)) continue;
      int x;
      if (!coded_any || last == 3) {
        x = 1;
      } else {
        x = i + 1 < count && switched(ch, i + 1) ? 2 : 3;
      }
      type_model.shift_context(x);
      const int type = c.symbol(type_model, kDecode ? 0 : granule_at(file, ch, i).block_type);
      if (kDecode) early.set_type(ch, i, type);
      coded_any = true;
      last = type;
    }
    if (!damage_check(c, state)) return false;
  }
  return true;
}

// Section 4: gains of channel 0 as differences along the chain, channel 1 as
// differences to channel 0; then the gain contexts of both channels.
template <bool kDecode>
bool code_gains(SondrelModelCoder<kDecode>& c, Mp3File& file, const EarlyFields& early, const SnqFlags& flags,
                std::vector<uint8_t>* contexts, ConversionState& state) {
  SymbolModel model(256, 0, 0, kSondrelCountLimit);
  const int32_t count = frame_total<kDecode>(file, flags) * 2;
  // Every frame costs its gains, so the frames are made as these decode.
  const Mp3Frame fresh = kDecode ? file.frames.front() : Mp3Frame();
  if (kDecode) early.fill(file, 0, file.frames.size());
  int previous = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (kDecode && static_cast<size_t>(i >> 1) == file.frames.size() &&
        !add_frames(c, file, fresh, early, flags.frame_count, state)) {
      return false;
    }
    Mp3Granule& g = granule_at(file, 0, i);
    int d = c.symbol(model, (g.global_gain - previous) & 255);
    g.global_gain = static_cast<int16_t>((previous + d) & 255);
    previous = g.global_gain;
  }
  if (coded_channels(file) == 2) {
    for (int32_t i = 0; i < count; ++i) {
      Mp3Granule& g = granule_at(file, 1, i);
      int base = granule_at(file, 0, i).global_gain;
      int d = c.symbol(model, (g.global_gain - base) & 255);
      g.global_gain = static_cast<int16_t>((base + d) & 255);
    }
  }
  if (!damage_check(c, state)) return false;
  if (kDecode) link_frames(file);
  std::vector<int16_t> gains(static_cast<size_t>(count));
  for (int ch = 0; ch < coded_channels(file); ++ch) {
    for (int32_t i = 0; i < count; ++i) gains[static_cast<size_t>(i)] = granule_at(file, ch, i).global_gain;
    contexts[ch].assign(static_cast<size_t>(count), 0);
    gain_contexts(gains.data(), count, contexts[ch].data());
  }
  return true;
}

// Section 5: scalefac_compress from the gain context and its predecessor.
template <bool kDecode>
bool code_scalefac_compress(SondrelModelCoder<kDecode>& c, Mp3File& file, const std::vector<uint8_t>* contexts,
                            ConversionState& state) {
  SymbolModel model(16, 16, 2, kSondrelCountLimit);
  const int32_t count = static_cast<int32_t>(file.frames.size()) * 2;
  for (int ch = 0; ch < coded_channels(file); ++ch) {
    model.rescale(1);
    int previous = 0;
    for (int32_t i = 0; i < count; ++i) {
      Mp3Granule& g = granule_at(file, ch, i);
      model.shift_context(contexts[ch][static_cast<size_t>(i)]);
      model.shift_context(previous);
      g.scalefac_compress = static_cast<uint8_t>(c.symbol(model, g.scalefac_compress));
      previous = g.scalefac_compress;
    }
  }
  return damage_check(c, state);
}

// Section 6: big_values, region counts, table selects, count1table_select.
template <bool kDecode>
bool code_regions(SondrelModelCoder<kDecode>& c, Mp3File& file, const std::vector<uint8_t>* contexts,
                  ConversionState& state) {
  SymbolModel big_values(289, 2, 1, kSondrelCountLimit);
  SymbolModel region0(16, 22, 2, kSondrelCountLimit);
  SymbolModel region1(8, 22, 2, kSondrelCountLimit);
  SymbolModel table0(32, 32, 2, kSondrelCountLimit);
  SymbolModel table1(32, 32, 2, kSondrelCountLimit);
  SymbolModel table2(32, 32, 2, kSondrelCountLimit);
  Mp3BinaryModel count1(16, 1);
  allocated(count1);
  const int32_t count = static_cast<int32_t>(file.frames.size()) * 2;
  const int sr = file.sample_rate_index;
  for (int ch = 0; ch < coded_channels(file); ++ch) {
    big_values.rescale(1);
    region0.rescale(1);
    region1.rescale(1);
    int r = 0, t = 0, q = 0;
    for (int32_t i = 0; i < count; ++i) {
      Mp3Granule& g = granule_at(file, ch, i);
      if (!kDecode && g.big_values > kMaxBigValues) {
        return state.set_error(kLevelError, SondrelMessage::big_values_out_of_bounds, static_cast<int>(g.big_values),
                               kMaxBigValues);
      }
      if (!g.window_switching_flag) {
        const int b = kDecode ? 0 : line_to_band(sr, 2 * g.big_values);
        big_values.shift_context(0);
        g.big_values = static_cast<int16_t>(c.symbol(big_values, g.big_values));
        const int band = kDecode ? line_to_band(sr, 2 * g.big_values) : b;
        region0.shift_context(r);
        region0.shift_context(band);
        g.region0_count = static_cast<uint8_t>(c.symbol(region0, g.region0_count));
        region1.shift_context(g.region0_count);
        region1.shift_context(band);
        g.region1_count = static_cast<uint8_t>(c.symbol(region1, g.region1_count));
        r = g.region0_count + 1;
      } else {
        big_values.shift_context(g.block_type == 2 ? 1 : 0);
        g.big_values = static_cast<int16_t>(c.symbol(big_values, g.big_values));
        r = 0;
      }
      table0.shift_context(contexts[ch][static_cast<size_t>(i)]);
      table0.shift_context(t);
      g.table_select[0] = static_cast<uint8_t>(c.symbol(table0, g.table_select[0]));
      t = g.table_select[0];
      table1.shift_context(g.table_select[0]);
      table1.shift_context(r);
      g.table_select[1] = static_cast<uint8_t>(c.symbol(table1, g.table_select[1]));
      if (!g.window_switching_flag) {
        table2.shift_context(g.table_select[0]);
        table2.shift_context(g.table_select[1]);
        g.table_select[2] = static_cast<uint8_t>(c.symbol(table2, g.table_select[2]));
      }
      count1.shift_context(q);
      g.count1table_select = static_cast<uint8_t>(c.bit(count1, g.count1table_select));
      q = (q * 2 + g.count1table_select) & 15;
    }
    if (!damage_check(c, state)) return false;
  }
  return true;
}

// Section 7: scfsi per frame from its predecessor and both granules'
// scalefac_compress.
template <bool kDecode>
bool code_scfsi(SondrelModelCoder<kDecode>& c, Mp3File& file, const SnqFlags& flags, ConversionState& state) {
  if (!flags.scfsi_used) return true;
  SymbolModel model(16, 16, 3, kSondrelCountLimit);
  for (int ch = 0; ch < coded_channels(file); ++ch) {
    model.rescale(1);
    int previous = 0;
    for (Mp3Frame& f : file.frames) {
      // scfsi belongs to the frame and is kept in granule 0; the scalefac_compress of both
      // granules is known from section 5.
      Mp3Granule& g = f.granules[ch][0];
      model.shift_context(previous);
      model.shift_context(g.scalefac_compress);
      model.shift_context(f.granules[ch][1].scalefac_compress);
      g.scfsi = static_cast<uint8_t>(c.symbol(model, g.scfsi));
      previous = g.scfsi;
    }
  }
  return damage_check(c, state);
}

// Sections 8 and 9: one granule bit along each chain with a 4-bit history.
template <bool kDecode, class Field>
bool code_granule_bits(SondrelModelCoder<kDecode>& c, Mp3File& file, Field field, ConversionState& state) {
  Mp3BinaryModel model(16, 1);
  allocated(model);
  const int32_t count = static_cast<int32_t>(file.frames.size()) * 2;
  for (int ch = 0; ch < coded_channels(file); ++ch) {
    model.rescale(1);
    int h = 0;
    for (int32_t i = 0; i < count; ++i) {
      uint8_t& bit = field(granule_at(file, ch, i));
      model.shift_context(h);
      bit = static_cast<uint8_t>(c.bit(model, bit));
      h = (h * 2 + bit) & 15;
    }
  }
  return damage_check(c, state);
}

// Section 10: the three subblock gains of every switched granule.
template <bool kDecode>
bool code_subblock_gains(SondrelModelCoder<kDecode>& c, Mp3File& file, const SnqFlags& flags, ConversionState& state) {
  if (!flags.subblock_gain_used) return true;
  SymbolModel model(8, 8, 1, kSondrelCountLimit);
  model.shift_context(0);
  const int32_t count = static_cast<int32_t>(file.frames.size()) * 2;
  for (int ch = 0; ch < coded_channels(file); ++ch) {
    for (int32_t i = 0; i < count; ++i) {
      Mp3Granule& g = granule_at(file, ch, i);
      if (!g.window_switching_flag) continue;
      for (int w = 0; w < 3; ++w) {
        g.subblock_gain[w] = static_cast<uint8_t>(c.symbol(model, g.subblock_gain[w]));
        // The context runs on across granules and channels: the first window is predicted from the
        // third window of the switched granule before it.
        model.shift_context(g.subblock_gain[w]);
      }
    }
  }
  return damage_check(c, state);
}

// Section 11: the mid/side bit of every frame with a 4-bit history.
template <bool kDecode>
bool code_mid_side(SondrelModelCoder<kDecode>& c, Mp3File& file, const SnqFlags& flags, ConversionState& state) {
  if (!flags.mid_side_coded) return true;
  Mp3BinaryModel model(16, 1);
  allocated(model);
  int h = 0;
  for (Mp3Frame& f : file.frames) {
    model.shift_context(h);
    f.mid_side = static_cast<uint8_t>(c.bit(model, f.mid_side));
    h = (h * 2 + f.mid_side) & 15;
  }
  return damage_check(c, state);
}

template <bool kDecode>
bool code_side_info(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state) {
  SondrelModelCoder<kDecode> c(coder);
  std::vector<uint8_t> contexts[2];
  EarlyFields early;
  return code_lead_tail(c, file, flags, state) && code_padding(c, file, early, flags, state) &&
         code_block_types(c, file, early, flags, state) && code_gains(c, file, early, flags, contexts, state) &&
         code_scalefac_compress(c, file, contexts, state) && code_regions(c, file, contexts, state) &&
         code_scfsi(c, file, flags, state) &&
         (!flags.preflag_coded || code_granule_bits(
                                      c, file, [](Mp3Granule& g) -> uint8_t& { return g.preflag; }, state)) &&
         (!flags.scalefac_scale_coded ||
          code_granule_bits(
              c, file, [](Mp3Granule& g) -> uint8_t& { return g.scalefac_scale; }, state)) &&
         code_subblock_gains(c, file, flags, state) && code_mid_side(c, file, flags, state);
}

}  // namespace

int line_to_band(int sample_rate_index, int line) {
  const int16_t* bands = kLongBandStart[sample_rate_index % 3];
  // Walks down to the first band starting at or below the line, so a band's start line belongs to
  // it; band 0 needs no test.
  int b = 21;
  while (b > 0 && bands[b] > line) --b;
  return b;
}

// The window for base e counts the gains e + 1 to e + 16. If every gain is 200, the last window
// holding it has e = 199, so each context is 1; with that base, 213 would give 14 and anything
// from 214 up 15.
int gain_contexts(const int16_t* gains, int32_t count, uint8_t* contexts) {
  int32_t histogram[256] = {};
  for (int32_t i = 0; i < count; ++i) ++histogram[gains[i] & 255];
  int32_t window = 0;
  for (int v = 1; v <= 16; ++v) window += histogram[v];
  int32_t best = window;
  int e = 0;
  for (int j = 1; j < 240; ++j) {
    window += histogram[j + 16] - histogram[j];
    // On a tie the higher base wins; with no gains, or only zeros, e ends at 239.
    if (window >= best) {
      best = window;
      e = j;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    int g = gains[i] & 255;
    contexts[i] = static_cast<uint8_t>(g < e ? 0 : (g - e < 16 ? g - e : 15));
  }
  return e;
}

// A false result comes from section 6, after earlier sections have already gone through the coder.
bool encode_side_info(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state) {
  return code_side_info<false>(coder, file, flags, state);
}

bool decode_side_info(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state) {
  if (!code_side_info<true>(coder, file, flags, state)) return false;
  // A valid file never names a missing table nor region counts beyond the
  // band table; the writer must not see either.
  for (Mp3Frame& f : file.frames) {
    for (int ch = 0; ch < coded_channels(file); ++ch) {
      for (int gr = 0; gr < 2; ++gr) {
        Mp3Granule& g = f.granules[ch][gr];
        for (int r = 0; r < 3; ++r) {
          if (!huffman_table_exists(g.table_select[r])) {
            return state.set_error(kLevelError, SondrelMessage::not_proper);
          }
        }
        if (!compute_regions(g, file.sample_rate_index)) {
          return state.set_error(kLevelError, SondrelMessage::not_proper);
        }
      }
    }
  }
  return true;
}

}  // namespace orrisk
