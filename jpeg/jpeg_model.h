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

// Segment 0..s-1 of a remaining count z (0..49) for s = 1..49.
int segment_of(int s, int z);

// Weighted average of the magnitudes in `a` over the neighbours of block b
// (row r, column col) in a grid `w` blocks wide; 0 without neighbours.
inline int32_t neighbour_average_at(const uint16_t* a, int32_t b, int32_t r, int32_t col, int32_t w) {
  int32_t d = 0;
  int32_t s = 0;
  if (r >= 1) {
    d += 11;
    s += 11 * a[b - w];
    if (r >= 2) {
      d += 7;
      s += 7 * a[b - 2 * w];
    }
    if (col >= 1) {
      d += 6;
      s += 6 * a[b - w - 1];
    }
    if (col <= w - 2) {
      d += 8;
      s += 8 * a[b - w + 1];
    }
  }
  if (col >= 1) {
    d += 13;
    s += 13 * a[b - 1];
    if (col >= 2) {
      d += 9;
      s += 9 * a[b - 2];
    }
  }
  return d == 0 ? 0 : (s + d / 2) / d;
}

inline int32_t neighbour_average(const uint16_t* a, int32_t b, int32_t w) {
  return neighbour_average_at(a, b, b / w, b % w, w);
}

// Context of block b's interior non-zero count: the rounded mean of two
// earlier neighbours' counts (left and above in general; along the first
// row or column where one of them is missing).
inline int32_t interior_count_context(const uint8_t* z7, int32_t b, int32_t w) {
  if (b == 0) return 0;
  int32_t p;
  int32_t q;
  if (b < w) {
    p = b - 1;
    q = b == 1 ? b - 1 : b - 2;
  } else if (b % w == 0) {
    p = b < 2 * w ? b - w : b - 2 * w;
    q = b - w;
  } else {
    p = b - 1;
    q = b - w;
  }
  return (z7[p] + z7[q] + 2) >> 2;
}

// Prediction of an edge coefficient from the continuity of two blocks'
// profiles: x and y hold the block's and the neighbour's coefficients along
// the frequency's line (x[0] unknown), w the weights q * E_k. 0 when w[0]
// is 0.
int64_t edge_prediction(const int32_t* x, const int32_t* y, const int64_t* w);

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
