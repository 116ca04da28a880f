// Every accepted sample JPEG comes back byte for byte from its header,
// coefficients, pad bit, trailing RST counts and trailing data; every
// refused one fails with its message.
#include <gtest/gtest.h>

#include <map>

#include "jpeg/tests/jpeg_test_util.h"

namespace orrisk {
namespace {

using jpeg_test::sample_jpegs;
using jpeg_test::read_file;

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

TEST(JpegCorpus, EveryAcceptedFileIsRebuiltExactly) {
  std::vector<std::string> files = sample_jpegs(false);
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(base_name(path));
    std::vector<uint8_t> original = read_file(path);
    jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(original);
    ASSERT_TRUE(decoded.ok) << decoded.message;
    std::vector<uint8_t> rebuilt;
    std::string message;
    ASSERT_TRUE(jpeg_test::rebuild(*decoded.state, &rebuilt, &message)) << message;
    ASSERT_EQ(rebuilt.size(), original.size());
    EXPECT_TRUE(rebuilt == original);
  }
}

TEST(JpegCorpus, RefusedFilesFailWithTheirMessage) {
  const std::map<std::string, std::string> expected = {
      {"arithmetic-progressive-sof10.jpg", "sof10 marker found, image is coded arithm. progressive"},
      {"arithmetic-sof9.jpg", "sof9 marker found, image is coded arithm. sequential"},
      // The JPEG-LS scan stuffs bits after 0xFF differently, so its data ends
      // at a made-up marker long before the SOF55 segment is interpreted.
      {"jpegls-sof55.jpg", "size mismatch in marker segment FF 73"},
      {"lossless-sof3.jpg", "sof3 marker found, image is coded lossless"},
      {"precision12-sof1.jpg", "12 bit data precision is not supported"},
      {"truncated-no-eoi.jpg", "unexpected end of data encountered"},
  };
  std::vector<std::string> files = sample_jpegs(true);
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(base_name(path));
    jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(read_file(path));
    EXPECT_FALSE(decoded.ok);
    auto it = expected.find(base_name(path));
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(decoded.message, it->second);
  }
}

}  // namespace
}  // namespace orrisk
