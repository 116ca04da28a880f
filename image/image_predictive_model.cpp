// Predictive coding: per component a colour transform, a median-edge
// prediction and the residual coded as bit-length category, magnitude bits
// below the leading one, and sign.
#include <memory>
#include <utility>

#include "image/image_category_model.h"
#include "image/image_coding.h"

namespace orrisk {
namespace image {

namespace {

constexpr int kMargin = 2;

// How the third category context of a component is formed.
enum class CrossContext { none, blue_left, red_here, mean_here };

struct ComponentCoder {
  int32_t limit = 0;  // coded values lie in 0..limit
  CrossContext cross = CrossContext::none;
  std::unique_ptr<CategoryModel> category;
  std::unique_ptr<FlatBinaryModel> magnitude;
  std::unique_ptr<FlatBinaryModel> sign;
  // Current and previous rows of transformed values, of residuals and of
  // the residuals' bit lengths (the category contexts, each worked out
  // once).
  int32_t* value = nullptr;
  int32_t* value_above = nullptr;
  int32_t* residual = nullptr;
  int32_t* residual_above = nullptr;
  int32_t* length = nullptr;
  int32_t* length_above = nullptr;
};

// The median of n, w and n + w - nw, written as the gradient clamped to
// the range of n and w, which takes no branch on the data.
inline int32_t median_edge(int32_t n, int32_t w, int32_t nw) {
  const int32_t lo = n < w ? n : w;
  const int32_t hi = n < w ? w : n;
  int32_t gradient = n + w - nw;
  gradient = gradient < lo ? lo : gradient;
  return gradient > hi ? hi : gradient;
}

// Red and blue are coded as differences from green; alpha or the HDR
// exponent stays as it is.
struct ColourTransform {
  int32_t modulus_limit = 0;  // maximum_value, or 0 for the modular form
  int shift0 = -1;            // b1 - b0; negative: nothing is subtracted
  int shift2 = -1;
  int32_t mask0 = 0;
  int32_t mask2 = 0;

