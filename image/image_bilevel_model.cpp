// Bilevel coding: one bit per pixel under a 12-bit neighbourhood context of
// the current and the two previous rows.
#include "image/image_coding.h"

namespace orrisk {
namespace image {

namespace {

constexpr int kLeftMargin = 3;
constexpr int kRightMargin = 2;

inline int32_t bit_of(int32_t v) { return v != 0 ? 1 : 0; }

// The neighbourhood slides along the row: the upper row's pixels x - 2 to
// x + 2 and the row above that's x - 1 to x + 1 as windows of bits, newest
// lowest, which a table places where the context wants them; the current
// row's last three pixels as bits of their own, so that a decoded bit
// reaches the next context in a shift.
struct BilevelPlaces {
  int32_t upper[256];  // (row above window << 3) | second row window
};
constexpr BilevelPlaces make_bilevel_places() {
  BilevelPlaces places{};
  for (int w = 0; w < 256; ++w) {
    const int up1 = w >> 3;
    const int up2 = w & 7;
    // up1: x - 2 -> 4, x - 1 -> 8, x -> 9, x + 1 -> 7, x + 2 -> 3;
    // up2: x - 1 -> 2, x -> 5, x + 1 -> 1.
    places.upper[w] = ((up1 >> 4) & 1) << 4 | ((up1 >> 3) & 1) << 8 | ((up1 >> 2) & 1) << 9 |
                      ((up1 >> 1) & 1) << 7 | (up1 & 1) << 3 | ((up2 >> 2) & 1) << 2 | ((up2 >> 1) & 1) << 5 |
                      (up2 & 1) << 1;
  }
  return places;
}
constexpr BilevelPlaces kBilevelPlaces = make_bilevel_places();

// The marks of the first three columns come before those of the first two
// rows.
constexpr int32_t kColumnMarks[3] = {0x804, 0x840, 0xC00};

template <bool kEncode>
bool code_bilevel_image(PixelJob& job) {
  const ImageDescription& d = *job.description;
  ValueRows rows;
  // Three rows of pixels in rotation, then the context bits of the row
  // being coded that come from the rows above and the borders.
  if (!rows.allocate(4, d.row_width, kLeftMargin, kRightMargin)) return report_out_of_memory(job);
  int32_t* known = rows.row(3);
  ImageBinaryModel model(4096, 1);
  if (!model.valid()) return report_out_of_memory(job);
  ArithmeticCoder& coder = *job.coder;
  const int64_t width = d.row_width;
  for (int64_t y = 0; y < d.height; ++y) {
    int32_t* cur = rows.row(static_cast<int>((y + 2) % 3));
    const int32_t* up1 = rows.row(static_cast<int>((y + 1) % 3));
    const int32_t* up2 = rows.row(static_cast<int>(y % 3));
    if (kEncode && !read_coded_row(job, &cur)) return false;
    const int32_t row_mark = y == 0 ? 0x810 : y == 1 ? 0xA00 : 0;
    // The rows above are complete, so their share of every context of the
    // row is worked out first, in a loop of its own: the coding loop, whose
    // every step waits for the coder, is left with the current row's bits.
    // The windows as they stand before pixel 0: the margins read as 0.
    uint32_t upper = static_cast<uint32_t>(bit_of(up1[0]) << 1 | bit_of(up1[1]));
    uint32_t second = static_cast<uint32_t>(bit_of(up2[0]));
    for (int64_t x = 0; x < width; ++x) {
      upper = ((upper << 1) | static_cast<uint32_t>(bit_of(up1[x + 2]))) & 31;
      second = ((second << 1) | static_cast<uint32_t>(bit_of(up2[x + 1]))) & 7;
      const int32_t mark = x < 3 ? kColumnMarks[x] : row_mark;
      known[x] = kBilevelPlaces.upper[upper << 3 | second] | mark;
    }
    // Pixels x - 1, x - 2 and x - 3 of the current row, at context bits
    // 10, 6 and 0.
    int32_t left1 = 0, left2 = 0, left3 = 0;
    for (int64_t x = 0; x < width; ++x) {
      uint16_t* counts = model.counts_of(known[x] | left3 | left2 << 6 | left1 << 10);
      int bit;
      if (kEncode) {
        bit = bit_of(cur[x]);
        model.encode_with(coder, counts, bit);
      } else {
        bit = model.decode_foreseeable(coder, counts);
        cur[x] = bit;
      }
      left3 = left2;
      left2 = left1;
      left1 = bit;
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
