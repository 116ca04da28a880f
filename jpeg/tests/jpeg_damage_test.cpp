// Damaged input never crashes, hangs or reads out of bounds (run under the
// sanitizers): truncated, bit-flipped and random JPEGs, and coefficient
// stores no decoder produced handed to the re-encoder.
#include <gtest/gtest.h>

#include <random>

#include "jpeg/tests/jpeg_test_util.h"

namespace orrisk {
namespace {

using Bytes = std::vector<uint8_t>;

const char* const kSamples[] = {"tiny-17x33-420.jpg", "tiny-7x9-progressive.jpg", "tiny-1x1.jpg",
                                "cjpeg-restart3blocks.jpg", "cjpeg-progressive.jpg"};

Bytes sample(const char* name) { return jpeg_test::read_sample(name); }

// Decodes; when that is accepted, rebuilding must work too.
void survive(const Bytes& jpeg) {
  jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(jpeg);
  if (!decoded.ok) {
    EXPECT_FALSE(decoded.message.empty());
    return;
  }
  Bytes rebuilt;
  std::string message;
  EXPECT_TRUE(jpeg_test::rebuild(*decoded.state, &rebuilt, &message)) << message;
}

TEST(JpegDamage, TruncatedFilesAreRefused) {
  for (const char* name : kSamples) {
    SCOPED_TRACE(name);
    Bytes jpeg = sample(name);
    ASSERT_FALSE(jpeg.empty());
    const size_t step = jpeg.size() > 4000 ? jpeg.size() / 97 : 1;
    for (size_t n = 2; n < jpeg.size(); n += step) {
      jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(Bytes(jpeg.begin(), jpeg.begin() + n));
      EXPECT_FALSE(decoded.ok) << n;
    }
  }
}

TEST(JpegDamage, BitFlippedFilesDoNotCrash) {
  std::mt19937 random(12345);
  for (const char* name : kSamples) {
    SCOPED_TRACE(name);
    const Bytes jpeg = sample(name);
    ASSERT_FALSE(jpeg.empty());
    for (int round = 0; round < 150; ++round) {
      Bytes damaged = jpeg;
      int flips = 1 + static_cast<int>(random() % 4);
      // Half the rounds hit the header area, where lengths and tables live.
      size_t span = round % 2 == 0 ? std::min<size_t>(damaged.size(), 700) : damaged.size();
      for (int i = 0; i < flips; ++i) damaged[2 + random() % (span - 2)] ^= static_cast<uint8_t>(1u << (random() % 8));
      survive(damaged);
    }
  }
}

TEST(JpegDamage, RandomBytesAfterSoiDoNotCrash) {
  std::mt19937 random(777);
  for (int round = 0; round < 200; ++round) {
    Bytes junk(2 + random() % 3000);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(random());
    junk[0] = 0xFF;
    junk[1] = 0xD8;
    // Sprinkle marker bytes so that segments are found.
    for (int i = 0; i < 20 && junk.size() > 4; ++i) junk[2 + random() % (junk.size() - 3)] = 0xFF;
    survive(junk);
  }
}

TEST(JpegDamage, ReencoderSurvivesArbitraryCoefficients) {
  std::mt19937 random(99);
  for (const char* name : kSamples) {
    SCOPED_TRACE(name);
    jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(sample(name));
    ASSERT_TRUE(decoded.ok) << decoded.message;
    for (int i = 0; i < decoded.state->component_count; ++i) {
      JpegComponent& c = decoded.state->components[i];
      for (size_t j = 0; j < kJpegBlockSize * static_cast<size_t>(c.block_count); ++j) {
        c.coefficients.get()[j] = static_cast<int16_t>(random() % 5 == 0 ? random() : 0);
      }
    }
    Bytes rebuilt;
    std::string message;
    // Values beyond any 8-bit table are refused, not written as garbage.
    EXPECT_FALSE(jpeg_test::rebuild(*decoded.state, &rebuilt, &message));
    EXPECT_EQ(message.compare(0, 15, "decode error in"), 0) << message;
  }
}

}  // namespace
}  // namespace orrisk
