// The JPEG library end to end: the wider corpus through velmar_convert_file, the
// refusals and their messages, the VLX container's pinned bytes and damaged
// VLX files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/data_stream.h"
#include "jpeg/jpeg_model.h"
#include "jpeg/jpeg_parse.h"
#include "jpeg/jpeg_types.h"
#include "jpeg/velmar.h"
#include "jpeg/vlx_container.h"

namespace orrisk {
namespace {

// The files these tests name are all in testdata/.
const std::string kSamples = std::string(ORRISK_TESTDATA) + "/jpeg/";

// A file that cannot be opened gives an empty vector, not an error, so two missing files would
// compare equal. The tests therefore check that a conversion succeeded before they compare what it
// wrote.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// F_OK asks whether the path exists, not whether it can be read, so an empty output file counts as
// left behind too.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

#ifdef ORRISK_CORPUS
std::vector<std::string> corpus_files(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened yields an empty list; the test's lower bound on the number of
  // names turns that into a failure.
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // The length test comes first because substr would get a wrapped-around position for a name
      // shorter than four characters. It also skips a file named just ".jpg". The comparison is
      // case-sensitive.
      if (name.size() > 4 && name.substr(name.size() - 4) == ".jpg") names.push_back(name);
    }
    closedir(dir);
  }
  // readdir promises no order; sorting makes the files run in the same order everywhere.
  std::sort(names.begin(), names.end());
  return names;
}
#endif

class VelmarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time from writing to each
    // other's files.
    base_ = ::testing::TempDir() + "velmar_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // Not every test creates all three files, so a remove that finds nothing is ignored.
    for (const char* suffix : {".vlx", ".out.jpg", ".in"}) std::remove((base_ + suffix).c_str());
  }
  std::string vlx() const { return base_ + ".vlx"; }
  std::string out() const { return base_ + ".out.jpg"; }
  std::string in() const { return base_ + ".in"; }
  std::string base_;
};

#ifdef ORRISK_CORPUS
// Every accepted JPEG of the wider corpus comes back byte for byte.
TEST_F(VelmarTest, CorpusRoundTripsExactly) {
  const std::string kCorpus = std::string(ORRISK_CORPUS) + "/jpeg/";
  std::vector<std::string> names = corpus_files(kCorpus);
  // Stops an absent or nearly empty corpus from passing with a loop that hardly ran.
  ASSERT_GE(names.size(), 20u);
  uint64_t jpeg_bytes = 0;
  uint64_t vlx_bytes = 0;
  for (const std::string& name : names) {
    char message[256];
    char back_message[256];
    ASSERT_TRUE(velmar_convert_file((kCorpus + name).c_str(), vlx().c_str(), message)) << name << ": " << message;
    ASSERT_TRUE(velmar_convert_file(vlx().c_str(), out().c_str(), back_message)) << name << ": " << back_message;
    // Both directions report the same ratio: "... (xx.xx%) in ...ms".
    const std::string there = message;
    const std::string back = back_message;
    // Cuts from " (" up to but not including ") in", so "(78.12%) in 5ms" is compared as "
    // (78.12%". The time after it differs from run to run and has to stay out.
    EXPECT_EQ(there.substr(there.find(" ("), there.find(") in") - there.find(" (")),
              back.substr(back.find(" ("), back.find(") in") - back.find(" (")))
        << there << " / " << back;
    const std::vector<uint8_t> original = read_file(kCorpus + name);
    const std::vector<uint8_t> compressed = read_file(vlx());
    EXPECT_TRUE(original == read_file(out())) << name;
    // Checked for each file, so one that grew cannot hide behind the gains of the others in the
    // total.
    EXPECT_LT(compressed.size(), original.size()) << name;
    jpeg_bytes += original.size();
    vlx_bytes += compressed.size();
  }
  std::printf("corpus: %llu JPEG bytes, %llu VLX bytes, ratio %.4f\n", static_cast<unsigned long long>(jpeg_bytes),
              static_cast<unsigned long long>(vlx_bytes), static_cast<double>(vlx_bytes) / jpeg_bytes);
  // The format is fixed: any change of the coded bytes (a model, a
  // rounding, the order of calls) shows here even when it round-trips.
  EXPECT_EQ(4560338u, vlx_bytes);
}
#endif  // ORRISK_CORPUS

