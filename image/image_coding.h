// The three pixel coders of the GMV pixel stream and what they share: the
// zero-margined row buffers and the row loop of each direction.
#ifndef IMAGE_IMAGE_CODING_H_
#define IMAGE_IMAGE_CODING_H_

#include <cstdint>
#include <cstdlib>

#include "core/arithmetic_coder.h"
#include "core/data_stream.h"
#include "core/library_frame.h"
#include "image/image_parse.h"
#include "image/image_rows.h"

namespace orrisk {
namespace image {

// A valid pixel stream never makes the decoder read more than a few bytes
// past its end (the coder's look-ahead); more means the stream was cut.
constexpr uint32_t kOverrunLimit = 64;
// Decoders also look within long rows, so that a cut stream stops soon.
constexpr int64_t kOverrunCheckPixels = 4096;

// Zero-filled rows of 32-bit values, each with a margin on both sides that
// is never written, so neighbours outside the image read as 0.
class ValueRows {
 public:
  ValueRows() = default;
  ~ValueRows() { std::free(data_); }
  ValueRows(const ValueRows&) = delete;
  ValueRows& operator=(const ValueRows&) = delete;

  bool allocate(int rows, int64_t width, int left, int right) {
    stride_ = width + left + right;
    left_ = left;
    data_ = static_cast<int32_t*>(std::calloc(static_cast<size_t>(stride_) * rows, sizeof(int32_t)));
    return data_ != nullptr;
  }
  // First pixel of row i.
  int32_t* row(int i) { return data_ + stride_ * i + left_; }

 private:
  int32_t* data_ = nullptr;
  int64_t stride_ = 0;
  int left_ = 0;
};

// A BinaryModel of order 1 or 2 over a small context range with its
// top-order contexts in one flat table: the same counts and the same
// halving, so every interval is the one the tree model gives; only the
// lookup is cheaper.
class FlatBinaryModel {
 public:
  FlatBinaryModel(int32_t context_range, int32_t max_order, int32_t count_limit)
      : range_(context_range), order_(max_order), limit_(count_limit) {
    size_t contexts = order_ == 2 ? static_cast<size_t>(range_) * range_ : static_cast<size_t>(range_);
    counts_ = static_cast<uint16_t*>(std::malloc(2 * contexts * sizeof(uint16_t)));
    // Every context starts at (1, 1), as the tree model makes a context's
    // counts on its first use; no count is seen before that use, so the
    // intervals are the same and the coding needs no first-use test.
    if (counts_ != nullptr) {
      for (size_t i = 0; i < 2 * contexts; ++i) counts_[i] = 1;
    }
  }
  ~FlatBinaryModel() { std::free(counts_); }
  FlatBinaryModel(const FlatBinaryModel&) = delete;
  FlatBinaryModel& operator=(const FlatBinaryModel&) = delete;

  bool valid() const { return counts_ != nullptr; }

  inline void shift_context(int32_t v) {
    if (v < 0 || v >= range_) return;
    // Order 2 keeps (previous value, v); order 1 just v.
    context_ = order_ == 1 ? v : (context_ % range_) * range_ + v;
  }
  // Order 2: the same as shift_context(older) then shift_context(newer),
  // both in range, without the division.
  inline void set_context_pair(int32_t older, int32_t newer) { context_ = older * range_ + newer; }
  // Order 1, v in range.
  inline void set_context(int32_t v) { context_ = v; }
  __attribute__((always_inline)) inline void encode(ArithmeticCoder& coder, int bit) {
    encode_with(coder, top(), bit);
  }
  __attribute__((always_inline)) inline int decode(ArithmeticCoder& coder) { return decode_with(coder, top()); }

  // The counts of the order-2 contexts (older, 0), (older, 1), ...: a loop
  // over the newer value steps through them two at a time, without setting
  // the context.
  inline uint16_t* counts_after(int32_t older) { return counts_ + 2 * static_cast<size_t>(older) * range_; }
  // The counts of the order-1 context v.
  inline uint16_t* counts_of(int32_t v) { return counts_ + 2 * static_cast<size_t>(v); }

