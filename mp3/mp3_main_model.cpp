// Main-data model. Spectral values are predicted from their neighbours in
// frequency, from the same line in earlier granules of the channel and, in
// stereo files, from the first channel of the same granule. One templated
// walk serves both directions; only the Huffman reading and writing around
// it differ.
#include "mp3/mp3_main_model.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mp3/mp3_huffman_read.h"
#include "mp3/mp3_huffman_write.h"
#include "mp3/mp3_tables.h"
#include "mp3/sondrel_messages.h"

namespace orrisk {

namespace {

constexpr int kEndEscape = 145;
constexpr int32_t kMaxPart23Length = 4095;
constexpr int kGroupStart[5] = {0, 6, 11, 16, 21};
constexpr uint8_t kTagStart[4] = {'L', 'A', 'M', 'E'};

// Magnitude models by Huffman table: slot and symbol count. Tables 16-23 and
// 24-31 share one model each; 0, 4 and 14 have none.
constexpr int8_t kMagnitudeSlot[32] = {-1, 0,  1,  2,  -1, 3,  4,  5,  6,  7,  8,  9,  10, 11, -1, 12,
                                       13, 13, 13, 13, 13, 13, 13, 13, 14, 14, 14, 14, 14, 14, 14, 14};
constexpr int kMagnitudeSymbols[15] = {2, 3, 3, 4, 4, 6, 6, 6, 8, 8, 8, 16, 16, 16, 16};
constexpr int kMagnitudeSlots = 15;

// Neighbourhood, sign history and escape-length history of one block kind.
struct LineContext {
  uint8_t neighbourhood[kLineSlots];
  uint8_t sign_history[kLineSlots];
  uint8_t escape_history[kLineSlots];
  // Lines from here on hold 0 in all three arrays. Zero lines of a granule
  // keep them 0, so the update can stop there.
  int active;
};

struct ClassModels {
  std::unique_ptr<Mp3SymbolModel> magnitude[kMagnitudeSlots];
  std::unique_ptr<Mp3BinaryModel> zero[2];
  std::unique_ptr<Mp3BinaryModel> sign;
};

struct ChannelState {
  uint8_t buffers[3][21] = {};
  int current = 0, previous_long = 1, previous_short = 2;  // B1, B2, B3
  int previous_end = 0;
  LineContext lines[2] = {};  // long blocks, short blocks
  GranuleValues values;
  // Created on first use: most files touch only a few of them.
  std::unique_ptr<Mp3SymbolModel> scalefactor[4][10];
  std::unique_ptr<Mp3SymbolModel> escape_length[14];
  ClassModels classes[8];

