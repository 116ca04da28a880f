// The coefficient coding model: the scan order and the six steps that code
// one component's non-zero counts, coefficients and DC residuals.
#ifndef JPEG_JPEG_MODEL_H_
#define JPEG_JPEG_MODEL_H_

#include <cstdint>

#include "core/arithmetic_coder.h"
#include "jpeg/jpeg_types.h"

namespace orrisk {

constexpr int kSegmentCountMax = 49;
// A noise threshold at or above this codes the same as this.
constexpr int kNoiseThresholdCap = 11;
// A valid body never needs more than a few bytes past its end.
constexpr uint32_t kOverrunLimit = 1024;

// Number of bits of |x|: 0 for 0, 1 for 1, 2 for 2..3, ...
inline int bit_length(int32_t x) {
  uint32_t a = static_cast<uint32_t>(x < 0 ? -static_cast<int64_t>(x) : x);
  return a == 0 ? 0 : 32 - __builtin_clz(a);
}

// bit_length of a magnitude below 2^31, without the test for 0: 2a + 1
// has one bit more than a, the highest at a's bit count.
inline int magnitude_bits(uint32_t a) { return 31 - __builtin_clz(2 * a + 1); }

// Segment 0..s-1 of a remaining count z (0..49) for s = 1..49.
int segment_of(int s, int z);

// Which neighbours block (r, col) of a grid w blocks wide has.
enum NeighbourFlag : uint32_t {
  kNeighbourAbove = 1,     // r >= 1
  kNeighbourTwoAbove = 2,  // r >= 2
  kNeighbourLeft = 4,      // col >= 1
  kNeighbourTwoLeft = 8,   // col >= 2
  kNeighbourRight = 16,    // col <= w - 2
};
inline uint32_t neighbour_flags(int32_t r, int32_t col, int32_t w) {
  return (r >= 1 ? kNeighbourAbove : 0u) | (r >= 2 ? kNeighbourTwoAbove : 0u) | (col >= 1 ? kNeighbourLeft : 0u) |
         (col >= 2 ? kNeighbourTwoLeft : 0u) | (col <= w - 2 ? kNeighbourRight : 0u);
}

// The weight sum of each set of neighbours and its reciprocal: for
// x < 2^22 (six weights times a 16-bit magnitude, plus half the sum),
// x * m >> 32 is x / d exactly, as m * d - 2^32 < d and x * d < 2^32.
struct NeighbourDivisor {
  uint32_t d;
  uint64_t m;
};
struct NeighbourDivisorTable {
  NeighbourDivisor entry[32];
};
constexpr NeighbourDivisorTable make_neighbour_divisors() {
  NeighbourDivisorTable t{};
  for (uint32_t f = 0; f < 32; ++f) {
    uint32_t d = 0;
    if (f & kNeighbourAbove) {
      d += 11;
      if (f & kNeighbourTwoAbove) d += 7;
      if (f & kNeighbourLeft) d += 6;
      if (f & kNeighbourRight) d += 8;
    }
    if (f & kNeighbourLeft) {
      d += 13;
      if (f & kNeighbourTwoLeft) d += 9;
    }
    t.entry[f].d = d;
    t.entry[f].m = d == 0 ? 0 : ((uint64_t{1} << 32) + d - 1) / d;
  }
  return t;
}
inline constexpr NeighbourDivisorTable kNeighbourDivisors = make_neighbour_divisors();

// Weighted average of the magnitudes in `a` over the neighbours of a block
// (`flags`, from neighbour_flags), rounded; 0 without neighbours. The grid
// is `pw` columns wide, its blocks outside the picture hold 0, and the
// block stands at grid position g.
inline int32_t neighbour_average_grid(const uint16_t* a, int32_t g, int32_t pw, uint32_t flags) {
  const uint32_t s =
      11u * a[g - pw] + 7u * a[g - 2 * pw] + 6u * a[g - pw - 1] + 8u * a[g - pw + 1] + 13u * a[g - 1] + 9u * a[g - 2];
  const NeighbourDivisor& divisor = kNeighbourDivisors.entry[flags];
  return static_cast<int32_t>(((s + divisor.d / 2) * divisor.m) >> 32);
}

// Context of block b's interior non-zero count: the rounded mean of two
// earlier neighbours' counts (left and above in general; along the first
// row or column where one of them is missing). Block b is at row r,
// column col of a grid w blocks wide.
inline int32_t interior_count_context_at(const uint8_t* z7, int32_t b, int32_t r, int32_t col, int32_t w) {
  if (b == 0) return 0;
  int32_t p;
  int32_t q;
  if (r == 0) {
    p = b - 1;
    q = b == 1 ? b - 1 : b - 2;
  } else if (col == 0) {
    p = r < 2 ? b - w : b - 2 * w;
    q = b - w;
  } else {
    p = b - 1;
    q = b - w;
  }
  return (z7[p] + z7[q] + 2) >> 2;
}

// The weighted sum over terms 1 to 7 of the line: odd frequencies change
// sign from one side of a block to the other, so they enter as sums and
// even ones as differences.
inline int64_t edge_prediction_sum(const int32_t* x, const int32_t* y, const int64_t* w) {
  int64_t s = 0;
  for (int k = 1; k < 8; ++k) {
    if (k % 2 == 0) {
      s += (static_cast<int64_t>(y[k]) - x[k]) * w[k];
    } else {
      s -= (static_cast<int64_t>(y[k]) + x[k]) * w[k];
    }
  }
  return s;
}

// Prediction of an edge coefficient from the continuity of two blocks'
// profiles: x and y hold the block's and the neighbour's coefficients along
// the frequency's line (x[0] unknown), w the weights q * E_k. 0 when w[0]
// is 0.
inline int64_t edge_prediction(const int32_t* x, const int32_t* y, const int64_t* w) {
  if (w[0] == 0) return 0;
  const int64_t s = edge_prediction_sum(x, y, w);
  const int64_t half = w[0] / 2;
  const int64_t rounded = s > 0 ? (s + half) / w[0] : (s - half) / w[0];
  return y[0] + rounded;
}

// Division of a prediction sum by a line's weight w[0] = q * 8192 without
// a division instruction: floor(v / q) is the high half of v * magic for
// every v < 2^48, magic being 2^64 / q rounded up (its error, below v / 2^64,
// stays under 1 / q).
struct EdgeDivisor {
  uint64_t magic = 0;  // 0 for q = 1
  int64_t q = 0;
};
inline EdgeDivisor make_edge_divisor(uint32_t q) {
  EdgeDivisor d;
  d.q = q;
  d.magic = q >= 2 ? ~uint64_t{0} / q + 1 : 0;
  return d;
}
// The change edge_prediction makes to the neighbour's coefficient y[0],
// for weights w[0] = 8192 * d.q with d.q >= 1 and d from
// make_edge_divisor(d.q). It needs only terms 1 to 7, so it can be found
// before y[0] is known. x and y are coefficients (16 bits), so the sum
// stays below 2^50 and its quotient by 8192 below 2^37.
inline int64_t edge_prediction_change(const int32_t* x, const int32_t* y, const int64_t* w, const EdgeDivisor& d) {
  const int64_t s = edge_prediction_sum(x, y, w);
  // Halves round away from zero: the magnitude plus half the weight,
  // divided, with the sign put back.
  const uint64_t u = static_cast<uint64_t>(s < 0 ? -s : s) + static_cast<uint64_t>(d.q) * 4096u;
  const uint64_t v = u >> 13;
  __extension__ typedef unsigned __int128 Wide;
  const uint64_t quotient = d.magic == 0 ? v : static_cast<uint64_t>((static_cast<Wide>(v) * d.magic) >> 64);
  const int64_t rounded = static_cast<int64_t>(quotient);
  return s < 0 ? -rounded : rounded;
}
// edge_prediction for weights w[0] = 8192 * d.q, with d from
// make_edge_divisor(d.q).
inline int64_t edge_prediction(const int32_t* x, const int32_t* y, const int64_t* w, const EdgeDivisor& d) {
  if (d.q == 0) return 0;
  return y[0] + edge_prediction_change(x, y, w, d);
}

// Fills the automatic settings of every frame component.
void set_automatic_settings(JpegCodecState& state);

// Fails for settings the model has no table for.
bool check_model_settings(JpegCodecState& state);

// Each returns false after recording a failure (decoding only: damaged
// input or no memory for a working array).
bool encode_scan_order(ArithmeticCoder& coder, JpegCodecState& state, int component);
bool decode_scan_order(ArithmeticCoder& coder, JpegCodecState& state, int component);
bool encode_component(ArithmeticCoder& coder, JpegCodecState& state, int component);
bool decode_component(ArithmeticCoder& coder, JpegCodecState& state, int component);

}  // namespace orrisk

#endif  // JPEG_JPEG_MODEL_H_