  // A bit under the context whose counts are at c. The intervals are
  // formed with masks: a branch on the bit would go either way at random
  // for most of the bits coded.
  __attribute__((always_inline)) inline void encode_with(ArithmeticCoder& coder, uint16_t* c, int bit) {
    const uint32_t ones = 0u - static_cast<uint32_t>(bit);
    CodeInterval interval;
    interval.scale = static_cast<uint32_t>(c[0]) + c[1];
    interval.low_count = c[0] & ones;
    interval.high_count = c[0] + (c[1] & ones);
    coder.encode(interval);
    update(c, bit);
  }
  __attribute__((always_inline)) inline int decode_with(ArithmeticCoder& coder, uint16_t* c) {
    CodeInterval interval;
    interval.scale = static_cast<uint32_t>(c[0]) + c[1];
    // Only the comparison with the count of 0 matters, which the coder
    // answers without a second division.
    const int bit = coder.decode_count_below(interval.scale, c[0]) ? 0 : 1;
    const uint32_t ones = 0u - static_cast<uint32_t>(bit);
    interval.low_count = c[0] & ones;
    interval.high_count = c[0] + (c[1] & ones);
    coder.decode(interval);
    update(c, bit);
    return bit;
  }

  // The same decoding for contexts whose bits are mostly foreseeable (the
  // bilevel pixels): a branch on the bit lets the processor go on with the
  // coder before the comparison is done, which the masks would make wait.
  __attribute__((always_inline)) inline int decode_foreseeable(ArithmeticCoder& coder, uint16_t* c) {
    CodeInterval interval;
    interval.scale = static_cast<uint32_t>(c[0]) + c[1];
    if (coder.decode_count_below(interval.scale, c[0])) {
      interval.low_count = 0;
      interval.high_count = c[0];
      coder.decode(interval);
      update(c, 0);
      return 0;
    }
    interval.low_count = c[0];
    interval.high_count = interval.scale;
    coder.decode(interval);
    update(c, 1);
    return 1;
  }

 private:
  inline uint16_t* top() { return counts_ + 2 * static_cast<size_t>(context_); }
  inline void update(uint16_t* c, int bit) {
    uint16_t n = static_cast<uint16_t>(c[bit] + 1);
    c[bit] = n;
    if (n >= limit_) {
      c[0] = static_cast<uint16_t>(c[0] >> 1 == 0 ? 1 : c[0] >> 1);
      c[1] = static_cast<uint16_t>(c[1] >> 1 == 0 ? 1 : c[1] >> 1);
    }
  }

  int32_t range_;
  int32_t order_;
  int32_t limit_;
  int32_t context_ = 0;
  uint16_t* counts_ = nullptr;
};

// What a coder needs for one image in one direction.
struct PixelJob {
  ArithmeticCoder* coder;
  DataStream* image;  // the image file: input when compressing, output when decompressing
  const ImageDescription* description;
  RowScratch* scratch;
  ConversionState* state;
  bool flagged = false;  // compressor: some row held data that cannot be restored
};

// Each coder returns false after reporting "unexpected end of file" or
// "out of memory error".
bool encode_bilevel_image(PixelJob& job);
bool decode_bilevel_image(PixelJob& job);
bool encode_index_image(PixelJob& job);
bool decode_index_image(PixelJob& job);
bool encode_predictive_image(PixelJob& job);
bool decode_predictive_image(PixelJob& job);

// Shared row steps: read a row (false on the input ending, after reporting
// it) and the decoder's check that the stream has not run out.
bool read_coded_row(PixelJob& job, int32_t* const* planes);
bool decoder_stream_intact(PixelJob& job);
bool report_out_of_memory(PixelJob& job);

}  // namespace image
}  // namespace orrisk

#endif  // IMAGE_IMAGE_CODING_H_
