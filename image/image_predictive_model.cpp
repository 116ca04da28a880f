// Predictive coding: per component a colour transform, a median-edge
// prediction and the residual coded as bit-length category, magnitude bits
// below the leading one, and sign.
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/always_inline.h"
#include "image/image_coding.h"

namespace orrisk {
namespace image {

namespace {

constexpr int kMargin = 2;

// How the third category context of a component is formed.
enum class CrossContext { none, blue_left, red_here, mean_here };

// The models of one component.
struct ComponentModels {
  std::unique_ptr<CategoryModel> category;
  std::unique_ptr<ImageBinaryModel> magnitude;
  std::unique_ptr<ImageBinaryModel> sign;
};

// What the pixel loop needs of one component, taken out of the models once
// per row: as plain values of the loop they stay in registers, where the
// models' own fields would be read again after every count written.
struct ComponentView {
  CategoryModel* category;
  CategoryModel::TopLayout tables;  // of the category model
  ImageBinaryModel* magnitude;
  ImageBinaryModel* sign;
  uint16_t* magnitude_counts;  // counts of the magnitude context (0, 0)
  int32_t magnitude_row;       // entries from the context (k, 0) to (k + 1, 0)
  uint16_t* sign_counts;       // counts of the sign context 0
  int32_t limit;               // coded values lie in 0..limit
};

// One pixel of one row for every component, side by side so that a row
// and its neighbours are two pointers: the transformed value, the bit
// length of the residual (the category contexts, each worked out once),
// and the sign context's share of the residual and of its left neighbour:
// 8 when the residual is above 0, plus 2 when the left one is. The sign
// context of pixel x is then the left cell's share halved (1 and 4 for
// the residuals two and one to the left) plus the share of the cell above
// (2 and 8 for those above-left and above).
template <int kCount>
struct PixelCells {
  int32_t value[kCount];
  int32_t sign_share[kCount];
  int32_t length[kCount];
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

// What the next pixel of a component takes from this one, handed on in
// registers: read back from the row just written it would wait for the
// store, and the next category context waits for it.
struct LeftCell {
  int32_t length = 0;  // left of the first column: the margin's 0
  int32_t sign_share = 0;
};

// Component kC of pixel x; kCross is its third category context (none for
// alpha, the exponent and one-component images), whose value `cross` the
// caller forms. `left` holds pixel x - 1 and is moved on to pixel x.
// Returns the category.
template <bool kEncode, int kCount, int kC, CrossContext kCross>
ORRISK_ALWAYS_INLINE int32_t code_value(const ComponentView& m, ArithmeticCoder& coder,
                                                         PixelCells<kCount>* cur, const PixelCells<kCount>* above,
                                                         int64_t x, int32_t cross, LeftCell& left) {
  const int32_t prediction = median_edge(above[x].value[kC], cur[x - 1].value[kC], above[x - 1].value[kC]);
  // The category context, most recent value first: the cross-component
  // value (images of several components), then the residual lengths above
  // and to the left. Every value lies within the model's context range.
  CategoryModel& category = *m.category;
  const int32_t length_n = above[x].length[kC];
  const int32_t length_w = left.length;
  uint8_t* table =
      m.tables.first + static_cast<size_t>(length_n) * m.tables.older + static_cast<size_t>(length_w) * m.tables.oldest;
  if (kCross != CrossContext::none) table += static_cast<size_t>(cross) * m.tables.newest;
  int32_t r = 0;
  int32_t k;
  if (kCross == CrossContext::none) {
    if (kEncode) {
      r = cur[x].value[kC] - prediction;
      k = bit_length(r);
      category.encode_in(coder, table, k, length_n, length_w, 0);
    } else {
      k = category.decode_in(coder, table, length_n, length_w, 0);
    }
  } else {
    if (kEncode) {
      r = cur[x].value[kC] - prediction;
      k = bit_length(r);
      category.encode_in(coder, table, k, cross, length_n, length_w);
    } else {
      k = category.decode_in(coder, table, cross, length_n, length_w);
    }
  }
  if (!kEncode && k < 0) k = 0;  // only a damaged stream runs out of symbols
  // The decoder starts from the leading one and shifts each bit in below.
  uint32_t magnitude = kEncode ? static_cast<uint32_t>(r < 0 ? -r : r) : (k > 0 ? 1u : 0u);
  ImageBinaryModel& bits = *m.magnitude;
  // The contexts (k, n): k < size and n < k, both in range.
  uint16_t* counts = m.magnitude_counts + static_cast<size_t>(k) * m.magnitude_row;
  for (int n = k - 2; n >= 0; --n) {
    if (kEncode) {
      bits.encode_with(coder, counts + 2 * n, static_cast<int>((magnitude >> n) & 1));
    } else {
      magnitude = magnitude << 1 | static_cast<uint32_t>(bits.decode_with(coder, counts + 2 * n));
    }
  }
  const int32_t left_share = left.sign_share;
  if (k >= 1) {
    const int32_t s = (left_share >> 1) + above[x].sign_share[kC];
    ImageBinaryModel& sign = *m.sign;
    if (kEncode) {
      sign.encode_with(coder, m.sign_counts + 2 * s, r < 0 ? 1 : 0);
    } else {
      int negative = sign.decode_with(coder, m.sign_counts + 2 * s);
      r = negative ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude);
    }
  }
  left.sign_share = ((left_share >> 2) & 2) + 8 * (r > 0);
  cur[x].sign_share[kC] = left.sign_share;
  // The decoder's k is the bit length of the r it rebuilt.
  left.length = k;
  cur[x].length[kC] = k;
  if (!kEncode) {
    // A valid stream always lands inside the range; keeping damaged values
    // there keeps every later prediction bounded.
    int32_t v = prediction + r;
    cur[x].value[kC] = v < 0 ? 0 : v > m.limit ? m.limit : v;
  }
  return k;
}

// One row of pixels, the components in their coding order: alpha or the
// exponent first, then red, blue and green.
template <bool kEncode, int kCount>
bool code_pixel_row(PixelJob& job, const ComponentView* views, PixelCells<kCount>* cur, const PixelCells<kCount>* above,
                    int64_t width) {
  ArithmeticCoder& coder = *job.coder;
  const ComponentView m0 = views[0];
  const ComponentView m1 = views[kCount > 1 ? 1 : 0];
  const ComponentView m2 = views[kCount > 2 ? 2 : 0];
  const ComponentView m3 = views[kCount > 3 ? 3 : 0];
  LeftCell left0, left1, left2, left3;
  for (int64_t x = 0; x < width; ++x) {
    if constexpr (kCount == 1) {
      code_value<kEncode, kCount, 0, CrossContext::none>(m0, coder, cur, above, x, 0, left0);
    } else {
      if constexpr (kCount == 4) {
        code_value<kEncode, kCount, 3, CrossContext::none>(m3, coder, cur, above, x, 0, left3);
      }
      // Blue's length to the left, before blue moves on to this pixel.
      const int32_t k0 =
          code_value<kEncode, kCount, 0, CrossContext::blue_left>(m0, coder, cur, above, x, left2.length, left0);
      const int32_t k2 = code_value<kEncode, kCount, 2, CrossContext::red_here>(m2, coder, cur, above, x, k0, left2);
      code_value<kEncode, kCount, 1, CrossContext::mean_here>(m1, coder, cur, above, x, (k0 + k2 + 1) >> 1, left1);
    }
    if (!kEncode && x % kOverrunCheckPixels == kOverrunCheckPixels - 1 && !decoder_stream_intact(job)) {
      return false;
    }
  }
  return true;
}

template <bool kEncode, int kCount>
bool code_predictive_image(PixelJob& job) {
  const ImageDescription& d = *job.description;
  const int64_t width = d.row_width;
  // The rows the image file is read into or written from, one per
  // component, and the current and previous row of cells.
  ValueRows planes_rows;
  if (!planes_rows.allocate(kCount, width, 0, 0)) return report_out_of_memory(job);
  using Cells = PixelCells<kCount>;
  const size_t cells_per_row = static_cast<size_t>(width) + kMargin;
  Cells* cells = static_cast<Cells*>(std::calloc(2 * cells_per_row, sizeof(Cells)));
  if (cells == nullptr) return report_out_of_memory(job);
  std::unique_ptr<Cells, void (*)(void*)> cells_owner(cells, std::free);
  Cells* cur = cells + kMargin;
  Cells* above = cells + cells_per_row + kMargin;

  ComponentModels models[kCount];
  ComponentView views[kCount];
  for (int c = 0; c < kCount; ++c) {
    ComponentModels& cm = models[c];
    const int32_t limit = component_limit(d, c);
    const int32_t size = bit_length(limit) + 1;
    const bool colour = kCount >= 3 && c < 3;
    cm.category = std::make_unique<CategoryModel>(size, size, colour ? 3 : 2, 255);
    cm.magnitude = std::make_unique<ImageBinaryModel>(size, 2);
    cm.sign = std::make_unique<ImageBinaryModel>(16, 1);
    if (!cm.category->valid() || !cm.magnitude->valid() || !cm.sign->valid()) return report_out_of_memory(job);
    ComponentView& v = views[c];
    v.category = cm.category.get();
    v.tables = cm.category->top_layout();
    v.magnitude = cm.magnitude.get();
    v.sign = cm.sign.get();
    v.magnitude_counts = cm.magnitude->counts_after(0);
    v.magnitude_row = 2 * size;
    v.sign_counts = cm.sign->counts_of(0);
    v.limit = limit;
  }
  int32_t* planes[4] = {};
  for (int c = 0; c < kCount; ++c) planes[c] = planes_rows.row(c);
  const ColourTransform transform(d);
  constexpr bool kTransformed = kCount >= 3;

  for (int64_t y = 0; y < d.height; ++y) {
    if (kEncode) {
      if (!read_coded_row(job, planes)) return false;
      for (int64_t x = 0; x < width; ++x) {
        for (int c = 0; c < kCount; ++c) cur[x].value[c] = planes[c][x];
        if constexpr (kTransformed) {
          cur[x].value[0] = transform.forward(planes[0][x], planes[1][x], transform.shift0, transform.mask0);
          cur[x].value[2] = transform.forward(planes[2][x], planes[1][x], transform.shift2, transform.mask2);
        }
      }
    }
    if (!code_pixel_row<kEncode, kCount>(job, views, cur, above, width)) return false;
    if (!kEncode) {
      for (int64_t x = 0; x < width; ++x) {
        for (int c = 0; c < kCount; ++c) planes[c][x] = cur[x].value[c];
        if constexpr (kTransformed) {
          planes[0][x] = transform.inverse(cur[x].value[0], cur[x].value[1], transform.shift0, transform.mask0);
          planes[2][x] = transform.inverse(cur[x].value[2], cur[x].value[1], transform.shift2, transform.mask2);
        }
      }
      const int32_t* written[4] = {planes[0], planes[1], planes[2], planes[3]};
      write_image_row(*job.image, d, *job.scratch, written);
      if (!decoder_stream_intact(job)) return false;
    }
    std::swap(cur, above);
  }
  return true;
}

template <bool kEncode>
bool code_predictive(PixelJob& job) {
  switch (job.description->component_count) {
    case 1:
      return code_predictive_image<kEncode, 1>(job);
    case 3:
      return code_predictive_image<kEncode, 3>(job);
    default:
      return code_predictive_image<kEncode, 4>(job);
  }
}

}  // namespace

bool encode_predictive_image(PixelJob& job) { return code_predictive<true>(job); }
bool decode_predictive_image(PixelJob& job) { return code_predictive<false>(job); }

}  // namespace image
}  // namespace orrisk