  explicit ColourTransform(const ImageDescription& d) {
    modulus_limit = d.maximum_value;
    shift0 = d.components[1].bit_count - d.components[0].bit_count;
    shift2 = d.components[1].bit_count - d.components[2].bit_count;
    mask0 = d.components[0].maximum;
    mask2 = d.components[2].maximum;
  }
  inline int32_t forward(int32_t c, int32_t green, int shift, int32_t mask) const {
    if (modulus_limit != 0) {
      int32_t v = c - green;
      return v < 0 ? v + modulus_limit + 1 : v;
    }
    return shift < 0 ? c : (c - (green >> shift)) & mask;
  }
  inline int32_t inverse(int32_t c, int32_t green, int shift, int32_t mask) const {
    if (modulus_limit != 0) {
      int32_t v = c + green;
      return v > modulus_limit ? v - (modulus_limit + 1) : v;
    }
    return shift < 0 ? c : (c + (green >> shift)) & mask;
  }
};

// One component value; kCross is the component's third category context
// (none for alpha, the exponent and one-component images).
template <bool kEncode, CrossContext kCross>
__attribute__((always_inline)) inline void code_value(ComponentCoder& cc, ArithmeticCoder& coder,
                                                      const ComponentCoder* all, int64_t x) {
  int32_t* value = cc.value;
  int32_t* rr = cc.residual;
  const int32_t* ru = cc.residual_above;
  const int32_t prediction = median_edge(cc.value_above[x], value[x - 1], cc.value_above[x - 1]);
  // The category context, most recent value first: the cross-component
  // value (images of several components), then the residual lengths above
  // and to the left. Every value lies within the model's context range.
  CategoryModel& category = *cc.category;
  if (kCross == CrossContext::none) {
    category.set_context(cc.length_above[x], cc.length[x - 1]);
  } else {
    const int32_t cross = kCross == CrossContext::blue_left ? all[2].length[x - 1]
                          : kCross == CrossContext::red_here
                              ? all[0].length[x]
                              : (all[0].length[x] + all[2].length[x] + 1) >> 1;
    category.set_context(cross, cc.length_above[x], cc.length[x - 1]);
  }
  int32_t r = 0;
  int k;
  if (kEncode) {
    r = value[x] - prediction;
    k = bit_length(r);
    category.encode(coder, k);
  } else {
    k = category.decode(coder);
    if (k < 0) k = 0;  // only a damaged stream runs out of symbols
  }
  uint32_t magnitude = kEncode ? static_cast<uint32_t>(r < 0 ? -r : r) : (k > 0 ? 1u << (k - 1) : 0u);
  FlatBinaryModel& bits = *cc.magnitude;
  // The contexts (k, n): k < size and n < k, both in range.
  uint16_t* counts = bits.counts_after(k);
  for (int n = k - 2; n >= 0; --n) {
    if (kEncode) {
      bits.encode_with(coder, counts + 2 * n, static_cast<int>((magnitude >> n) & 1));
    } else {
      magnitude |= static_cast<uint32_t>(bits.decode_with(coder, counts + 2 * n)) << n;
    }
  }
  if (k >= 1) {
    int32_t s = (rr[x - 2] > 0) + 2 * (ru[x - 1] > 0) + 4 * (rr[x - 1] > 0) + 8 * (ru[x] > 0);
    FlatBinaryModel& sign = *cc.sign;
    if (kEncode) {
      sign.encode_with(coder, sign.counts_of(s), r < 0 ? 1 : 0);
    } else {
      int negative = sign.decode_with(coder, sign.counts_of(s));
      r = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
    }
  }
  rr[x] = r;
  // The decoder's k is the bit length of the r it rebuilt.
  cc.length[x] = k;
  if (!kEncode) {
    // A valid stream always lands inside the range; keeping damaged values
    // there keeps every later prediction bounded.
    int32_t v = prediction + r;
    value[x] = v < 0 ? 0 : v > cc.limit ? cc.limit : v;
  }
}

// One row of pixels, the components in their coding order: alpha or the
// exponent first, then red, blue and green.
template <bool kEncode, int kCount>
bool code_pixel_row(PixelJob& job, ComponentCoder* coders, int64_t width) {
  ArithmeticCoder& coder = *job.coder;
  for (int64_t x = 0; x < width; ++x) {
    if (kCount == 1) {
      code_value<kEncode, CrossContext::none>(coders[0], coder, coders, x);
    } else {
      if (kCount == 4) code_value<kEncode, CrossContext::none>(coders[3], coder, coders, x);
      code_value<kEncode, CrossContext::blue_left>(coders[0], coder, coders, x);
      code_value<kEncode, CrossContext::red_here>(coders[2], coder, coders, x);
      code_value<kEncode, CrossContext::mean_here>(coders[1], coder, coders, x);
    }
    if (!kEncode && x % kOverrunCheckPixels == kOverrunCheckPixels - 1 && !decoder_stream_intact(job)) {
      return false;
    }
  }
  return true;
}

template <bool kEncode>
bool code_predictive_image(PixelJob& job) {
  const ImageDescription& d = *job.description;
  const int count = d.component_count;
  const int64_t width = d.row_width;
  ValueRows rows;
  // Per component six rows, then (decoder) one output row per component.
  if (!rows.allocate(7 * count, width, kMargin, 0)) return report_out_of_memory(job);
  ComponentCoder coders[4];
  for (int c = 0; c < count; ++c) {
    ComponentCoder& cc = coders[c];
    cc.limit = component_limit(d, c);
    const int32_t size = bit_length(cc.limit) + 1;
    const bool colour = count >= 3 && c < 3;
    cc.cross = !colour ? CrossContext::none
               : c == 0 ? CrossContext::blue_left
               : c == 2 ? CrossContext::red_here
                        : CrossContext::mean_here;
    cc.category = std::make_unique<CategoryModel>(size, size, colour ? 3 : 2, 255);
    cc.magnitude = std::make_unique<FlatBinaryModel>(size, 2, 255);
    cc.sign = std::make_unique<FlatBinaryModel>(16, 1, 255);
    if (!cc.category->valid() || !cc.magnitude->valid() || !cc.sign->valid()) return report_out_of_memory(job);
    cc.value = rows.row(6 * c);
    cc.value_above = rows.row(6 * c + 1);
    cc.residual = rows.row(6 * c + 2);
    cc.residual_above = rows.row(6 * c + 3);
    cc.length = rows.row(6 * c + 4);
    cc.length_above = rows.row(6 * c + 5);
  }
  int32_t* output[4] = {};
  for (int c = 0; c < count; ++c) output[c] = rows.row(6 * count + c);
  const ColourTransform transform(d);
  const bool transformed = count >= 3;

  for (int64_t y = 0; y < d.height; ++y) {
    if (kEncode) {
      int32_t* planes[4] = {};
      for (int c = 0; c < count; ++c) planes[c] = coders[c].value;
      if (!read_coded_row(job, planes)) return false;
      if (transformed) {
        int32_t* c0 = coders[0].value;
        const int32_t* c1 = coders[1].value;
        int32_t* c2 = coders[2].value;
        for (int64_t x = 0; x < width; ++x) {
          c0[x] = transform.forward(c0[x], c1[x], transform.shift0, transform.mask0);
          c2[x] = transform.forward(c2[x], c1[x], transform.shift2, transform.mask2);
        }
      }
    }
    const bool coded = count == 1   ? code_pixel_row<kEncode, 1>(job, coders, width)
                       : count == 3 ? code_pixel_row<kEncode, 3>(job, coders, width)
                                    : code_pixel_row<kEncode, 4>(job, coders, width);
    if (!coded) return false;
    if (!kEncode) {
      const int32_t* planes[4] = {};
      for (int c = 0; c < count; ++c) planes[c] = coders[c].value;
      if (transformed) {
        const int32_t* c0 = coders[0].value;
        const int32_t* c1 = coders[1].value;
        const int32_t* c2 = coders[2].value;
        for (int64_t x = 0; x < width; ++x) {
          output[0][x] = transform.inverse(c0[x], c1[x], transform.shift0, transform.mask0);
          output[2][x] = transform.inverse(c2[x], c1[x], transform.shift2, transform.mask2);
        }
        planes[0] = output[0];
        planes[2] = output[2];
      }
      write_image_row(*job.image, d, *job.scratch, planes);
      if (!decoder_stream_intact(job)) return false;
    }
    for (int c = 0; c < count; ++c) {
      ComponentCoder& cc = coders[c];
      std::swap(cc.value, cc.value_above);
      std::swap(cc.residual, cc.residual_above);
      std::swap(cc.length, cc.length_above);
    }
  }
  return true;
}

}  // namespace

bool encode_predictive_image(PixelJob& job) { return code_predictive_image<true>(job); }
bool decode_predictive_image(PixelJob& job) { return code_predictive_image<false>(job); }

}  // namespace image
}  // namespace orrisk
