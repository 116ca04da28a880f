// Every accepted corpus MP3 goes to SNQ and back through the library entry
// and must come back byte for byte; refused ones fail and leave no output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mp3/sondrel.h"
#include "mp3/tests/mp3_test_util.h"
#include "mp3/tests/sondrel_test_util.h"

namespace orrisk {
namespace {

TEST(SondrelRoundTrip, EveryAcceptedCorpusFileComesBackIdentical) {
  const std::vector<std::string> files = corpus_mp3_files(false);
  ASSERT_FALSE(files.empty());
  int64_t mp3_total = 0, snq_total = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> original = load_file(path);
    const SondrelResult packed = sondrel_convert_bytes(original, "rt");
    ASSERT_TRUE(packed.ok) << packed.message;
    ASSERT_GE(packed.output.size(), 11u);
    EXPECT_EQ(packed.output[0], 'K');
    EXPECT_EQ(packed.output[1], 'W');
    EXPECT_EQ(packed.message.rfind("Compressed to ", 0), 0u) << packed.message;
    const SondrelResult unpacked = sondrel_convert_bytes(packed.output, "rt");
    ASSERT_TRUE(unpacked.ok) << unpacked.message;
    EXPECT_EQ(unpacked.message.rfind("Decompressed to ", 0), 0u) << unpacked.message;
    ASSERT_EQ(unpacked.output.size(), original.size());
    EXPECT_TRUE(unpacked.output == original);
    mp3_total += static_cast<int64_t>(original.size());
    snq_total += static_cast<int64_t>(packed.output.size());
  }
  std::printf("corpus: %lld MP3 bytes -> %lld SNQ bytes (%.2f%%)\n", static_cast<long long>(mp3_total),
              static_cast<long long>(snq_total), 100.0 * static_cast<double>(snq_total) / static_cast<double>(mp3_total));
}

TEST(SondrelRoundTrip, RefusedCorpusFilesFailWithTheirMessageAndNoOutput) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"mpeg1-layer2.mp3", "file is MPEG-1 LAYER II, not supported"},
      {"mpeg2-layer3-22khz.mp3", "file is MPEG-2 LAYER III, not supported"},
      {"mpeg25-layer3-8khz.mp3", "file is MPEG-2.5 LAYER III, not supported"},
      {"text-named.mp3", "no mpeg audio data recognized"},
      {"wav-named.mp3", "no mpeg audio data recognized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = load_file(std::string(ORRISK_CORPUS) + "/mp3/refuse/" + c.name);
    ASSERT_FALSE(bytes.empty());
    const SondrelResult r = sondrel_convert_bytes(bytes, "refuse");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.output_exists);
  }
}

}  // namespace
}  // namespace orrisk
