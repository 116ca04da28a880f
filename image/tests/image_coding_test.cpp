// The pixel stream pinned by hand: tiny images whose GMV pixel stream must
// equal the one coded here model call by model call, with the transformed
// values, contexts and orders worked out by hand.
#include <cstdlib>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/arithmetic_coder.h"
#include "core/binary_model.h"
#include "core/data_stream.h"
#include "core/symbol_model.h"
#include "image/image_coding.h"
#include "image/tests/image_test_util.h"

namespace orrisk {
namespace image {
namespace {

template <class Body>
std::vector<uint8_t> reference_stream(Body body) {
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  {
    ArithmeticCoder coder(&out, StreamMode::write);
    body(coder);
    coder.finish();
  }
  int32_t size = out.size();
  uint8_t* bytes = out.take_buffer();
  std::vector<uint8_t> result(bytes, bytes + size);
  std::free(bytes);
  return result;
}

// The pixel stream of an image's GMV file: what follows the kept header
// and the version byte.
std::vector<uint8_t> pixel_stream(const std::vector<uint8_t>& image, size_t header_length, const char* name) {
  Conversion packed = convert_bytes(image, name);
  EXPECT_TRUE(packed.ok) << packed.message;
  if (packed.output.size() <= header_length) return {};
  EXPECT_EQ(packed.output[header_length], 0x10);
  return std::vector<uint8_t>(packed.output.begin() + static_cast<std::ptrdiff_t>(header_length) + 1,
                              packed.output.end());
}

// One component's models of the predictive coder.
struct Models {
  SymbolModel category;
  BinaryModel magnitude;
  BinaryModel sign;
  Models(int size, int order) : category(size, size, order, 255), magnitude(size, 2, 255), sign(16, 1, 255) {}
};

// Codes residual r of category k under the given category contexts and
// sign context.
void code_residual(ArithmeticCoder& coder, Models& m, std::vector<int> contexts, int32_t r, int k, int sign_context) {
  for (int c : contexts) m.category.shift_context(c);
  encode_symbol(coder, m.category, k);
  uint32_t magnitude = static_cast<uint32_t>(r < 0 ? -r : r);
  for (int n = k - 2; n >= 0; --n) {
    m.magnitude.shift_context(k);
    m.magnitude.shift_context(n);
    encode_bit(m.magnitude, coder, static_cast<int>((magnitude >> n) & 1));
  }
  if (k >= 1) {
    m.sign.shift_context(sign_context);
    encode_bit(m.sign, coder, r < 0 ? 1 : 0);
  }
}

TEST(PixelStream, RgbPixelIsCodedAsDifferencesInOrderRedBlueGreen) {
  // (10, 250, 3) becomes 16, 9 and 250, coded in that order; each is its
  // own residual, since the first pixel is predicted as 0.
  std::vector<uint8_t> ppm = bytes_of("P6 1 1 255\n");
  const size_t header = ppm.size();
  ppm.insert(ppm.end(), {10, 250, 3});
  std::vector<uint8_t> expected = reference_stream([](ArithmeticCoder& coder) {
    Models red(9, 3), green(9, 3), blue(9, 3);
    code_residual(coder, red, {0, 0, 0}, 16, 5, 0);
    code_residual(coder, blue, {0, 0, 5}, 9, 4, 0);
    code_residual(coder, green, {0, 0, (5 + 4 + 1) >> 1}, 250, 8, 0);
  });
  EXPECT_EQ(pixel_stream(ppm, header, "rgb"), expected);
}

TEST(PixelStream, FourComponentsStartWithTheFourth) {
  std::vector<uint8_t> hdr = bytes_of("#?RADIANCE\n-Y 1 +X 1\n");
  const size_t header = hdr.size();
  hdr.insert(hdr.end(), {10, 250, 3, 128});
  std::vector<uint8_t> expected = reference_stream([](ArithmeticCoder& coder) {
    Models red(9, 3), green(9, 3), blue(9, 3), exponent(9, 2);
    code_residual(coder, exponent, {0, 0}, 128, 8, 0);
    code_residual(coder, red, {0, 0, 0}, 16, 5, 0);
    code_residual(coder, blue, {0, 0, 5}, 9, 4, 0);
    code_residual(coder, green, {0, 0, 5}, 250, 8, 0);
  });
  EXPECT_EQ(pixel_stream(hdr, header, "rgbe"), expected);
}

TEST(PixelStream, MaximumValueShiftsNegativeDifferencesUp) {
  // maxval 1000: R - G + 1001 = 106 and B - G = 100; 11 categories.
  std::vector<uint8_t> ppm = bytes_of("P6 1 1 1000\n");
  const size_t header = ppm.size();
  ppm.insert(ppm.end(), {0, 5, 0x03, 0x84, 0x03, 0xE8});
  std::vector<uint8_t> expected = reference_stream([](ArithmeticCoder& coder) {
    Models red(11, 3), green(11, 3), blue(11, 3);
    code_residual(coder, red, {0, 0, 0}, 106, 7, 0);
    code_residual(coder, blue, {0, 0, 7}, 100, 7, 0);
    code_residual(coder, green, {0, 0, 7}, 900, 10, 0);
  });
  EXPECT_EQ(pixel_stream(ppm, header, "maxval"), expected);
}

TEST(PixelStream, SixteenBitGreyUsesSeventeenCategories) {
  std::vector<uint8_t> pgm = bytes_of("P5 1 1 65535\n");
  const size_t header = pgm.size();
  pgm.insert(pgm.end(), {0xFF, 0xFF});
  std::vector<uint8_t> expected = reference_stream([](ArithmeticCoder& coder) {
    Models grey(17, 2);
    code_residual(coder, grey, {0, 0}, 65535, 16, 0);
  });
  EXPECT_EQ(pixel_stream(pgm, header, "grey16"), expected);
}

TEST(PixelStream, ResidualsPredictionAndSignContexts) {
  // Samples 2, 0, 1, 1 in one row: residuals 2 (first pixel, predicted 0),
  // -2 (predicted by its left neighbour), 1 (the median of 0, 0, 0) and 0.
  std::vector<uint8_t> pgm = bytes_of("P5 4 1 255\n");
  const size_t header = pgm.size();
  pgm.insert(pgm.end(), {2, 0, 1, 1});
  std::vector<uint8_t> expected = reference_stream([](ArithmeticCoder& coder) {
    Models grey(9, 2);
    code_residual(coder, grey, {0, 0}, 2, 2, 0);
    code_residual(coder, grey, {2, 0}, -2, 2, 4);
    code_residual(coder, grey, {2, 0}, 1, 1, 1);
    code_residual(coder, grey, {1, 0}, 0, 0, 0);
  });
  EXPECT_EQ(pixel_stream(pgm, header, "residuals"), expected);
}

TEST(PixelStream, BilevelContextsCarryTheBorderMarks) {
  // Two pixels, set and clear, in a row of 8 coded pixels.
  std::vector<uint8_t> pbm = bytes_of("P4 2 1\n");
  const size_t header = pbm.size();
  pbm.push_back(0x80);
  std::vector<uint8_t> expected = reference_stream([](ArithmeticCoder& coder) {
    BinaryModel model(4096, 1, 255);
    const int32_t contexts[8] = {0x804, 0x840 | 0x400, 0xC00 | 0x040, 0x810 | 0x001, 0x810, 0x810, 0x810, 0x810};
    for (int x = 0; x < 8; ++x) {
      model.shift_context(contexts[x]);
      encode_bit(model, coder, x == 0 ? 1 : 0);
    }
  });
  EXPECT_EQ(pixel_stream(pbm, header, "bilevel"), expected);
}

TEST(PixelStream, IndicesUseTheLeftThenTheUpperIndex) {
  // Rows are stored bottom-up but coded in file order.
  const std::vector<uint8_t> rows = {3, 3, 7, 0, 1, 2, 3, 4};
  std::vector<uint8_t> bmp = bmp_file(8, 4, 2, 0, rows);
  const size_t header = bmp.size() - rows.size();
  std::vector<uint8_t> expected = reference_stream([](ArithmeticCoder& coder) {
    SymbolModel model(256, 256, 2, 255);
    const int32_t left[8] = {0, 3, 3, 7, 0, 1, 2, 3};
    const int32_t upper[8] = {0, 0, 0, 0, 3, 3, 7, 0};
    const int32_t index[8] = {3, 3, 7, 0, 1, 2, 3, 4};
    for (int i = 0; i < 8; ++i) {
      model.shift_context(left[i]);
      model.shift_context(upper[i]);
      encode_symbol(coder, model, index[i]);
    }
  });
  EXPECT_EQ(pixel_stream(bmp, header, "index"), expected);
}

}  // namespace
}  // namespace image
}  // namespace orrisk