TEST_F(VelmarTest, RefusedFilesFailWithTheirMessageAndLeaveNoOutput) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"refuse/arithmetic-progressive-sof10.jpg", "sof10 marker found, image is coded arithm. progressive"},
      {"refuse/arithmetic-sof9.jpg", "sof9 marker found, image is coded arithm. sequential"},
      // Its scan data holds FF 73, which ends the scan; the next bytes are no segment.
      {"refuse/jpegls-sof55.jpg", "size mismatch in marker segment FF 73"},
      {"refuse/lossless-sof3.jpg", "sof3 marker found, image is coded lossless"},
      {"refuse/precision12-sof1.jpg", "12 bit data precision is not supported"},
      {"refuse/truncated-no-eoi.jpg", "unexpected end of data encountered"},
  };
  // Every case writes to the same vlx() path, so an output left by one case would also fail the
  // cases after it.
  for (const Case& t : cases) {
    // Zeroed so that a conversion that writes no message compares as an empty string instead of
    // reading uninitialised memory.
    char message[256] = {};
    EXPECT_FALSE(velmar_convert_file((kSamples + t.file).c_str(), vlx().c_str(), message)) << t.file;
    EXPECT_STREQ(t.message, message) << t.file;
    EXPECT_FALSE(exists(vlx())) << t.file;
  }
}

TEST_F(VelmarTest, InputsThatAreNeitherJpegNorVlx) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // The third byte decides once the magic has matched: 24 and 26 are reported as versions 2.4 and
  // 2.6, while 19, 0 and no byte at all are unknown header codes. The 0 opens a settings block
  // that breaks off after three of its eight values. The last case is a JPEG whose first segment
  // declares 16 bytes and holds none of its content.
  const Case cases[] = {
      {{'h', 'e', 'l', 'l', 'o', '\n'}, "filetype of input stream is unknown"},
      {{0xFF}, "filetype of input stream is unknown"},
      {{}, "filetype of input stream is unknown"},
      {{'V', 'Q', 24, 1, 2, 3}, "incompatible file, use velmar v2.4"},
      {{'V', 'Q', 26}, "incompatible file, use velmar v2.6"},
      {{'V', 'Q', 19, 1, 2, 3}, "unknown header code, use newer version of velmar"},
      {{'V', 'Q'}, "unknown header code, use newer version of velmar"},
      {{'V', 'Q', 0, 4, 4, 4}, "unknown header code, use newer version of velmar"},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, "unexpected end of data encountered"},
  };
  for (const Case& t : cases) {
    write_file(in(), t.bytes);
    char message[256] = {};
    EXPECT_FALSE(velmar_convert_file(in().c_str(), out().c_str(), message));
    EXPECT_STREQ(t.message, message);
    EXPECT_FALSE(exists(out()));
  }
  EXPECT_STREQ("Velmar v2.5j", velmar_library_name());
}

// Splits a JPEG into its parts the way the compressor does.
bool split(const std::string& path, JpegCodecState* state) {
  DataStream input(path.c_str(), StreamKind::file, 0, StreamMode::read);
  // Skips the two bytes of the SOI marker, because read_jpeg starts behind them.
  input.get_byte();
  input.get_byte();
  return read_jpeg(*state, input);
}

TEST(VlxHeader, StandardHuffmanTablesBecomeReferencesAndComeBack) {
  auto state = std::make_unique<JpegCodecState>();
  ASSERT_TRUE(split(kSamples + "cjpeg-q75-420.jpg", state.get()));
  const std::vector<uint8_t> original = state->parts.header;
  std::vector<uint8_t> header = original;
  ASSERT_TRUE(transform_header(header));
  int replaced = 0;
  walk_header(header, [&](const uint8_t* segment, int32_t size) {
    // The callback returns true to go on to the next segment; segments other than DHT (FF C4) are
    // passed over.
    if (segment[1] != 0xC4) return true;
    // The first four bytes are the marker and the segment length. One DHT segment may hold several
    // tables, so the loop steps from table to table up to the segment's end.
    for (int32_t table = 4; table < size;) {
      const uint8_t* t = segment + table;
      const int j = t[2];
      // A reference keeps the table's class and id byte in t[0] and puts the standard table's
      // index j in t[2]. The value in t[1] is the table's size less 16 less j: 28 - 16 - 0 = 12
      // for the first, 178 - 16 - 3 = 159 for the last.
      const int expected_first[4] = {12, 11, 160, 159};
      EXPECT_LE(j, 3);
      // EXPECT_LE records a failure but does not stop, so this return keeps j from indexing past
      // the four entries of the arrays below.
      if (j > 3) return false;
      EXPECT_EQ(expected_first[j], t[1]);
      const int32_t length = 1 + kStandardHuffmanTables[j].size;
      EXPECT_EQ(j < 2 ? 29 : 179, length);
      // The rest of the table is zeroed, not removed, so the segment keeps its length and its
      // length field stays right.
      for (int32_t i = 3; i < length; ++i) EXPECT_EQ(0, t[i]);
      ++replaced;
      table += length;
    }
    return true;
  });
  // Also proves that the checks in the callback ran at all.
  EXPECT_EQ(4, replaced);
  ASSERT_TRUE(restore_header(header));
  EXPECT_TRUE(header == original);
}