  Mp3SymbolModel& scalefactor_model(int slen, int group) {
    std::unique_ptr<Mp3SymbolModel>& m = scalefactor[slen - 1][group];
    if (!m) m = std::make_unique<Mp3SymbolModel>(1 << slen, 16, 2, kSondrelCountLimit);
    return allocated(*m);
  }
  Mp3SymbolModel& escape_model(int linbits) {
    std::unique_ptr<Mp3SymbolModel>& m = escape_length[linbits];
    if (!m) m = std::make_unique<Mp3SymbolModel>(linbits + 1, 14, 1, kSondrelCountLimit);
    return allocated(*m);
  }
  Mp3SymbolModel& magnitude_model(int k, int table) {
    int slot = kMagnitudeSlot[table];
    std::unique_ptr<Mp3SymbolModel>& m = classes[k].magnitude[slot];
    if (!m) m = std::make_unique<Mp3SymbolModel>(kMagnitudeSymbols[slot], 16, 2, kSondrelCountLimit);
    return allocated(*m);
  }
  Mp3BinaryModel& zero_model(int k, int select) {
    std::unique_ptr<Mp3BinaryModel>& m = classes[k].zero[select];
    if (!m) m = std::make_unique<Mp3BinaryModel>(16, 2);
    return allocated(*m);
  }
  Mp3BinaryModel& sign_model(int k) {
    std::unique_ptr<Mp3BinaryModel>& m = classes[k].sign;
    if (!m) m = std::make_unique<Mp3BinaryModel>(16, 2);
    return allocated(*m);
  }
};

struct MainModel {
  SymbolModel end{146, 146, 1, kSondrelCountLimit};
  SymbolModel missing{289, 0, 0, kSondrelCountLimit};
  SymbolModel leftover_count{16, 16, 1, kSondrelCountLimit};
  Mp3BinaryModel leftover_bits{16, 1};
  Mp3BinaryModel ancillary_bits{256, 1};
  Mp3BinaryModel ancillary_flag{1, 0};
  SymbolModel ancillary_count{256, 256, 1, kSondrelCountLimit};
  SymbolModel bitrate{16, 16, 1, kSondrelCountLimit};
  Mp3BinaryModel escape_bits{14, 2};
  int last_leftover_count = 0;
  int leftover_history = 0;
  int last_ancillary_count = 0;
  AncillaryPredictor predictor;
  ChannelState channels[2];
  uint8_t ancillary[kAncillaryBufferSize] = {};
  uint8_t predicted[kAncillaryBufferSize] = {};
};

// Stereo and joint-stereo files let channel 0 lend its contexts to channel 1.
bool shares_contexts(const Mp3File& file) { return file.channel_mode < 2; }

// Scalefactors of one granule, each from its predecessor in the granule and
// the same slot of the previous granule of its kind.
template <bool kDecode>
void code_scalefactors(SondrelModelCoder<kDecode>& c, ChannelState& cs, const Mp3Granule& g, int gr, uint8_t scfsi) {
  const int slen1 = kSlen[g.scalefac_compress & 15][0];
  const int slen2 = kSlen[g.scalefac_compress & 15][1];
  uint8_t* sf = cs.values.scalefactors;
  if (g.block_type == 2) {
    for (int pass = 0; pass < 3; ++pass) {
      uint8_t* current = cs.buffers[cs.current];
      const uint8_t* previous = cs.buffers[cs.previous_short];
      int p = 0;
      for (int slot = 0; slot < 12; ++slot) {
        const int slen = slot < 6 ? slen1 : slen2;
        uint8_t& value = sf[pass * 12 + slot];
        if (slen == 0) {
          value = 0;
          current[slot] = 0;
          p = 0;
          continue;
        }
        Mp3SymbolModel& m = cs.scalefactor_model(slen, slot < 6 ? 8 : 9);
        // Shift p, then the previous slot.
        value = static_cast<uint8_t>(c.symbol_at(m, previous[slot], p, value));
        current[slot] = value;
        p = value;
      }
      std::swap(cs.current, cs.previous_short);
    }
    return;
  }
  uint8_t* current = cs.buffers[cs.current];
  const uint8_t* previous = cs.buffers[cs.previous_long];
  int p = 0;
  for (int group = 0; group < 4; ++group) {
    const bool shared = (scfsi >> (3 - group)) & 1;
    const int slen = group < 2 ? slen1 : slen2;
    const int first = kGroupStart[group], end = kGroupStart[group + 1];
    if (gr == 1 && shared) {
      for (int band = first; band < end; ++band) current[band] = previous[band];
      p = current[end - 1];
      continue;
    }
    if (slen == 0) {
      for (int band = first; band < end; ++band) current[band] = sf[band] = 0;
      p = 0;
      continue;
    }
    Mp3SymbolModel& m = cs.scalefactor_model(slen, group + (shared ? 4 : 0));
    for (int band = first; band < end; ++band) {
      sf[band] = static_cast<uint8_t>(c.symbol_at(m, previous[band], p, sf[band]));
      current[band] = sf[band];
      p = sf[band];
    }
  }
  std::swap(cs.current, cs.previous_long);
}

// End of the decoded lines, the count1 region and the big-values regions of
// one granule (steps coded top line first). Returns false on damage.
template <bool kDecode>
bool code_spectrum(SondrelModelCoder<kDecode>& c, MainModel& mm, ChannelState& cs, Mp3Granule& g, int k) {
  GranuleValues& v = cs.values;
  const bool is_short = g.block_type == 2;
  LineContext& lc = cs.lines[is_short ? 1 : 0];
  const uint8_t* n_ctx = lc.neighbourhood + 1;
  const uint8_t* h_ctx = lc.sign_history + 1;
  const uint8_t* t_ctx = lc.escape_history + 1;
  // The decoder writes magnitudes and signs into arrays of its own and
  // hands them over at the end: a byte store to the channel's arrays may
  // alias the coder and the models, whose state would then go through
  // memory between each two steps.
  uint8_t decoded_mag[kDecode ? kLineSlots : 1];
  uint8_t decoded_sign[kDecode ? kLineSlots : 1];
  if (kDecode) std::memset(decoded_sign, 0, sizeof decoded_sign);
  uint8_t* mag = kDecode ? decoded_mag + 1 : v.magnitude + 1;
  uint8_t* sign = kDecode ? decoded_sign + 1 : v.sign + 1;
  uint16_t* esc = v.escape_value + 1;
  uint8_t* esc_len = v.escape_length + 1;

  // End.
  int big_end = g.big_values_end;
  mm.end.shift_context(is_short ? kEndEscape : cs.previous_end);
  int e = g.decoded_end;
  int symbol = c.symbol(mm.end, kDecode ? 0 : (e >= big_end ? e / 4 : kEndEscape));
  if (symbol != kEndEscape) {
    if (kDecode) {
      e = symbol * 4 + (big_end % 4 == 2 ? 2 : 0);
      if (e < big_end) return false;
    }
    if (!is_short) cs.previous_end = symbol;
  } else {
    int missing = c.symbol(mm.missing, kDecode ? 0 : (big_end - e) / 2);
    if (kDecode) {
      if (missing < 1 || 2 * missing > big_end) return false;
      e = big_end - 2 * missing;
    }
    big_end = e;
    g.big_values_end = static_cast<int16_t>(e);
    if (g.region2_start > e) g.region2_start = static_cast<int16_t>(e);
    if (g.region1_start > e) g.region1_start = static_cast<int16_t>(e);
  }
  g.decoded_end = static_cast<int16_t>(e);

  // Count1 region.
  int h = 0, r = 0;
  // Made before it is needed: a model that codes nothing changes nothing.
  Mp3BinaryModel& sign_model = cs.sign_model(k);
  if (e > big_end) {
    Mp3BinaryModel& zero = cs.zero_model(k, g.count1table_select & 1);
    for (int line = e - 1; line >= big_end; --line) {
      zero.shift_pair(h, n_ctx[line]);
      const int m = c.bit(zero, mag[line]);
      // The encoder's arrays hold the values already; a byte store may alias
      // the models and the coder, so it would cost reloads.
      if (kDecode) mag[line] = static_cast<uint8_t>(m);
      h = (h * 2 + m) & 15;
      r = (r + 2 + 2 * m) / 3;
      if (m) {
        sign_model.shift_pair(n_ctx[line], h_ctx[line]);
        const int negative = c.bit(sign_model, sign[line]);
        if (kDecode) sign[line] = static_cast<uint8_t>(negative);
      }
    }
  }

  // Big-values regions, top region first.
  int u = big_end - 1;
  const int starts[3] = {0, g.region1_start, g.region2_start};
  for (int region = 2; region >= 0; --region) {
    const int s = starts[region];
    if (s > u) continue;
    const int table = g.table_select[region];
    if (table == 0) {
      for (int line = s; line <= u; ++line) mag[line] = 0;
      r = 0;
      u = s;
      continue;
    }
    Mp3SymbolModel& m_model = cs.magnitude_model(k, table);
    const int linbits = kLinbits[table];
    for (int line = u; line >= s; --line) {
      const int m = c.symbol_at(m_model, n_ctx[line], r, mag[line]);  // shift r, then N[line]
      if (kDecode) mag[line] = static_cast<uint8_t>(m);
      r = (r + 2 + 2 * m) / 3;
      if (m) {
        sign_model.shift_pair(n_ctx[line], h_ctx[line]);
        const int negative = c.bit(sign_model, sign[line]);
        if (kDecode) sign[line] = static_cast<uint8_t>(negative);
      }
      if (linbits && m == 15) {
        Mp3SymbolModel& lm = cs.escape_model(linbits);
        lm.shift_context(t_ctx[line]);
        const int b = c.symbol(lm, esc_len[line]);
        uint32_t value = b > 0 ? 1u << (b - 1) : 0;
        for (int i = b - 2; i >= 0; --i) {
          mm.escape_bits.shift_pair(b, i);
          value |= static_cast<uint32_t>(c.bit(mm.escape_bits, (esc[line] >> i) & 1)) << i;
        }
        if (kDecode) {
          esc[line] = static_cast<uint16_t>(value);
          esc_len[line] = static_cast<uint8_t>(b);
        }
      }
    }
    u = s - 1;
  }
  if (kDecode) {
    // Every line below e was decoded or set to 0; a sign only counts for a
    // non-zero magnitude, the others keep theirs.
    uint8_t* __restrict to_mag = v.magnitude + 1;
    uint8_t* __restrict to_sign = v.sign + 1;
    for (int line = 0; line < e; ++line) {
      const uint32_t m = mag[line];
      const uint32_t keep = 0u - static_cast<uint32_t>(m == 0);
      to_mag[line] = static_cast<uint8_t>(m);
      to_sign[line] = static_cast<uint8_t>((to_sign[line] & keep) | (sign[line] & ~keep));
    }
  }
  return true;
}

#if defined(__SSE2__)
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Sixteen lines of the context update, in byte lanes where the sums cannot
// carry out of them and in 16-bit lanes otherwise: the neighbourhood sum
// stays below 1,790 and the escape sum below 768, over which the divisions
// by 7 and by 3 are exactly the high halves of the products with 9,363 and
// 21,846. A loop over 32-bit lanes does four times the work.
inline void update_sixteen(const uint8_t* mag, const uint8_t* sign, const uint8_t* esc_len, uint8_t* n_ctx,
                           uint8_t* h_ctx, uint8_t* t_ctx) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i m = load16(mag), left = load16(mag - 1), right = load16(mag + 1);
  const __m128i n_old = load16(n_ctx), h_old = load16(h_ctx), t_old = load16(t_ctx);
  const __m128i b = load16(esc_len);
  // Only the low four bits of the history are kept, so byte sums do.
  const __m128i coded_sign = _mm_andnot_si128(_mm_cmpeq_epi8(m, zero), load16(sign));
  const __m128i h = _mm_and_si128(_mm_add_epi8(_mm_add_epi8(h_old, h_old), coded_sign), _mm_set1_epi8(15));
  const __m128i four = _mm_set1_epi16(4), two = _mm_set1_epi16(2);
  const __m128i by7 = _mm_set1_epi16(9363), by3 = _mm_set1_epi16(21846);
  const auto neighbourhood = [&](__m128i l, __m128i c, __m128i r, __m128i n) {
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(l, r), _mm_add_epi16(c, _mm_add_epi16(c, c))),
                                      _mm_add_epi16(_mm_add_epi16(n, n), four));
    return _mm_mulhi_epu16(sum, by7);
  };
  const auto escaped = [&](__m128i t, __m128i e) {
    return _mm_mulhi_epu16(_mm_add_epi16(_mm_add_epi16(t, two), _mm_add_epi16(e, e)), by3);
  };
  const __m128i n = _mm_packus_epi16(neighbourhood(_mm_unpacklo_epi8(left, zero), _mm_unpacklo_epi8(m, zero),
                                                   _mm_unpacklo_epi8(right, zero), _mm_unpacklo_epi8(n_old, zero)),
                                     neighbourhood(_mm_unpackhi_epi8(left, zero), _mm_unpackhi_epi8(m, zero),
                                                   _mm_unpackhi_epi8(right, zero), _mm_unpackhi_epi8(n_old, zero)));
  const __m128i t_escaped = _mm_packus_epi16(escaped(_mm_unpacklo_epi8(t_old, zero), _mm_unpacklo_epi8(b, zero)),
                                             escaped(_mm_unpackhi_epi8(t_old, zero), _mm_unpackhi_epi8(b, zero)));
  const __m128i t_halved = _mm_and_si128(_mm_srli_epi16(t_old, 1), _mm_set1_epi8(0x7F));
  const __m128i is_escape = _mm_cmpeq_epi8(m, _mm_set1_epi8(15));
  store16(n_ctx, n);
  store16(h_ctx, h);
  store16(t_ctx, _mm_or_si128(_mm_and_si128(is_escape, t_escaped), _mm_andnot_si128(is_escape, t_halved)));
}

