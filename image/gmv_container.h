// The GMV container: which image types and directions the first two bytes
// select, the kept image header with its first byte replaced, and the
// version byte in front of the pixel stream.
#ifndef IMAGE_GMV_CONTAINER_H_
#define IMAGE_GMV_CONTAINER_H_

#include <cstdint>
#include <vector>

#include "core/data_stream.h"
#include "image/image_parse.h"

namespace orrisk {
namespace image {

constexpr uint8_t kGmvMagic = 0x51;  // 'Q', in place of the image's first byte
constexpr int kGmvVersion = 16;
// Older files, whose 16-bit samples are stored low byte first.
constexpr int kGmvLittleEndianVersion = 14;

enum class GmvDirection { compress, decompress, unknown };

struct GmvRecognition {
  GmvDirection direction = GmvDirection::unknown;
  ImageType type = ImageType::pbm;
};

// Reads the input's first two bytes: image to compress, GMV to decompress,
// or neither.
GmvRecognition recognise_gmv(int byte0, int byte1);

// The image's own first byte for a type: 'B', '#' or 'P'.
uint8_t image_first_byte(ImageType type);

// Writes the header with its first byte replaced, then the version byte.
void write_gmv_header(DataStream& output, const std::vector<uint8_t>& header);

// Writes the header with the image's first byte restored.
void write_image_header(DataStream& output, const std::vector<uint8_t>& header, ImageType type);

}  // namespace image
}  // namespace orrisk

#endif  // IMAGE_GMV_CONTAINER_H_