TEST(VlxHeader, QuantisationDeltasAndUnmatchedTables) {
  // One 8-bit table 16, 11, 10, 16, 24, ... and one 16-bit table.
  std::vector<uint8_t> header = {0xFF, 0xDB, 0x00, 2 + 65 + 129, 0x00};
  const uint8_t start[] = {16, 11, 10, 16, 24, 40, 51, 61};
  // The ninth entry is 8 + 30 = 38 and follows 61, which gives a negative step in the middle of
  // the table.
  for (int i = 0; i < 64; ++i) header.push_back(i < 8 ? start[i] : static_cast<uint8_t>(i + 30));
  // The high half of this byte marks 16-bit entries and the low half is table id 1; 64 entries of
  // two bytes make the 128 that follow.
  header.push_back(0x11);
  for (int i = 0; i < 128; ++i) header.push_back(static_cast<uint8_t>(i * 3));
  // A DC table that differs from the standard luminance one in its last symbol.
  std::vector<uint8_t> dht = {0xFF, 0xC4, 0x00, 2 + 29, 0x00};
  // Copies 28 bytes, 16 code counts and 12 symbols, behind the class and id byte, which makes the
  // 29 in the segment length.
  dht.insert(dht.end(), kStandardHuffmanTables[0].bytes, kStandardHuffmanTables[0].bytes + 28);
  dht.back() = 12;
  header.insert(header.end(), dht.begin(), dht.end());
  const std::vector<uint8_t> original = header;
  ASSERT_TRUE(transform_header(header));
  // Each entry is replaced by its difference from the one before, modulo 256: 11 - 16 = -5 is
  // stored as 251, 10 - 11 = -1 as 255, and 16 - 10 as 6. The first entry stays as it is.
  const uint8_t expected[] = {16, 251, 255, 6, 8, 16, 11, 10};
  EXPECT_EQ(0, std::memcmp(header.data() + 5, expected, 8));
  EXPECT_EQ(233, header[5 + 8]);  // 38 - 61
  EXPECT_EQ(0, std::memcmp(header.data() + 5 + 64, original.data() + 5 + 64, 130)) << "16-bit table unchanged";
  // The near-standard table must stay untouched: a reference would restore the standard symbol 11
  // in place of its 12.
  EXPECT_EQ(0, std::memcmp(header.data() + 4 + 65 + 129, original.data() + 4 + 65 + 129, dht.size()));
  ASSERT_TRUE(restore_header(header));
  EXPECT_TRUE(header == original);

  // A reference to a table that does not exist is damage.
  std::vector<uint8_t> bad = {0xFF, 0xC4, 0x00, 2 + 29, 0x00, 8, 4};
  bad.resize(4 + 29, 0);
  EXPECT_FALSE(restore_header(bad));
}

TEST(VlxByteBlock, RoundTripsAndStopsAtItsEnd) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<uint8_t>((i * 7) ^ (i >> 3)));
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  {
    ArithmeticCoder coder(&out, StreamMode::write);
    encode_byte_block(coder, data.data(), data.size());
    // An empty block may come with a null pointer, and the flag after it shows whether the decoder
    // stops exactly at the end of a block.
    encode_byte_block(coder, nullptr, 0);
    encode_flag(coder, 1);
  }
  // The size is read after the coder's scope has closed, so whatever it writes on destruction is
  // included.
  const int32_t size = out.size();
  // take_buffer hands the memory to the test, which releases it with std::free further down.
  uint8_t* buffer = out.take_buffer();
  DataStream in(buffer, StreamKind::memory, size, StreamMode::read);
  {
    ArithmeticCoder coder(&in, StreamMode::read);
    std::vector<uint8_t> first;
    // Starts with one byte in it, so an empty result shows that decoding clears the vector instead
    // of appending to it.
    std::vector<uint8_t> second = {1};
    ASSERT_TRUE(decode_byte_block(coder, &first));
    ASSERT_TRUE(decode_byte_block(coder, &second));
    EXPECT_TRUE(first == data);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(1, decode_flag(coder));
  }
  std::free(buffer);

  // Input that keeps the decoder on its most likely byte never reaches the
  // end symbol; the decoder gives up once it is well past the end.
  for (uint8_t fill : {0x55, 0xAA}) {
    std::vector<uint8_t> bytes(64, fill);
    DataStream stream(bytes.data(), StreamKind::memory, 64, StreamMode::read);
    ArithmeticCoder coder(&stream, StreamMode::read);
    std::vector<uint8_t> block;
    EXPECT_FALSE(decode_byte_block(coder, &block));
    EXPECT_EQ(kOverrunLimit + 1, coder.overrun_bytes());
  }
}

