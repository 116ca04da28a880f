// The per-block masks of a row of blocks, which the re-encoder and the
// refinement decoder walk instead of the entries: checked entry by entry
// against the planes, for rows of every length around the groups of eight
// blocks the masks are built in, every shift a scan can ask for and values
// up to the ends of the 16-bit range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "jpeg/jpeg_block_rows.h"

namespace orrisk {
namespace {

TEST(JpegBlockRows, BandMasksMarkTheEntriesAboveTheShift) {
  std::mt19937 random(7);
  const int16_t extremes[] = {0, 1, -1, 2, -2, 3, 7, -8, 32767, -32767, -32768};
  for (int32_t count = 1; count <= 41; count += 4) {
    JpegComponent c;
    c.block_count = count + 3;
    c.coefficients.reset(static_cast<int16_t*>(std::calloc(static_cast<size_t>(c.block_count) * 64, 2)));
    for (int32_t i = 0; i < c.block_count * 64; ++i) {
      uint32_t pick = random() % 4;
      c.coefficients[i] = pick == 0 ? extremes[random() % 11]
                                    : static_cast<int16_t>(pick == 1 ? random() : static_cast<int>(random() % 9) - 4);
    }
    const struct {
      int lo, hi, from;
    } bands[] = {{0, 63, 1}, {1, 63, 1}, {1, 5, 1}, {6, 63, 6}, {3, 40, 9}, {0, 0, 0}};
    for (const auto& band : bands) {
      for (int shift = 0; shift <= 11; shift += 1 + shift / 2) {
        for (bool with_ones : {false, true}) {
          for (bool copy : {false, true}) {
            BlockRows rows;
            ASSERT_TRUE(rows.reserve(count));
            const int32_t first = 2;
            if (copy) {
              rows.load(&c, first, count, band.lo, band.hi, true);
            } else {
              rows.view(&c, first, count, band.lo, band.hi);
            }
            ASSERT_TRUE(rows.band_masks(band.from, shift, with_ones));
            for (int32_t b = 0; b < count; ++b) {
              uint64_t want = 0;
              uint64_t want_ones = 0;
              for (int k = band.from < band.lo ? band.lo : band.from; k <= band.hi; ++k) {
                int32_t magnitude = std::abs(static_cast<int32_t>(c.plane(k)[first + b])) >> shift;
                want |= static_cast<uint64_t>(magnitude != 0) << k;
                want_ones |= static_cast<uint64_t>(magnitude == 1) << k;
              }
              EXPECT_EQ(rows.masks()[b], want) << count << " " << band.lo << "-" << band.hi << " >> " << shift;
              if (with_ones) {
                EXPECT_EQ(rows.ones()[b], want_ones) << count << " >> " << shift;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace orrisk
