// Every accepted sample MP3 goes to SNQ and back through the library entry
// and must come back byte for byte; refused ones fail and leave no output.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mp3/sondrel.h"
#include "mp3/tests/mp3_test_util.h"
#include "mp3/tests/sondrel_test_util.h"
#include "core/tests/output_hash.h"

namespace orrisk {
namespace {

// The SNQ bytes of every corpus file, as size and FNV-1a hash: any change of
// a model, a context or the coder shows here even when it round-trips.
struct Pinned {
  // Compared with the last component of a path by pinned(), so it holds a bare file name without a
  // directory.
  const char* name;
  size_t size;
  // Taken by fnv1a over the whole SNQ output, header included.
  uint64_t hash;
};
// A sample without an entry still has to round-trip; only the size and hash checks are skipped for
// it. A deliberate change to the coded bytes means renewing both numbers of each entry it touches.
const Pinned kPinned[] = {
    {"ffmpeg-libshine-128.mp3", 179098, 0xde0bd672fc652babull},
    {"lame-abr160.mp3", 278362, 0xc4593804a1fd637bull},
    {"lame-cbr128-crc.mp3", 219256, 0xf36ee6759f09b202ull},
    {"lame-cbr128-joint-id3v2.mp3", 220558, 0x542f1ead9ecf87f0ull},
    {"lame-cbr128-nores.mp3", 214873, 0x98f66ce2a95db827ull},
    {"lame-cbr192-48khz.mp3", 329797, 0x3b93604e8e48697aull},
    {"lame-cbr192-dual-channel.mp3", 328488, 0xdb5b1988059f36c2ull},
    {"lame-cbr32-mono-speech.mp3", 129865, 0x1f84c50d5b4f6049ull},
    {"lame-cbr320-stereo.mp3", 507588, 0x6bd2f6dc4fd74588ull},
    {"lame-cbr96-32khz.mp3", 166708, 0x673eda7fdcc74657ull},
    {"lame-cbr96-mono-music.mp3", 163230, 0xde7372d016afc076ull},
    {"lame-vbr-v0.mp3", 447127, 0x82987d3ac7c2ea44ull},
    {"lame-vbr-v5-id3v1.mp3", 239702, 0x3a29decaa2278dc5ull},
    {"lame-vbr-v9-speech.mp3", 208359, 0x7417aca1e0c8301cull},
    {"real-bounce-cbr128-stereo-id3v2.mp3", 66943, 0xa56eaaac28182efcull},
    {"real-debian-vbr-mono-id3v24.mp3", 63182, 0x7643af6fa1d15239ull},
    {"real-emacspeak-cbr128-joint.mp3", 53821, 0x4bea27f8d1216853ull},
    {"real-hierbinich-midstream-reservoir.mp3", 290962, 0xd06c712c54141541ull},
    {"real-hierbinich-vbr-joint-cut40s.mp3", 1156797, 0x891c5d7375443833ull},
    {"real-livelylight-cbr192-stereo-id3v24-head.mp3", 791308, 0xa24dd65e02bf4876ull},
    {"real-medieval1-mono-crc-id3v2-id3v1.mp3", 64879, 0x1b34ba17cc0910fdull},
    {"real-shakedice-vbr-ape-id3v1.mp3", 41820, 0x9eb8b9bba99ab51cull},
    {"real-upipang-cbr128-joint.mp3", 1083958, 0x795f46f0baab313cull},
};

// Finds the entry whose name ends the path right after a slash: "a/lame-vbr-v0.mp3" matches, while
// "a/my-lame-vbr-v0.mp3" does not, although it ends in the same text. The result points into
// kPinned, so nobody frees it; nullptr means the file is not pinned.
const Pinned* pinned(const std::string& path) {
  for (const Pinned& p : kPinned) {
    const std::string name = p.name;
    if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
        path[path.size() - name.size() - 1] == '/') {
      return &p;
    }
  }
  return nullptr;
}

TEST(SondrelRoundTrip, EveryAcceptedCorpusFileComesBackIdentical) {
  const std::vector<std::string> files = sample_mp3_files(false);
  // Without this an empty sample set would pass with nothing tested, and the percentage at the end
  // would divide by zero.
  ASSERT_FALSE(files.empty());
  int64_t mp3_total = 0, snq_total = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> original = load_file(path);
    // The same entry serves both directions and takes no direction argument: MP3 bytes go in here,
    // and the SNQ bytes it returns go in again below.
    const SondrelResult packed = sondrel_convert_bytes(original, "rt");
    // A failed ASSERT leaves the whole test, so the files after the first one that fails to
    // convert are not tried.
    ASSERT_TRUE(packed.ok) << packed.message;
    // The SNQ header alone takes 11 bytes; the check also makes the two index accesses below
    // valid.
    ASSERT_GE(packed.output.size(), 11u);
    EXPECT_EQ(packed.output[0], 'K');
    EXPECT_EQ(packed.output[1], 'W');
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test;
    // the rest of the message is free to vary.
    EXPECT_EQ(packed.message.rfind("Compressed to ", 0), 0u) << packed.message;
    const SondrelResult unpacked = sondrel_convert_bytes(packed.output, "rt");
    ASSERT_TRUE(unpacked.ok) << unpacked.message;
    EXPECT_EQ(unpacked.message.rfind("Decompressed to ", 0), 0u) << unpacked.message;
    ASSERT_EQ(unpacked.output.size(), original.size());
    EXPECT_TRUE(unpacked.output == original);
    const Pinned* pin = pinned(path);
    if (pin != nullptr) {
      EXPECT_EQ(packed.output.size(), pin->size);
      EXPECT_EQ(fnv1a(packed.output), pin->hash);
    }
    mp3_total += static_cast<int64_t>(original.size());
    snq_total += static_cast<int64_t>(packed.output.size());
  }
  std::printf("corpus: %lld MP3 bytes -> %lld SNQ bytes (%.2f%%)\n", static_cast<long long>(mp3_total),
              static_cast<long long>(snq_total),
              100.0 * static_cast<double>(snq_total) / static_cast<double>(mp3_total));
}

