// Bilevel coding: one bit per pixel under a 12-bit neighbourhood context of
// the current and the two previous rows.
#include "image/image_coding.h"

namespace orrisk {
namespace image {

namespace {

constexpr int kLeftMargin = 3;
constexpr int kRightMargin = 2;

inline int32_t bit_of(int32_t v) { return v != 0 ? 1 : 0; }

// The context of pixel x; the column marks come before the row marks.
inline int32_t bilevel_context(const int32_t* cur, const int32_t* up1, const int32_t* up2, int64_t x, int64_t y) {
  int32_t context = bit_of(cur[x - 3]) | bit_of(up2[x + 1]) << 1 | bit_of(up2[x - 1]) << 2 |
                    bit_of(up1[x + 2]) << 3 | bit_of(up1[x - 2]) << 4 | bit_of(up2[x]) << 5 |
                    bit_of(cur[x - 2]) << 6 | bit_of(up1[x + 1]) << 7 | bit_of(up1[x - 1]) << 8 |
                    bit_of(up1[x]) << 9 | bit_of(cur[x - 1]) << 10;
  if (x == 0) {
    context |= 0x804;
  } else if (x == 1) {
    context |= 0x840;
  } else if (x == 2) {
    context |= 0xC00;
  } else if (y == 0) {
    context |= 0x810;
  } else if (y == 1) {
    context |= 0xA00;
  }
  return context;
}

template <bool kEncode>
bool code_bilevel_image(PixelJob& job) {
  const ImageDescription& d = *job.description;
  ValueRows rows;
  if (!rows.allocate(3, d.row_width, kLeftMargin, kRightMargin)) return report_out_of_memory(job);
  FlatBinaryModel model(4096, 1, 255);
  if (!model.valid()) return report_out_of_memory(job);
  ArithmeticCoder& coder = *job.coder;
  for (int64_t y = 0; y < d.height; ++y) {
    int32_t* cur = rows.row(static_cast<int>((y + 2) % 3));
    const int32_t* up1 = rows.row(static_cast<int>((y + 1) % 3));
    const int32_t* up2 = rows.row(static_cast<int>(y % 3));
    if (kEncode && !read_coded_row(job, &cur)) return false;
    for (int64_t x = 0; x < d.row_width; ++x) {
      model.shift_context(bilevel_context(cur, up1, up2, x, y));
      if (kEncode) {
        model.encode(coder, bit_of(cur[x]));
      } else {
        cur[x] = model.decode(coder);
      }
      if (!kEncode && x % kOverrunCheckPixels == kOverrunCheckPixels - 1 && !decoder_stream_intact(job)) {
        return false;
      }
    }
    if (!kEncode) {
      const int32_t* planes[1] = {cur};
      write_image_row(*job.image, d, *job.scratch, planes);
      if (!decoder_stream_intact(job)) return false;
    }
  }
  return true;
}

}  // namespace

bool encode_bilevel_image(PixelJob& job) { return code_bilevel_image<true>(job); }
bool decode_bilevel_image(PixelJob& job) { return code_bilevel_image<false>(job); }

}  // namespace image
}  // namespace orrisk