// Sixteen lines of channel 0 as channel 1's contexts.
inline void lend_sixteen(const uint8_t* mag, const uint8_t* sign, const uint8_t* esc_len, uint8_t* n_ctx,
                         uint8_t* h_ctx, uint8_t* t_ctx) {
  const __m128i m = load16(mag);
  const __m128i is_zero = _mm_cmpeq_epi8(m, _mm_setzero_si128());
  store16(n_ctx, m);
  store16(h_ctx, _mm_or_si128(_mm_and_si128(is_zero, _mm_set1_epi8(2)), _mm_andnot_si128(is_zero, load16(sign))));
  store16(t_ctx, _mm_and_si128(_mm_cmpeq_epi8(m, _mm_set1_epi8(15)), load16(esc_len)));
}
#endif

// Moves the granule's lines into the context sets: its own set of its block
// kind, and in stereo files channel 1's set of the same kind.
void update_contexts(Mp3File& file, MainModel& mm, int ch, const Mp3Granule& g) {
  ChannelState& cs = mm.channels[ch];
  GranuleValues& v = cs.values;
  const int e = g.decoded_end;
  for (int line = e; line < kLineCount; ++line) v.mag(line) = 0;
  const bool shared = shares_contexts(file);
  if (ch == 1 && shared) return;
  const int kind = g.block_type == 2 ? 1 : 0;
  LineContext& lc = cs.lines[kind];
  // Restrict: the arrays never overlap, and the loops vectorise once the
  // compiler knows it.
  const uint8_t* __restrict mag = v.magnitude + 1;
  const uint8_t* __restrict sign = v.sign + 1;
  const uint8_t* __restrict esc_len = v.escape_length + 1;
  uint8_t* __restrict n_ctx = lc.neighbourhood + 1;
  uint8_t* __restrict h_ctx = lc.sign_history + 1;
  uint8_t* __restrict t_ctx = lc.escape_history + 1;
  // Line e can take a neighbour's weight from line e - 1; above both bounds
  // every magnitude and every context is 0 and stays 0. Each line reads only
  // its own contexts, so the lines can go in any order.
  const int bound = std::min(kLineCount, std::max(lc.active, e + 1));
  int j = 0;
#if defined(__SSE2__)
  for (; j + 16 <= bound; j += 16) update_sixteen(mag + j, sign + j, esc_len + j, n_ctx + j, h_ctx + j, t_ctx + j);
#endif
  // The lines left over, and every line in a build without SSE2.
  for (; j < bound; ++j) {
    // Every operand loaded whatever the branch, so that the loop vectorises.
    const uint32_t m = mag[j], s = sign[j], b = esc_len[j], old_t = t_ctx[j];
    const uint32_t n = (mag[j - 1] + 3u * m + mag[j + 1] + 2u * n_ctx[j] + 4u) / 7u;
    const uint32_t h = (h_ctx[j] * 2u + (m != 0 ? s : 0u)) & 15u;
    const uint32_t t = m == 15 ? (old_t + 2u + 2u * b) / 3u : old_t / 2u;
    n_ctx[j] = static_cast<uint8_t>(n);
    h_ctx[j] = static_cast<uint8_t>(h);
    t_ctx[j] = static_cast<uint8_t>(t);
  }
  int active = bound;
  while (active > 0 && (n_ctx[active - 1] | h_ctx[active - 1] | t_ctx[active - 1]) == 0) --active;
  lc.active = active;
  if (!shared || coded_channels(file) < 2) return;
  LineContext& other = mm.channels[1].lines[kind];
  other.active = kLineCount;  // filled with 2 above e; never updated by itself
  uint8_t* __restrict other_n = other.neighbourhood + 1;
  uint8_t* __restrict other_h = other.sign_history + 1;
  uint8_t* __restrict other_t = other.escape_history + 1;
  // Selections by mask, so that the loop vectorises.
  j = 0;
#if defined(__SSE2__)
  for (; j + 16 <= kLineCount; j += 16) {
    lend_sixteen(mag + j, sign + j, esc_len + j, other_n + j, other_h + j, other_t + j);
  }
#endif
  for (; j < kLineCount; ++j) {
    const uint32_t m = mag[j], s = sign[j], b = esc_len[j];
    const uint32_t zero = 0u - static_cast<uint32_t>(m == 0);
    const uint32_t escaped = 0u - static_cast<uint32_t>(m == 15);
    other_n[j] = static_cast<uint8_t>(m);
    other_h[j] = static_cast<uint8_t>((s & ~zero) | (2u & zero));
    other_t[j] = static_cast<uint8_t>(b & escaped);
  }
}

