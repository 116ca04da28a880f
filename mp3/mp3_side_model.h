// Side-information model: the first sections of an SNQ body, which carry the
// lead and tail bytes and every frame and granule field that the header does
// not fix for the whole file. Both directions walk the same code, so that the
// model calls cannot drift apart.
#ifndef MP3_MP3_SIDE_MODEL_H_
#define MP3_MP3_SIDE_MODEL_H_

#include <cstdint>

#include "core/always_inline.h"
#include "core/arithmetic_coder.h"
#include "core/binary_model.h"
#include "core/library_frame.h"
#include "core/symbol_model.h"
#include "mp3/mp3_flat_models.h"
#include "mp3/mp3_types.h"
#include "mp3/sondrel_messages.h"

namespace orrisk {

// Every model of the MP3 recompressor halves its counts at this limit.
constexpr int32_t kSondrelCountLimit = 511;

// A decoder that has taken this many bytes from beyond the end of its input
// is reading a damaged body; a valid one needs only a few.
constexpr uint32_t kSondrelOverrunLimit = 1024;

// What a whole body may leave its decoder short of at the very end: 4 bytes
// of look-ahead and the 512 underflow bits the encoder's termination may
// leave implied. Since the overrun only grows, no valid body has taken more
// at any earlier point either.
constexpr uint32_t kSondrelEndOverrun = 68;

// The binary context model with every count, interval and halving of
// BinaryModel, for the small context spaces of this format: only the
// top-order context codes, so it is an index into one table of count pairs
// rather than a walk through a tree of nodes.
template <int kRange, int kOrder>
class SondrelBinaryModel {
 public:
  explicit SondrelBinaryModel(int32_t count_limit) : count_limit_(count_limit) {}
  SondrelBinaryModel(const SondrelBinaryModel&) = delete;
  SondrelBinaryModel& operator=(const SondrelBinaryModel&) = delete;

  inline void shift_context(int32_t v) {
    if (kOrder < 1 || v < 0 || v >= kRange) return;
    context_ = static_cast<uint32_t>((context_ * kRange + static_cast<uint32_t>(v)) % kSize);
  }
  // shift_context(older), then shift_context(newer), in one step.
  inline void set_context(int32_t older, int32_t newer) {
    if (kOrder == 2 && static_cast<uint32_t>(older) < static_cast<uint32_t>(kRange) &&
        static_cast<uint32_t>(newer) < static_cast<uint32_t>(kRange)) {
      context_ = static_cast<uint32_t>(older * kRange + newer);
      return;
    }
    shift_context(older);
    shift_context(newer);
  }
  // Without a branch on the bit: sign and escape bits are close to random,
  // and a mispredicted branch costs more than coding the bit. The counts are
  // loaded once and stay in registers through the coder's step.
  __attribute__((always_inline)) inline void encode(ArithmeticCoder& coder, int bit) {
    Counts& n = counts_[context_];
    uint32_t count0, count1;
    load(n, &count0, &count1);
    const uint32_t mask = 0u - static_cast<uint32_t>(bit != 0);
    coder.encode(CodeInterval{count0 & mask, count0 + (count1 & mask), count0 + count1});
    store(n, count0, count1, bit);
  }
  // The decoder stores a fresh context's counts first and loads them again
  // after the coder's step: kept in registers through the step, as the
  // encoder keeps them, they took more instructions than the loads.
  __attribute__((always_inline)) inline int decode(ArithmeticCoder& coder) {
    Counts& n = counts_[context_];
    if (n.count0 == 0) {
      n.count0 = 1;
      n.count1 = 1;
    }
    const uint32_t count0 = n.count0;
    const uint32_t scale = count0 + n.count1;
    // The bit is told by a comparison rather than by the count's division.
    const int bit = coder.decode_count_below(scale, count0) ? 0 : 1;
    const uint32_t mask = 0u - static_cast<uint32_t>(bit);
    coder.decode(CodeInterval{count0 & mask, count0 + ((scale - count0) & mask), scale});
    store(n, n.count0, n.count1, bit);
    return bit;
  }
  void rescale(uint32_t shift) {
    shift %= 32;
    for (Counts& n : counts_) {
      if (n.count0 == 0) continue;
      n.count0 = halve(n.count0, shift);
      n.count1 = halve(n.count1, shift);
    }
  }

