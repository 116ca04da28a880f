// Image headers: recognising PNM, BMP and Radiance HDR headers and describing
// the pixel layout that the row reader and writer follow.
#ifndef IMAGE_IMAGE_PARSE_H_
#define IMAGE_IMAGE_PARSE_H_

#include <cstdint>
#include <vector>

#include "core/data_stream.h"
#include "core/library_frame.h"

namespace orrisk {
namespace image {

enum class ImageType { pbm, pgm, ppm, bmp, hdr };

constexpr int32_t kPnmHeaderLimit = 1023;
constexpr int32_t kHdrHeaderLimit = 4095;
constexpr int32_t kBmpHeaderLimit = 2048;

struct ComponentDescriptor {
  int32_t maximum = 0;  // the mask shifted down: 2^bit_count - 1
  int32_t shift = 0;    // position of the lowest mask bit within the pixel
  int32_t bit_count = 0;
};

struct ImageDescription {
  ImageType type = ImageType::pbm;
  int component_count = 0;
  int bits_per_pixel = 0;
  // 64 bits wide so that hostile header values and their rounding cannot
  // overflow before they are checked against the data at hand.
  int64_t width = 0;
  int64_t height = 0;
  int64_t row_width = 0;
  // One limit for every component; 0 means none beyond the component's width.
  int32_t maximum_value = 0;
  int little_endian = 0;
  ComponentDescriptor components[4];
  uint32_t unused_bits = 0;
  int64_t image_end = 0;
};

// Reads exactly the header bytes of an image of the given type (or of the
// header kept in a GMV file, whose first byte differs) into `header` and
// describes the image. On failure reports an error in `state` and returns
// false.
bool parse_image_header(DataStream& input, ImageType type, std::vector<uint8_t>* header,
                        ImageDescription* description, ConversionState& state);

// Bit length of the magnitude of v: 0 for 0, 1 for +-1, 2 for +-2..3, ...
// Without a branch on the value: 0 and 1 share the leading-zero count of 1.
inline int bit_length(int32_t v) {
  uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  return (magnitude != 0) + (31 - __builtin_clz(magnitude | 1u));
}

// The limit a component's coded values stay within: `maximum_value` when
// set, else the component's own maximum.
inline int32_t component_limit(const ImageDescription& description, int c) {
  return description.maximum_value != 0 ? description.maximum_value : description.components[c].maximum;
}

}  // namespace image
}  // namespace orrisk

#endif  // IMAGE_IMAGE_PARSE_H_