int block_class(const Mp3File& file, const Mp3Frame& f, int ch, int gr) {
  const int is_short = f.granules[ch][gr].block_type == 2 ? 1 : 0;
  if (ch == 0 || !shares_contexts(file)) return is_short;
  const int first_short = f.granules[0][gr].block_type == 2 ? 1 : 0;
  return (first_short ^ is_short) * 4 + (f.mid_side & 1) * 2 + is_short;
}

inline int code_leftover_bit(Mp3BinaryModel& model, int& history, int bit, ArithmeticCoder& coder, bool decode) {
  model.shift_context(history);
  if (decode) {
    bit = decode_bit(model, coder);
  } else {
    encode_bit(model, coder, bit);
  }
  history = (history * 2 + bit) & 15;
  return bit;
}

// Ancillary bits raw with an 8-bit history that restarts each frame.
template <bool kDecode>
void code_ancillary_bits(SondrelModelCoder<kDecode>& c, MainModel& mm, int32_t bits, uint8_t* data) {
  int history = 255;
  const int32_t whole = bits / 8;
  for (int32_t i = 0; i <= whole; ++i) {
    const int n = i < whole ? 8 : bits % 8;
    uint32_t byte = kDecode ? 0 : data[i];
    uint32_t out = 0;
    for (int b = n - 1; b >= 0; --b) {
      mm.ancillary_bits.shift_context(history);
      int bit = c.bit(mm.ancillary_bits, (byte >> b) & 1);
      out |= static_cast<uint32_t>(bit) << b;
      history = (history * 2 + bit) & 255;
    }
    if (kDecode && n > 0) data[i] = static_cast<uint8_t>(out);
  }
}

}  // namespace