// Explicit settings blocks before the version: the last one wins.
TEST_F(VelmarTest, SettingsBlocksTheLastOneWins) {
  char message[256];
  ASSERT_TRUE(velmar_convert_file((kSamples + "tiny-17x33-420.jpg").c_str(), vlx().c_str(), message)) << message;
  const std::vector<uint8_t> plain = read_file(vlx());
  // The version directly behind the magic shows that automatic settings are not written out, which
  // makes offset 2 the place to insert blocks.
  ASSERT_EQ(kVlxVersion, plain[2]);
  // The automatic settings of this small image: threshold 4, 10 segments.
  const std::vector<uint8_t> automatic = {0, 4, 4, 4, 4, 10, 10, 10, 10};
  // A block is a zero byte, four thresholds and four segment counts. The sixth byte is the segment
  // count of component 0, which the error message below names as cmp0.
  const std::vector<uint8_t> unusable = {0, 4, 4, 4, 4, 0, 10, 10, 10};
  auto with_blocks = [&](std::initializer_list<std::vector<uint8_t>> blocks) {
    std::vector<uint8_t> file(plain.begin(), plain.begin() + 2);
    for (const auto& b : blocks) file.insert(file.end(), b.begin(), b.end());
    file.insert(file.end(), plain.begin() + 2, plain.end());
    return file;
  };
  const std::vector<uint8_t> original = read_file(kSamples + "tiny-17x33-420.jpg");

  // Passing here means that a block is not judged as it is read, but after a later one has had its
  // chance to replace it.
  write_file(in(), with_blocks({unusable, automatic}));
  ASSERT_TRUE(velmar_convert_file(in().c_str(), out().c_str(), message)) << message;
  EXPECT_TRUE(read_file(out()) == original);

  write_file(in(), with_blocks({automatic, unusable}));
  EXPECT_FALSE(velmar_convert_file(in().c_str(), out().c_str(), message));
  EXPECT_STREQ("invalid model settings (cmp0, segments 0)", message);
  // The successful conversion above left its JPEG at this path, so the failure must also clear
  // away a file that was already there.
  EXPECT_FALSE(exists(out()));
}

// Truncated, bit-flipped and garbage VLX files never crash or hang; a
// failure leaves no output. (A flip may still decode to some JPEG: the
// format carries no check of its own.)
TEST_F(VelmarTest, DamagedVlxFailsCleanly) {
  // The fixed seed gives the same damage in every run, so a failure can be reproduced.
  std::mt19937 rng(17);
  for (const char* name : {"tiny-17x33-420.jpg", "tiny-7x9-progressive.jpg", "cjpeg-restart3blocks.jpg"}) {
    char message[256];
    ASSERT_TRUE(velmar_convert_file((kSamples + name).c_str(), vlx().c_str(), message)) << message;
    const std::vector<uint8_t> good = read_file(vlx());
    std::vector<std::vector<uint8_t>> variants;
    // The shortest cut leaves just the magic and the version; the longest loses a single byte.
    for (size_t cut : {size_t{3}, size_t{4}, size_t{10}, good.size() / 3, good.size() / 2, good.size() - 5,
                       good.size() - 1}) {
      variants.emplace_back(good.begin(), good.begin() + std::min(cut, good.size()));
    }
    for (int i = 0; i < 30; ++i) {
      std::vector<uint8_t> flipped = good;
      // Offsets run from 3 to the last byte, which spares the magic and version, so the damage
      // reaches the decoder instead of being turned away at the header.
      size_t at = 3 + rng() % (good.size() - 3);
      flipped[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      variants.push_back(flipped);
    }
    std::vector<uint8_t> garbage = {'V', 'Q', kVlxVersion};
    for (int i = 0; i < 2000; ++i) garbage.push_back(static_cast<uint8_t>(rng()));
    variants.push_back(garbage);
    // Neither outcome is demanded of a variant; the checks apply when the conversion reports
    // failure.
    for (const auto& bytes : variants) {
      write_file(in(), bytes);
      // Cleared so that text from an earlier conversion cannot pass for this one's message.
      message[0] = 0;
      if (!velmar_convert_file(in().c_str(), out().c_str(), message)) {
        EXPECT_FALSE(exists(out())) << message;
        EXPECT_NE(0, message[0]);
      }
      // A variant that did decode leaves a file, which would otherwise be blamed on the next one
      // that fails.
      std::remove(out().c_str());
    }
  }
}

}  // namespace
}  // namespace orrisk
