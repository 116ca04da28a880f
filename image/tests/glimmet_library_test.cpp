// Whole conversions through glimmet_convert_file: the sample images, the refused
// files, the GMV layout and versions, and damaged or hostile inputs.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/glimmet.h"
#include "image/tests/image_test_util.h"
#include "core/tests/output_hash.h"
#include "core/tests/sample_files.h"

namespace orrisk {
namespace image {
namespace {

// An image's name without its folder.
std::string name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The GMV file of every image of the wider corpus, as size and FNV-1a hash:
// any change of a single output bit, however the coders are rearranged for
// speed, fails here. The images that testdata/ holds unchanged are checked
// on every run, the others when the corpus is configured (testdata/ has its
// own golden files for the rest).
struct PinnedOutput {
  const char* name;
  size_t size;
  uint64_t fnv1a;
};
// An intended change of the format or the coders means new sizes and hashes here. The round trip
// alone would not show that files written earlier no longer match.
const PinnedOutput kPinnedOutputs[] = {
    {"bmp1-33x40-bmp3.bmp", 201, 0xef50a1bbe76922b8ull},
    {"bmp1-640x480.bmp", 13247, 0x122f69639bfa6d76ull},
    {"bmp16-rgb555-500x375.bmp", 110290, 0x9e54ca83cd689848ull},
    {"bmp16-rgb565-500x375.bmp", 126879, 0x844608ab4cc0b681ull},
    {"bmp24-3x50-bmp3.bmp", 406, 0xf47118c50785324aull},
    {"bmp24-400x300-os2.bmp", 168082, 0xfae6da8f51a7a24cull},
    {"bmp24-401x300-v5header.bmp", 168494, 0xa72551504c755b43ull},
    {"bmp24-640x427-bmp3.bmp", 327977, 0x9cf63b114a6a6a52ull},
    {"bmp32-400x300-bitfields-v5header.bmp", 168316, 0x85360a956b8b7fc1ull},
    {"bmp32-400x300-bmp3.bmp", 168232, 0x9b44775edfaf400eull},
    {"bmp4-16colours-500x375.bmp", 37524, 0xe38d36b225d9351dull},
    {"bmp8-256colours-500x375-bmp3.bmp", 99048, 0x88ab0a792e6bf7e5ull},
    {"bmp8-400x300-os2.bmp", 70233, 0x11c2bebb5fef8333ull},
    {"hdr-flat-512x384.hdr", 398979, 0x118c1361f7324079ull},
    {"pbm-601x400.pbm", 10755, 0x1830c65d4b556b2aull},
    {"pgm-maxval1000-500x375.pgm", 138462, 0xe7ef206f046a1a24ull},
    {"pgm16-640x480.pgm", 446447, 0x860122941b8b542aull},
    {"pgm8-800x600.pgm", 206868, 0xfe8083b90bdaae43ull},
    {"ppm16-480x360.ppm", 740107, 0x255822dca2778b84ull},
    {"ppm8-800x533.ppm", 475975, 0xbd205c482c21b49eull},
};

// Matches the bare name exactly and gives null for an image without a pin, which the caller takes
// to mean that only the round trip is checked.
const PinnedOutput* pinned_output(const std::string& name) {
  for (const PinnedOutput& p : kPinnedOutputs) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// Each image goes through convert twice: first to a .gmv scratch file, then from that file back.
// The input decides the direction, since both calls have the same form. Comparing the restored
// bytes with the original covers header, padding and tail as well as pixels.
TEST(GlimmetCorpus, EveryAcceptedImageRoundTripsAndShrinks) {
  const std::vector<std::string> paths = samples::sample_files("image");
  // An empty list would let the loop pass without testing anything and leave a zero divisor for
  // the percentage below.
  ASSERT_FALSE(paths.empty());
  int64_t original_total = 0;
  int64_t compressed_total = 0;
  size_t pins_checked = 0;
  for (const std::string& path : paths) {
    const std::string name = name_of(path);
    SCOPED_TRACE(name);
    std::vector<uint8_t> original = read_file(path);
    Conversion packed = convert(path, scratch_path(name + ".gmv"));
    ASSERT_TRUE(packed.ok) << packed.message;
    ASSERT_GE(packed.output.size(), 2u);
    // The first byte becomes Q while the second stays, so P5 turns into Q5 and BM into QM; the
    // second byte still tells the image kind.
    EXPECT_EQ(packed.output[0], 0x51);
    EXPECT_EQ(packed.output[1], original[1]);
    EXPECT_LT(packed.output.size(), original.size());
    if (const PinnedOutput* pinned = pinned_output(name)) {
      ++pins_checked;
      EXPECT_EQ(packed.output.size(), pinned->size);
      EXPECT_EQ(fnv1a(packed.output), pinned->fnv1a);
    }
    Conversion restored = convert(scratch_path(name + ".gmv"), scratch_path(name + ".back"));
    ASSERT_TRUE(restored.ok) << restored.message;
    EXPECT_TRUE(restored.output == original);
    original_total += static_cast<int64_t>(original.size());
    compressed_total += static_cast<int64_t>(packed.output.size());
  }
  std::printf("images: %lld bytes to %lld bytes (%.2f%%)\n", static_cast<long long>(original_total),
              static_cast<long long>(compressed_total), 100.0 * compressed_total / original_total);
#ifdef ORRISK_CORPUS
  // With the corpus configured, each pin must have met its image, so a renamed or dropped file
  // fails here. Without it some of the images may be absent, and one hit is enough.
  EXPECT_EQ(pins_checked, sizeof kPinnedOutputs / sizeof kPinnedOutputs[0]) << "a pinned corpus image is missing";
#else
  EXPECT_GT(pins_checked, 0u);
#endif
}

// Pairs each refused file with the exact message expected. The lookup goes from files to table: a
// file without an entry fails, while an entry whose file is absent is simply not used.
TEST(GlimmetCorpus, RefusedFilesFailWithTheirMessageAndLeaveNoOutput) {
  const struct {
    const char* name;
    const char* message;
  } kCases[] = {
      // Declares bit-field masks but has none before the pixel data.
      {"bmp16-rgb565-bmp3-nomasks.bmp", "unknown BMP version or unsupported file type"},
      {"bmp24-3x50-nonzero-padding.bmp", "excess data or bad data found"},
      {"bmp8-rle8.bmp", "BMP RLE8 decoding is not supported"},
      {"hdr-rle-512x384.hdr", "bitwise reconstruction of HDR RLE not guaranteed"},
      {"pgm-maxval1000-sample1001.pgm", "excess data or bad data found"},
      {"pgm-maxval1000-sample1001-crop.pgm", "excess data or bad data found"},
      {"pgm8-junk-after.pgm", "junk data after end-of-image"},
      {"pgm8-320x240-junk-after.pgm", "junk data after end-of-image"},
      {"ppm-ascii-p3.ppm", "filetype of input stream is unknown"},
      {"ppm-ascii-p3-200x20-crop.ppm", "filetype of input stream is unknown"},
  };
  const std::vector<std::string> paths = samples::sample_files("image/refuse");
  ASSERT_FALSE(paths.empty());
  for (const std::string& path : paths) {
    const std::string name = name_of(path);
    SCOPED_TRACE(name);
    const auto* c = std::find_if(std::begin(kCases), std::end(kCases), [&](const auto& k) { return name == k.name; });
    ASSERT_NE(c, std::end(kCases)) << "a refused image without its expected message";
    Conversion result = convert(path, scratch_path(name + ".gmv"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c->message);
    EXPECT_FALSE(result.output_exists);
  }
}

// A 3x2 PGM with maxval 255 and the bytes of its GMV file.
std::vector<uint8_t> small_pgm() {
  // The comment line makes the header one that could not be rebuilt from width, height and maxval,
  // so it has to be kept as text.
  std::vector<uint8_t> pgm = bytes_of("P5\n# small\n3 2\n255\n");
  for (int i = 0; i < 6; ++i) pgm.push_back(static_cast<uint8_t>(40 * i + 7));
  return pgm;
}

TEST(GlimmetContainer, PgmKeepsItsHeaderBehindTheMagicAndVersion) {
  std::vector<uint8_t> pgm = small_pgm();
  Conversion packed = convert_bytes(pgm, "layout");
  ASSERT_TRUE(packed.ok) << packed.message;
  const size_t header = std::strlen("P5\n# small\n3 2\n255\n");
  // Guards the index reads below and demands at least one byte of coded data behind the version
  // byte.
  ASSERT_GT(packed.output.size(), header + 1);
  EXPECT_EQ(packed.output[0], 0x51);
  EXPECT_EQ(packed.output[1], 0x35);
  EXPECT_TRUE(std::equal(pgm.begin() + 1, pgm.begin() + header, packed.output.begin() + 1));
  // The version byte, 16, comes straight after the header's last newline.
  EXPECT_EQ(packed.output[header], 0x10);
  EXPECT_NE(packed.message.find("Compressed to "), std::string::npos);
}

// Builds a version 14 file by relabelling a fresh one: only the version byte changes, the coded
// data stays. The samples must then come out with their two bytes exchanged, 12 34 as 34 12.
TEST(GlimmetContainer, VersionFourteenReadsSixteenBitSamplesLowByteFirst) {
  std::vector<uint8_t> pgm = bytes_of("P5 2 2 65535\n");
  const uint8_t samples[] = {0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF, 0x80, 0x01};
  pgm.insert(pgm.end(), samples, samples + 8);
  Conversion packed = convert_bytes(pgm, "v14");
  ASSERT_TRUE(packed.ok) << packed.message;
  const size_t header = std::strlen("P5 2 2 65535\n");
  std::vector<uint8_t> old = packed.output;
  old[header] = 14;
  Conversion restored = convert_bytes(old, "v14.gmv");
  ASSERT_TRUE(restored.ok) << restored.message;
  std::vector<uint8_t> expected = pgm;
  for (size_t i = header; i + 1 < expected.size(); i += 2) std::swap(expected[i], expected[i + 1]);
  EXPECT_TRUE(restored.output == expected);
}

TEST(GlimmetContainer, OtherVersionsAndInputsAreRefused) {
  std::vector<uint8_t> gmv = convert_bytes(small_pgm(), "versions").output;
  const size_t header = std::strlen("P5\n# small\n3 2\n255\n");
  ASSERT_GT(gmv.size(), header);
  gmv[header] = 15;
  Conversion v15 = convert_bytes(gmv, "v15");
  EXPECT_FALSE(v15.ok);
  EXPECT_EQ(v15.message, "incompatible file, use Glimmet v1.5");
  EXPECT_FALSE(v15.output_exists);

  // Covers an unsupported PNM type, an empty input, a Q with an unknown second byte, and a GMV
  // header that stops where its version byte should be. The last one is recognised, so it fails
  // for its length and not its type.
  const struct {
    const char* name;
    std::vector<uint8_t> input;
    const char* message;
  } kCases[] = {
      {"p3", bytes_of("P3 1 1 255\n1 2 3\n"), "filetype of input stream is unknown"},
      {"empty", {}, "filetype of input stream is unknown"},
      {"qz", bytes_of("QZ 1 1\n"), "filetype of input stream is unknown"},
      {"noversion", bytes_of("Q5 1 1 255\n"), "unexpected end of file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Conversion result = convert_bytes(c.input, c.name);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.output_exists);
  }
}

TEST(GlimmetContainer, TheFirstWarningIsReported) {
  // A sample above the maximum and a byte after the image: the rows'
  // verdict comes first.
  std::vector<uint8_t> pgm = bytes_of("P5 2 1 1000\n");
  // 03 E9 is 1001, above the maximum of 1000; 00 07 is in range and 55 is the surplus byte.
  pgm.insert(pgm.end(), {0x03, 0xE9, 0x00, 0x07, 0x55});
  Conversion both = convert_bytes(pgm, "warnings");
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.message, "excess data or bad data found");
  EXPECT_FALSE(both.output_exists);
  // The header takes 12 bytes, so index 13 is the low byte of the first sample; E8 makes it 1000
  // and leaves only the surplus byte to complain about.
  pgm[13] = 0xE8;
  Conversion junk = convert_bytes(pgm, "warnings");
  EXPECT_EQ(junk.message, "junk data after end-of-image");
  pgm.pop_back();
  EXPECT_TRUE(convert_bytes(pgm, "warnings").ok);
}

TEST(GlimmetContainer, LibraryName) { EXPECT_STREQ(glimmet_library_name(), "Glimmet v1.6c"); }

TEST(GlimmetBmp, PaddingBitsOfABilevelRowComeBackAsTheyWere) {
  // 33 pixels: 64 coded pixels per row, the last 31 of them padding.
  const std::vector<uint8_t> rows = {0xF0, 0x0F, 0x55, 0x80, 0x3C, 0xA5, 0x00, 0xFF,  // row 0
                                     0xF0, 0x0F, 0x55, 0x80, 0x3D, 0xA5, 0x00, 0xFF,  // row 1
                                     0x70, 0x0F, 0x54, 0x80, 0x3E, 0xA5, 0x01, 0x7F};
  std::vector<uint8_t> bmp = bmp_file(1, 33, 3, 24, rows);
  Conversion packed = convert_bytes(bmp, "bmp1pad");
  ASSERT_TRUE(packed.ok) << packed.message;
  Conversion restored = convert_bytes(packed.output, "bmp1pad.gmv");
  ASSERT_TRUE(restored.ok) << restored.message;
  EXPECT_TRUE(restored.output == bmp);
}

TEST(GlimmetBmp, ImageSizeFieldDecidesTheTail) {
  // 3x2 pixels of 24 bits: 12 bytes per row with padding.
  std::vector<uint8_t> rows(24, 0);
  // Bytes 9 to 11 of each row are padding and must be zero, or the image would be refused for that
  // instead.
  for (int i = 0; i < 24; ++i) rows[i] = (i % 12) < 9 ? static_cast<uint8_t>(i * 11) : 0;
  std::vector<uint8_t> with_tail = rows;
  // Ten zeros behind the 24 row bytes match the declared size of 34 and have to come back on
  // restoring.
  with_tail.insert(with_tail.end(), 10, 0);
  std::vector<uint8_t> bmp = bmp_file(24, 3, 2, 34, with_tail);
  Conversion packed = convert_bytes(bmp, "tail");
  ASSERT_TRUE(packed.ok) << packed.message;
  Conversion restored = convert_bytes(packed.output, "tail.gmv");
  ASSERT_TRUE(restored.ok) << restored.message;
  EXPECT_TRUE(restored.output == bmp);

  // An end past 2 GB in a GMV file is refused before any zero is written.
  std::vector<uint8_t> far_end = packed.output;
  // Bytes 34 to 37 are the header's image size field, which the GMV file keeps at the same offset;
  // all ones make it 4294967295.
  for (int i = 34; i < 38; ++i) far_end[i] = 0xFF;
  Conversion far = convert_bytes(far_end, "farend.gmv");
  EXPECT_FALSE(far.ok);
  EXPECT_EQ(far.message, "incorrect BMP size in header");
  EXPECT_FALSE(far.output_exists);

  // Declares 40 bytes where only 34 follow, so the input ends inside the tail.
  std::vector<uint8_t> past_end = bmp_file(24, 3, 2, 40, with_tail);
  Conversion short_file = convert_bytes(past_end, "pastend");
  EXPECT_FALSE(short_file.ok);
  EXPECT_EQ(short_file.message, "incorrect BMP size in header");
  EXPECT_FALSE(short_file.output_exists);

  std::vector<uint8_t> junk_tail = rows;
  // The length is right again, 24 + 9 + 1 = 34, but the last tail byte is not zero. As it also
  // ends the input, nothing is left over behind the tail.
  junk_tail.insert(junk_tail.end(), 9, 0);
  junk_tail.push_back(1);
  Conversion junk = convert_bytes(bmp_file(24, 3, 2, 34, junk_tail), "junktail");
  EXPECT_FALSE(junk.ok);
  EXPECT_EQ(junk.message, "junk data after BMP end-of-image");
}

TEST(GlimmetBmp, UnsupportedDepthLeavesNoOutput) {
  // Sixteen 2-bit pixels fill exactly one 4-byte row, so the depth, not a short input, is what is
  // objected to.
  Conversion result = convert_bytes(bmp_file(2, 16, 1, 0, std::vector<uint8_t>(4, 0)), "bmp2");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "2bpp is not supported");
  EXPECT_FALSE(result.output_exists);
}

// The headers describe far more data than the few bytes that follow, and the expected message
// shows that the failure comes from running out of input. Some single rows already pass 32 bits:
// 2000000000 pixels of 24 bits take 6000000000 bytes. The negative BMP height means rows stored
// from the top down.
TEST(GlimmetHostile, HugeDeclaredImagesFailWithoutAllocating) {
  const struct {
    const char* name;
    std::vector<uint8_t> input;
  } kCases[] = {
      {"pgm", bytes_of("P5 2000000000 2000000000 255\nabcdef")},
      {"ppm16", bytes_of("P6 1000000000 3 65535\nabcdef")},
      {"pbm", bytes_of("P4 2147483647 2147483647\nabc")},
      {"hdr", bytes_of("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2000000000 +X 2000000000\n\x02\x02")},
      {"gmv-pgm", bytes_of("Q5 2000000000 2000000000 255\n\x10 abcdef")},
      {"gmv-pbm", bytes_of("Q4 2147483647 1\n\x10 abcdef")},
      {"gmv-hdr", bytes_of("Q?RADIANCE\n-Y 100000 +X 2000000000\n\x10 abcdef")},
      {"bmp", bmp_file(24, 2000000000, -2000000000, 0, std::vector<uint8_t>(64, 1))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Conversion result = convert_bytes(c.input, std::string("huge-") + c.name);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "unexpected end of file");
    EXPECT_FALSE(result.output_exists);
  }
}

TEST(GlimmetHostile, WideRowsOfGarbageStopWhereTheStreamEnds) {
  std::mt19937 random(99);
  for (const char* header : {"Q5 1000000 3 255\n", "Q6 400000 2 65535\n", "Q4 8000000 2\n"}) {
    SCOPED_TRACE(header);
    std::vector<uint8_t> gmv = bytes_of(header);
    // Marks the current version, so that the garbage reaches the decoding of the rows instead of
    // failing on the version.
    gmv.push_back(0x10);
    for (int i = 0; i < 700; ++i) gmv.push_back(static_cast<uint8_t>(random()));
    Conversion result = convert_bytes(gmv, "wide");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "unexpected end of file");
    EXPECT_FALSE(result.output_exists);
  }
}

// Damaged GMV files never crash or hang; a failure leaves nothing behind.
TEST(GlimmetHostile, DamagedGmvFilesFailCleanly) {
  const char* kSources[] = {"pbm-601x400.pbm",     "bmp8-400x300-os2.bmp",          "bmp1-33x40-bmp3.bmp",
                            "bmp24-3x50-bmp3.bmp", "bmp16-rgb565-160x120-crop.bmp", "hdr-flat-128x96-crop.hdr",
                            "ppm16-160x120-crop.ppm"};
  std::mt19937 random(1234);
  for (const char* source : kSources) {
    SCOPED_TRACE(source);
    Conversion packed =
        convert(samples::testdata_path(std::string("image/") + source), scratch_path(std::string(source) + ".gmv"));
    ASSERT_TRUE(packed.ok) << packed.message;
    const std::vector<uint8_t>& gmv = packed.output;
    // Cuts well inside the pixel stream must be noticed.
    for (size_t keep : {gmv.size() / 2, gmv.size() - 200, static_cast<size_t>(8), static_cast<size_t>(70)}) {
      // Leaves out cuts close to the end, where the loss may not show. It also catches the wrapped
      // value of gmv.size() - 200 for a file of 100 to 199 bytes.
      if (keep >= gmv.size() - 100) continue;
      Conversion cut = convert_bytes(std::vector<uint8_t>(gmv.begin(), gmv.begin() + keep), "cut");
      EXPECT_FALSE(cut.ok) << keep;
      EXPECT_FALSE(cut.output_exists);
    }
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<uint8_t> damaged = gmv;
      // The first three trials aim at the first 200 bytes, where the header lies, the others at
      // the whole file; min keeps the index inside a shorter one.
      size_t at = random() % std::min<size_t>(damaged.size(), trial < 3 ? 200 : damaged.size());
      damaged[at] = static_cast<uint8_t>(damaged[at] ^ (1u << (random() % 8)));
      Conversion flipped = convert_bytes(damaged, "flip");
      // A flipped bit may still decode, to a different image, so success is allowed and only a
      // failure has a condition.
      if (!flipped.ok) {
        EXPECT_FALSE(flipped.output_exists);
      }
    }
  }
  // The kinds of GMV file by their first two bytes: PBM, PGM, PPM, BMP and HDR.
  for (const char* prefix : {"Q4", "Q5", "Q6", "QM", "Q?"}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<uint8_t> garbage = bytes_of(prefix);
      size_t length = 2 + random() % 3000;
      while (garbage.size() < length) garbage.push_back(static_cast<uint8_t>(random()));
      Conversion result = convert_bytes(garbage, "garbage");
      if (!result.ok) {
        EXPECT_FALSE(result.output_exists);
      }
    }
  }
}

}  // namespace
}  // namespace image
}  // namespace orrisk