 private:
  static constexpr uint32_t size_for(int order) { return order <= 0 ? 1u : kRange * size_for(order - 1); }
  static constexpr uint32_t kSize = size_for(kOrder);
  struct Counts {
    uint16_t count0;  // 0 while the context has no counts; otherwise at least 1
    uint16_t count1;
  };
  static uint16_t halve(uint16_t c, uint32_t shift) {
    uint32_t v = static_cast<uint32_t>(c) >> shift;
    return static_cast<uint16_t>(v == 0 ? 1 : v);
  }
  // A context without counts starts at 1 and 1 (count1 is 0 with count0).
  static inline void load(const Counts& n, uint32_t* count0, uint32_t* count1) {
    const uint32_t fresh = n.count0 == 0 ? 1u : 0u;
    *count0 = n.count0 + fresh;
    *count1 = n.count1 + fresh;
  }
  // The counts after coding `bit`, halved once the count of the bit reaches the limit.
  inline void store(Counts& n, uint32_t count0, uint32_t count1, int bit) {
    const uint32_t one = static_cast<uint32_t>(bit != 0);
    count0 += one ^ 1u;
    count1 += one;
    if ((one != 0 ? count1 : count0) >= static_cast<uint32_t>(count_limit_)) {
      count0 = halve(static_cast<uint16_t>(count0), 1);
      count1 = halve(static_cast<uint16_t>(count1), 1);
    }
    n.count0 = static_cast<uint16_t>(count0);
    n.count1 = static_cast<uint16_t>(count1);
  }

  int32_t count_limit_;
  uint32_t context_ = 0;  // the contexts of all earlier values 0
  Counts counts_[kSize] = {};
};

// Forced inline: the spectrum codes a bit per line, and a call costs more
// than the coding.
template <int kRange, int kOrder>
__attribute__((always_inline)) inline void encode_bit(SondrelBinaryModel<kRange, kOrder>& model, ArithmeticCoder& coder,
                                                      int bit) {
  model.encode(coder, bit);
}

template <int kRange, int kOrder>
__attribute__((always_inline)) inline int decode_bit(SondrelBinaryModel<kRange, kOrder>& model,
                                                     ArithmeticCoder& coder) {
  return model.decode(coder);
}

// One model step in either direction: the encoder codes the value it is
// given and returns it, the decoder returns what it decodes. Damaged input
// that the symbol model cannot decode sets `damaged` and yields 0.
template <bool kDecode>
struct SondrelModelCoder {
  ArithmeticCoder& coder;
  bool damaged = false;

  explicit SondrelModelCoder(ArithmeticCoder& c) : coder(c) {}