void AncillaryPredictor::reset() {
  fill_mode_ = false;
  fill_byte_ = 0;
  phase_ = 0;
  prefix_length_ = 4;
  std::memset(prefix_, 0, sizeof prefix_);
  std::memcpy(prefix_, kTagStart, 4);
}

void AncillaryPredictor::build(int32_t bits) {
  const int32_t bytes = (bits + 7) / 8;
  if (fill_mode_) {
    std::memset(prediction_, fill_byte_, static_cast<size_t>(bytes));
    return;
  }
  int32_t left = bits;
  int i = 0;
  for (; i < 4 && left >= 8; ++i, left -= 8) prediction_[i] = prefix_[i];
  if (left >= 32) {
    for (; i < prefix_length_ && left >= 8; ++i, left -= 8) prediction_[i] = prefix_[i];
  }
  std::memset(prediction_ + i, phase_ ? 0xAA : 0x55, static_cast<size_t>(bytes - i));
  phase_ ^= bits & 1;
}

bool AncillaryPredictor::matches(const uint8_t* actual, int32_t bits) const {
  const int32_t k = bits / 8;
  const int q = bits % 8;
  if (std::memcmp(actual, prediction_, static_cast<size_t>(k)) != 0) return false;
  return q == 0 || actual[k] == (prediction_[k] >> (8 - q));
}

