// The GMV container header.
#include "image/gmv_container.h"

namespace orrisk {
namespace image {

// Tells images from GMV files and writes the headers of both. The second byte selects the image
// type and the first the direction, so 'P' '5' is compressed and 'Q' '5' decompressed, while 'B'
// '5' stays unknown. Since the second byte is kept, the type alone is enough to restore the first.
GmvRecognition recognise_gmv(int byte0, int byte1) {
  GmvRecognition result;
  ImageType type;
  if (byte1 == '4') {
    type = ImageType::pbm;
  } else if (byte1 == '5') {
    type = ImageType::pgm;
  } else if (byte1 == '6') {
    type = ImageType::ppm;
  } else if (byte1 == 'M') {
    type = ImageType::bmp;
  } else if (byte1 == '?') {
    type = ImageType::hdr;
  } else {
    return result;
  }
  if (byte0 == kGmvMagic) {
    result.direction = GmvDirection::decompress;
  } else if (byte0 == image_first_byte(type)) {
    result.direction = GmvDirection::compress;
  } else {
    return result;
  }
  result.type = type;
  return result;
}

uint8_t image_first_byte(ImageType type) {
  switch (type) {
    case ImageType::bmp:
      return 'B';
    case ImageType::hdr:
      return '#';
    default:
      return 'P';
  }
}

void write_gmv_header(DataStream& output, const std::vector<uint8_t>& header) {
  output.put_byte(kGmvMagic);
  // Skips the header's own first byte, so the header must hold at least one.
  output.write(header.data() + 1, 1, static_cast<int32_t>(header.size()) - 1);
  output.put_byte(static_cast<uint8_t>(kGmvVersion));
}

void write_image_header(DataStream& output, const std::vector<uint8_t>& header, ImageType type) {
  output.put_byte(image_first_byte(type));
  output.write(header.data() + 1, 1, static_cast<int32_t>(header.size()) - 1);
}

}  // namespace image
}  // namespace orrisk
