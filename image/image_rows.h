// Pixel rows: reading an image's rows into plain component values and
// writing them back in the file's own layout, and the checks after the image.
#ifndef IMAGE_IMAGE_ROWS_H_
#define IMAGE_IMAGE_ROWS_H_

#include <cstdint>

#include "core/data_stream.h"
#include "image/image_parse.h"

namespace orrisk {
namespace image {

constexpr int kRowClean = 0;
constexpr int kRowFlagged = 1;  // bad data, or a run-length coded HDR row
constexpr int kRowEnded = 2;    // the input ended inside the row

// The byte buffer one row passes through; made once per conversion.
class RowScratch {
 public:
  RowScratch() = default;
  ~RowScratch();
  RowScratch(const RowScratch&) = delete;
  RowScratch& operator=(const RowScratch&) = delete;

  // Sizes the buffer for the image; false when it cannot be allocated.
  bool prepare(const ImageDescription& description);

  uint8_t* bytes() { return bytes_; }
  int64_t pixel_bytes() const { return pixel_bytes_; }
  int64_t padding_bytes() const { return padding_bytes_; }

 private:
  uint8_t* bytes_ = nullptr;
  int64_t pixel_bytes_ = 0;
  int64_t padding_bytes_ = 0;
};

// Bytes one row takes in the image file (a run-length coded HDR row may be
// shorter), padding included.
int64_t image_row_bytes(const ImageDescription& description);

// Reads one row: planes[c][x] receives component c of pixel x, for
// `row_width` pixels. Returns kRowClean, kRowFlagged or kRowEnded.
int read_image_row(DataStream& input, const ImageDescription& description, RowScratch& scratch,
                   int32_t* const* planes);

// Writes one row from planes[c][x] in the file layout.
void write_image_row(DataStream& output, const ImageDescription& description, RowScratch& scratch,
                     const int32_t* const* planes);

// Compressor, after the last row: the BMP tail up to `image_end`, then the
// end of the input. Reports warnings into `state`.
void check_after_image(DataStream& input, const ImageDescription& description, ConversionState& state);

// Decompressor, BMP: zero bytes until the output reaches `image_end`.
void write_bmp_tail(DataStream& output, const ImageDescription& description);

}  // namespace image
}  // namespace orrisk

#endif  // IMAGE_IMAGE_ROWS_H_