void AncillaryPredictor::predicted(int32_t bits, uint8_t* out) const {
  const int32_t k = bits / 8;
  const int q = bits % 8;
  std::memcpy(out, prediction_, static_cast<size_t>(k));
  if (q) out[k] = static_cast<uint8_t>(prediction_[k] >> (8 - q));
}

void AncillaryPredictor::update(const uint8_t* actual, int32_t bits) {
  const int32_t k = bits / 8;
  const int q = bits % 8;
  if (k >= 8 && std::memcmp(actual, prefix_, 4) == 0) {
    int n = 4;
    while (n < k && n < 20) {
      const uint8_t b = actual[n];
      if (b == 0x55 || b == 0xAA) {
        phase_ = b == 0xAA ? 1 : 0;
        break;
      }
      prefix_[n++] = b;
    }
    prefix_length_ = n;
  } else if (k >= 1) {
    if (actual[0] == 0x00 || actual[0] == 0xFF) {
      fill_mode_ = true;
      fill_byte_ = actual[0];
    } else {
      fill_mode_ = false;
    }
  } else if (q >= 2) {
    const uint32_t v = actual[0];
    if ((v >> (8 - q)) == 0) {
      fill_mode_ = true;
      fill_byte_ = 0x00;
    } else if (((~v & 0xFFu) >> (8 - q)) == 0) {
      fill_mode_ = true;
      fill_byte_ = 0xFF;
    } else {
      fill_mode_ = false;
    }
  }
}

