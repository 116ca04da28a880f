// The three pixel coders of the GMV pixel stream and what they share: the
// zero-margined row buffers and the row loop of each direction.
#ifndef IMAGE_IMAGE_CODING_H_
#define IMAGE_IMAGE_CODING_H_

#include <cstdint>
#include <cstdlib>

#include "core/arithmetic_coder.h"
#include "core/data_stream.h"
#include "core/flat_binary_model.h"
#include "core/flat_symbol_model.h"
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

// The pixel coders' models, every count limit 255: bits; the residual
// categories (at most 64 symbols); palette indices (up to a palette of 256
// colours and one more: the alphabet is the declared colour count plus one).
using ImageBinaryModel = FlatBinaryModel<255>;
using CategoryModel = FlatSymbolModel<1, uint8_t>;
using IndexModel = FlatSymbolModel<5, uint8_t>;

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