  inline int32_t symbol(SymbolModel& model, int32_t value) {
    if (!kDecode) {
      encode_symbol(coder, model, value);
      return value;
    }
    int32_t decoded = decode_symbol(coder, model);
    if (decoded < 0) {
      damaged = true;
      return 0;
    }
    return decoded;
  }
  template <int kRange, int kOrder>
  ORRISK_ALWAYS_INLINE int32_t symbol(SondrelSymbolModel<kRange, kOrder>& model, int32_t value) {
    if (!kDecode) {
      model.encode(coder, value);
      return value;
    }
    int32_t decoded = model.decode(coder);
    if (decoded < 0) {
      damaged = true;
      return 0;
    }
    return decoded;
  }
  template <class Model>
  ORRISK_ALWAYS_INLINE int bit(Model& model, int value) {
    if (!kDecode) {
      encode_bit(model, coder, value);
      return value;
    }
    return decode_bit(model, coder);
  }
  // True when decoding can no longer be trusted.
  bool failed() const { return damaged || coder.overrun_bytes() > kSondrelOverrunLimit; }
};

// Decompression stops, with its message, once the input has shown itself
// damaged or cut; compression always goes on.
template <bool kDecode>
bool damage_check(const SondrelModelCoder<kDecode>& c, ConversionState& state) {
  if (!kDecode) return true;
  if (c.damaged) return state.set_error(kLevelError, SondrelMessage::not_proper);
  if (c.coder.overrun_bytes() > kSondrelOverrunLimit) {
    return state.set_error(kLevelError, SondrelMessage::unexpected_end);
  }
  return true;
}

// What the SNQ header says about the stream: which sections run and which
// fields are constant.
struct SnqFlags {
  bool padding_coded = false;
  bool mid_side_coded = false;
  bool window_switching_used = false;
  bool subblock_gain_used = false;
  bool scfsi_used = false;
  bool preflag_coded = false;
  bool scalefac_scale_coded = false;
  bool lead_present = false;
  bool tail_present = false;
  bool reservoir_used = false;
  bool channels_differ = false;
  bool bitrate_varies = false;
  // Frames of the stream. Decoding starts from the few that create_frames
  // made and adds the rest only as the gains section decodes them.
  uint32_t frame_count = 0;
};

// Channels whose fields are coded: 1 for mono, else 2.
inline int coded_channels(const Mp3File& file) { return file.channel_mode == 3 ? 1 : 2; }

// Number of the long-block scalefactor band holding `line` (576 gives 21).
int line_to_band(int sample_rate_index, int line);

// Gain context of every granule of one channel from its global gains (one
// per granule, in time order): the 16-value window with the most gains sets
// the base e; a gain below e gives 0, gain - e below 16 gives gain - e, and
// 15 otherwise. Returns e.
int gain_contexts(const int16_t* gains, int32_t count, uint8_t* contexts);

// A bit sequence of `count` entries as alternating run lengths, the first
// run counting zeros (it may be empty). Runs longer than `cap` are split as
// cap, 0, cap, 0, ..., rest: a zero run after a full one continues the value.
// Each run is coded, then shifted into the model's context. The decoder
// refuses runs that cannot occur.
template <bool kDecode, class Get, class Set>
bool code_runs(SondrelModelCoder<kDecode>& c, SymbolModel& model, int32_t count, int cap, Get get, Set set) {
  int value = 0;
  int32_t i = 0;
  if (!kDecode) {
    while (i < count) {
      int32_t run = 0;
      while (i + run < count && get(i + run) == value) ++run;
      i += run;
      value ^= 1;
      while (run > cap) {
        c.symbol(model, cap);
        model.shift_context(cap);
        c.symbol(model, 0);
        model.shift_context(0);
        run -= cap;
      }
      c.symbol(model, run);
      model.shift_context(run);
    }
    return true;
  }
  bool zero_allowed = true;  // the first run, or after a full one
  while (i < count) {
    int32_t run = c.symbol(model, 0);
    model.shift_context(run);
    if (c.failed() || (run == 0 && !zero_allowed) || run > count - i) return false;
    for (int32_t j = 0; j < run; ++j) set(i + j, value);
    i += run;
    zero_allowed = run == cap;
    value ^= 1;
  }
  return true;
}

// Codes sections 1 to 11 of the body. Compression returns false with
// "big value pairs out of bounds (%i>%i)"; decompression grows the frame
// list from its first frame (as create_frames left it) to
// flags.frame_count, fills lead, tail and the frames' fields (region bounds
// and links included) and returns false with "not a proper SNQ file" or
// "unexpected end of data" on a damaged body.
bool encode_side_info(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state);
bool decode_side_info(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state);

}  // namespace orrisk

#endif  // MP3_MP3_SIDE_MODEL_H_