int bitrate_context(int32_t main_data_bytes, int sample_rate_index) {
  if (main_data_bytes == 0) return 0;
  for (int i = 1; i <= 14; ++i) {
    if (mp3_frame_length(i, sample_rate_index, 0) > main_data_bytes) return i;
  }
  return 15;
}

namespace {

// The main-data stream of each side: the compressor reads the MP3's own,
// the decompressor writes the one it rebuilds.
template <bool kDecode>
struct MainDataStream;
template <>
struct MainDataStream<false> {
  explicit MainDataStream(const Mp3File& file)
      : reader(file.main_data.data(), static_cast<int32_t>(file.main_data.size())) {}
  HuffReader reader;
};
template <>
struct MainDataStream<true> {
  explicit MainDataStream(const Mp3File& /*file*/) {}
  HuffWriter writer;
};

// The frame loop of section 12 for both directions: per granule the
// scalefactors, the spectrum and the left-over bits, per frame the bitrate,
// the ancillary byte count and the ancillary bits. The compressor takes the
// values from the MP3's main data; the decompressor writes them back and
// derives the frame fields they imply.
template <bool kDecode>
bool code_main_data(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state) {
  auto mm = std::make_unique<MainModel>();
  for (Mp3BinaryModel* m : {&mm->leftover_bits, &mm->ancillary_bits, &mm->ancillary_flag, &mm->escape_bits}) allocated(*m);
  SondrelModelCoder<kDecode> c(coder);
  MainDataStream<kDecode> stream(file);
  const int channels = coded_channels(file);
  const size_t frame_count = file.frames.size();
  const auto not_proper = [&]() { return state.set_error(kLevelError, SondrelMessage::not_proper); };
  int64_t payload_total = 0;
  for (size_t fi = 0; fi < frame_count; ++fi) {
    Mp3Frame& f = file.frames[fi];
    int32_t bits_total = 0;
    for (int gr = 0; gr < 2; ++gr) {
      for (int ch = 0; ch < channels; ++ch) {
        Mp3Granule& g = f.granules[ch][gr];
        ChannelState& cs = mm->channels[ch];
        const int k = block_class(file, f, ch, gr);
        const uint8_t scfsi = f.granules[ch][0].scfsi;
        if constexpr (kDecode) {
          stream.writer.reset_count();
        } else {
          stream.reader.reset_count();
          read_scalefactors(stream.reader, g, gr, scfsi, cs.values);
        }
        code_scalefactors(c, cs, g, gr, scfsi);
        if constexpr (!kDecode) {
          if (!read_spectrum(stream.reader, g, f.index, cs.values, state)) return false;
        }
        if (!code_spectrum(c, *mm, cs, g, k)) return damage_check(c, state) && not_proper();
        if constexpr (kDecode) {
          write_scalefactors(stream.writer, g, gr, scfsi, cs.values);
          write_spectrum(stream.writer, g, cs.values);
        }
        update_contexts(file, *mm, ch, g);
        const int32_t leftover = code_pieces(c, mm->leftover_count, &mm->last_leftover_count,
                                             kDecode ? 0 : cs.values.leftover_bits, 15, kMaxPart23Length);
        if (!damage_check(c, state)) return false;
        if constexpr (kDecode) {
          if (stream.writer.written() + leftover > kMaxPart23Length) return not_proper();
          for (int32_t i = 0; i < leftover; ++i) {
            stream.writer.write_bit(
                static_cast<uint32_t>(code_leftover_bit(mm->leftover_bits, mm->leftover_history, 0, coder, true)));
          }
          g.part2_3_length = static_cast<int16_t>(stream.writer.written());
          bits_total += g.part2_3_length;
        } else {
          for (int32_t i = 0; i < leftover; ++i) {
            code_leftover_bit(mm->leftover_bits, mm->leftover_history, static_cast<int>(stream.reader.read_bit()),
                              coder, false);
          }
        }
      }
    }
    if constexpr (kDecode) {
      f.main_data_bits = bits_total;
      f.main_data_bytes = (bits_total + 7) / 8;
    }
    if (flags.bitrate_varies) {
      mm->bitrate.shift_context(bitrate_context(f.main_data_bytes, file.sample_rate_index));
      const int index = c.symbol(mm->bitrate, f.bitrate_index);
      if constexpr (kDecode) {
        if (index == 0 || index == 15) return damage_check(c, state) && not_proper();
        f.bitrate_index = static_cast<uint8_t>(index);
      }
    }
    const bool last = fi + 1 == frame_count;
    int32_t reserve = 0;
    if constexpr (kDecode) {
      f.frame_length = mp3_frame_length(f.bitrate_index, file.sample_rate_index, f.padding);
      payload_total += f.frame_length - f.header_side_length;
      // The MP3 size is a signed 32-bit number: no stored file rebuilds larger.
      if (payload_total > INT32_MAX) return not_proper();
      reserve = f.frame_length - f.header_side_length + f.main_data_begin - f.main_data_bytes;
      if (flags.reservoir_used && !last) {
        const int32_t base = reserve > 510 ? reserve - 511 : 0;
        const int32_t limit = reserve - base;
        const int32_t pieces = code_pieces(c, mm->ancillary_count, &mm->last_ancillary_count, 0, 255, limit);
        if (!damage_check(c, state)) return false;
        if (pieces > limit) return not_proper();
        f.ancillary_bytes = base + pieces;
        file.frames[fi + 1].main_data_begin = static_cast<int16_t>(reserve - f.ancillary_bytes);
        if (reserve - f.ancillary_bytes > 511) return not_proper();
      } else {
        f.ancillary_bytes = reserve;
      }
    } else if (flags.reservoir_used && !last) {
      const int32_t next_begin = file.frames[fi + 1].main_data_begin;
      int32_t y = f.ancillary_bytes;
      if (y + next_begin > 510) y = 511 - next_begin;
      if (y < 0) return state.set_error(kLevelError, SondrelMessage::corrupted);
      code_pieces(c, mm->ancillary_count, &mm->last_ancillary_count, y, 255, INT32_MAX);
    }
    const int32_t bits = ancillary_bit_count(f);
    if constexpr (kDecode) {
      if (reserve < 0 || bits < 0 || bits / 8 >= kAncillaryBufferSize) return not_proper();
    } else {
      // Frames whose data overlap cannot be rebuilt by appending, so such a
      // stream is refused rather than stored in a form that cannot restore it.
      if (bits < 0 || bits / 8 >= kAncillaryBufferSize) return state.set_error(kLevelError, SondrelMessage::corrupted);
      read_ancillary(stream.reader, bits, mm->ancillary);
    }
    mm->predictor.build(bits);
    if (c.bit(mm->ancillary_flag, kDecode ? 0 : mm->predictor.matches(mm->ancillary, bits))) {
      if constexpr (kDecode) mm->predictor.predicted(bits, mm->ancillary);
    } else {
      code_ancillary_bits(c, *mm, bits, mm->ancillary);
      // The compressor codes the bits only where the prediction misses.
      if (kDecode && mm->predictor.matches(mm->ancillary, bits)) {
        return damage_check(c, state) && state.set_error(kLevelError, SondrelMessage::prediction_error);
      }
      mm->predictor.update(mm->ancillary, bits);
    }
    if constexpr (kDecode) {
      write_ancillary(stream.writer, bits, mm->ancillary);
      if (!damage_check(c, state)) return false;
      if (stream.writer.has_error()) return state.set_error(kLevelError, SondrelMessage::out_of_memory);
    }
  }
  if constexpr (kDecode) {
    // Every byte of the stream belongs to exactly one frame's payload; a
    // damaged body that disagrees would make the frame writer read past it.
    HuffWriter& writer = stream.writer;
    if (payload_total != writer.length()) return not_proper();
    uint8_t* buffer = writer.take_buffer();
    if (buffer == nullptr && writer.length() != 0) {
      return state.set_error(kLevelError, SondrelMessage::out_of_memory);
    }
    file.main_data.assign(buffer, buffer + static_cast<size_t>(payload_total));
    std::free(buffer);
  }
  return true;
}

}  // namespace

bool encode_main_data(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state) {
  return code_main_data<false>(coder, file, flags, state);
}

bool decode_main_data(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state) {
  return code_main_data<true>(coder, file, flags, state);
}

}  // namespace orrisk