TEST(SondrelRoundTrip, ConversionsRunSideBySide) {
  const char* names[] = {"real-emacspeak-cbr128-joint.mp3", "real-debian-vbr-mono-id3v24.mp3",
                         "real-medieval1-mono-crc-id3v2-id3v1.mp3", "real-shakedice-vbr-ape-id3v1.mp3"};
  // Each thread writes only its own element. Plain bools are separate memory locations, so this
  // needs no lock; the packed bits of a std::vector<bool> would.
  bool same[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is copied because the loop changes it while threads run; the arrays captured by
    // reference outlive the threads, which are joined below.
    threads.emplace_back([&, i]() {
      const std::vector<uint8_t> original = load_sample(std::string("mp3/") + names[i]);
      const std::string tag = "thread" + std::to_string(i);
      const SondrelResult packed = sondrel_convert_bytes(original, tag);
      const SondrelResult unpacked = sondrel_convert_bytes(packed.output, tag);
      // A failed step, including a sample that could not be loaded, ends up as false here and is
      // reported by the main thread.
      same[i] = packed.ok && unpacked.ok && unpacked.output == original;
    });
  }
  // The results may be read only after every join.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(same[i]) << names[i];
}

TEST(SondrelRoundTrip, RefusedCorpusFilesFailWithTheirMessageAndNoOutput) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"mpeg1-layer2.mp3", "file is MPEG-1 LAYER II, not supported"},
      {"mpeg1-layer2-64frames.mp3", "file is MPEG-1 LAYER II, not supported"},
      {"mpeg2-layer3-22khz.mp3", "file is MPEG-2 LAYER III, not supported"},
      {"mpeg25-layer3-8khz.mp3", "file is MPEG-2.5 LAYER III, not supported"},
      {"free-format-bitrate0.mp3", "no mpeg audio data recognized"},
      {"text-named.mp3", "no mpeg audio data recognized"},
      {"wav-named.mp3", "no mpeg audio data recognized"},
  };
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file where it is at hand: testdata/ or the wider corpus.
    const std::vector<uint8_t> bytes = load_sample(std::string("mp3/refuse/") + c.name);
    // An absent file loads as empty, and converting that would fail with a different message than
    // the one listed.
    if (bytes.empty()) continue;
    ++checked;
    const SondrelResult r = sondrel_convert_bytes(bytes, "refuse");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.output_exists);
  }
  // Up to two of the seven files may be absent; with more missing, the test fails rather than
  // passing on skipped cases.
  EXPECT_GE(checked, 5);
}

}  // namespace
}  // namespace orrisk
