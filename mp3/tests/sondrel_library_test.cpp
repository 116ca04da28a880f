// The library entry: its messages, refused and damaged inputs, and streams
// made from sample files by editing their side information.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mp3/mp3_types.h"
#include "mp3/sondrel.h"
#include "mp3/tests/mp3_test_util.h"
#include "mp3/tests/sondrel_test_util.h"

namespace orrisk {
namespace {

std::vector<uint8_t> corpus(const char* name) { return load_sample(std::string("mp3/") + name); }

void expect_round_trip(const std::vector<uint8_t>& mp3) {
  const SondrelResult packed = sondrel_convert_bytes(mp3, "edit");
  ASSERT_TRUE(packed.ok) << packed.message;
  const SondrelResult unpacked = sondrel_convert_bytes(packed.output, "edit");
  ASSERT_TRUE(unpacked.ok) << unpacked.message;
  EXPECT_TRUE(unpacked.output == mp3);
}

void expect_refused(const std::vector<uint8_t>& input, const std::string& message) {
  const SondrelResult r = sondrel_convert_bytes(input, "refused");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, message);
  EXPECT_FALSE(r.output_exists);
}

TEST(SondrelLibrary, Name) { EXPECT_STREQ(sondrel_library_name(), "Sondrel v1.0f"); }

TEST(SondrelLibrary, RefusedInputsAndTheirMessages) {
  const std::vector<uint8_t> header = {'K', 'W', 10, 0x19, 0, 0, 0, 0, 0, 0, 6};
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    const char* message;
  };
  std::vector<uint8_t> sample_rate_3 = header, bitrate_15 = header, no_frames = header, v11 = header;
  sample_rate_3[3] = 0xD9;
  bitrate_15[3] = 0x1F;
  no_frames[10] = 0;
  v11[2] = 11;
  std::vector<uint8_t> raw_count_0 = header;
  raw_count_0[6] = 0x20;
  raw_count_0.push_back(0);
  std::vector<uint8_t> raw_cut = header;
  raw_cut[6] = 0x20;
  raw_cut.insert(raw_cut.end(), {1, 0x80, 0x10, 0x20});
  const Case cases[] = {
      {"version 11", v11, "incompatible file, use Sondrel v1.1"},
      {"magic and version only", {'K', 'W', 10, 0x19, 0, 0, 0, 0, 0, 0}, "unexpected end of data"},
      {"magic only", {'K', 'W'}, "unexpected end of data"},
      {"sample rate index 3", sample_rate_3, "not a proper SNQ file"},
      {"bitrate index 15", bitrate_15, "not a proper SNQ file"},
      {"no frames", no_frames, "not a proper SNQ file"},
      {"raw block of no frames", raw_count_0, "not a proper SNQ file"},
      {"raw block cut short", raw_cut, "unexpected end of data"},
      {"text", std::vector<uint8_t>(300, 'a'), "no mpeg audio data recognized"},
      {"empty", {}, "out of memory error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.input, c.message);
  }
}

TEST(SondrelLibrary, WarningsOfTheStreamCheckLeaveNoOutput) {
  std::vector<uint8_t> crc = corpus("lame-cbr128-crc.mp3");
  ASSERT_FALSE(crc.empty());
  Mp3File file;
  ConversionState state;
  ASSERT_TRUE(parse_bytes(crc, file, state));
  // The stored CRC of the tenth frame; the frames follow the lead.
  size_t at = file.lead.size();
  for (int i = 0; i < 10; ++i) at += static_cast<size_t>(file.frames[static_cast<size_t>(i)].frame_length);
  crc[at + 4] ^= 0x01;
  expect_refused(crc, "crc checksum mismatch");

  std::vector<uint8_t> private_bit =
      edit_frames(corpus("lame-cbr128-nores.mp3"), [](Mp3File& f) { f.frames[10].private_bit = 1; });
  ASSERT_FALSE(private_bit.empty());
  expect_refused(private_bit, "inconsistent private bit");
}

TEST(SondrelLibrary, BigValuesBound) {
  const std::vector<uint8_t> mp3 = corpus("lame-cbr128-nores.mp3");
  // The spectrum is read against the new bound; whatever it holds, the file
  // still restores exactly.
  std::vector<uint8_t> at_bound = edit_frames(mp3, [](Mp3File& f) { f.frames[20].granules[1][0].big_values = 288; });
  ASSERT_FALSE(at_bound.empty());
  expect_round_trip(at_bound);
  std::vector<uint8_t> beyond = edit_frames(mp3, [](Mp3File& f) { f.frames[20].granules[1][0].big_values = 289; });
  ASSERT_FALSE(beyond.empty());
  expect_refused(beyond, "big value pairs out of bounds (289>288)");
}

TEST(SondrelLibrary, LaterMessagesReplaceEarlierOnes) {
  // The warning is remembered and the file still coded, so the error met
  // while coding it is the message that stays.
  std::vector<uint8_t> both = edit_frames(corpus("lame-cbr128-nores.mp3"), [](Mp3File& f) {
    f.frames[10].private_bit = 1;
    f.frames[20].granules[0][1].big_values = 289;
  });
  ASSERT_FALSE(both.empty());
  expect_refused(both, "big value pairs out of bounds (289>288)");
}

TEST(SondrelLibrary, RawFramesStillNameExistingTables) {
  // The first frame of this cut stream is raw; its Huffman data is never
  // read, but its table selects are checked like any other.
  std::vector<uint8_t> mp3 = edit_frames(corpus("real-hierbinich-midstream-reservoir-60frames.mp3"),
                                         [](Mp3File& f) { f.frames[0].granules[1][0].table_select[1] = 14; });
  ASSERT_FALSE(mp3.empty());
  Mp3File file;
  ConversionState state;
  ASSERT_TRUE(parse_bytes(mp3, file, state));
  ASSERT_GE(file.raw_frame_count, 1);
  expect_refused(mp3, "bad huffman table (14) used (in frame #0)");
}

TEST(SondrelLibrary, RawFramesOfAStreamWithoutReservoirRestore) {
  // A suspect second frame (no bits but big values) makes the first two
  // frames raw. Their payload then travels as ancillary data, which gives the
  // second one main_data_begin > 0 in a stream that had none: the ancillary
  // counts must still be stored.
  std::vector<uint8_t> mp3 = edit_frames(corpus("lame-cbr128-nores.mp3"), [](Mp3File& f) {
    Mp3Granule& g = f.frames[1].granules[0][0];
    g.part2_3_length = 0;
    g.big_values = 3;
  });
  ASSERT_FALSE(mp3.empty());
  Mp3File file;
  ConversionState state;
  ASSERT_TRUE(parse_bytes(mp3, file, state));
  ASSERT_EQ(file.raw_frame_count, 2);
  for (const Mp3Frame& f : file.frames) ASSERT_EQ(f.main_data_begin, 0);
  expect_round_trip(mp3);
  const SondrelResult packed = sondrel_convert_bytes(mp3, "raw");
  ASSERT_TRUE(packed.ok);
  EXPECT_EQ(packed.output[6], 0xA0);  // reservoir and raw block
  EXPECT_EQ(packed.output[11], 2);
}

TEST(SondrelLibrary, WindowSwitchingThatDiffersOnlyInTheFlagRestores) {
  // Channel 0 switches windows with block type 0 while channel 1 stays long:
  // equal block types, different flags.
  std::vector<uint8_t> mp3 = edit_frames(corpus("lame-cbr128-nores.mp3"), [](Mp3File& f) {
    for (Mp3Frame& frame : f.frames) {
      for (int ch = 0; ch < 2; ++ch) {
        for (int gr = 0; gr < 2; ++gr) {
          Mp3Granule& g = frame.granules[ch][gr];
          g.window_switching_flag = 0;
          g.block_type = 0;
        }
      }
    }
    Mp3Granule& g = f.frames[30].granules[0][1];
    g.window_switching_flag = 1;
    g.block_type = 0;
    g.table_select[2] = 0;
  });
  ASSERT_FALSE(mp3.empty());
  expect_round_trip(mp3);
  const SondrelResult packed = sondrel_convert_bytes(mp3, "ws");
  ASSERT_TRUE(packed.ok);
  EXPECT_EQ(packed.output[6] & 0x40, 0x40);
}

// A damaged SNQ never crashes, hangs or reads out of bounds; failing, it
// leaves no output. A change the format cannot notice (a header flag such as
// copyright, the coder's last padding bits) may still decode.
void expect_clean(const std::vector<uint8_t>& snq, const char* what) {
  SCOPED_TRACE(what);
  const SondrelResult r = sondrel_convert_bytes(snq, "damaged");
  if (!r.ok) {
    EXPECT_FALSE(r.message.empty());
    EXPECT_FALSE(r.output_exists);
  }
}

TEST(SondrelLibrary, DamagedFilesFailCleanly) {
  const std::vector<uint8_t> mp3 = corpus("real-shakedice-vbr-ape-id3v1.mp3");
  ASSERT_FALSE(mp3.empty());
  const SondrelResult packed = sondrel_convert_bytes(mp3, "damage");
  ASSERT_TRUE(packed.ok) << packed.message;
  const std::vector<uint8_t>& snq = packed.output;

  // A cut of the last few bytes may go unnoticed when the coder's look-ahead
  // and its implied final bits cover them; beyond that every cut fails.
  const size_t cuts[] = {11, 12, 40, snq.size() / 3, snq.size() / 2, snq.size() - 200, snq.size() - 80};
  for (size_t cut : cuts) {
    std::vector<uint8_t> truncated(snq.begin(), snq.begin() + static_cast<std::ptrdiff_t>(cut));
    const SondrelResult r = sondrel_convert_bytes(truncated, "truncated");
    EXPECT_FALSE(r.ok) << cut;
    EXPECT_FALSE(r.output_exists) << cut;
  }
  for (size_t cut = snq.size() - 72; cut < snq.size(); cut += 3) {
    expect_clean(std::vector<uint8_t>(snq.begin(), snq.begin() + static_cast<std::ptrdiff_t>(cut)), "cut at the end");
  }

  std::mt19937 random(7);
  for (int i = 0; i < 60; ++i) {
    std::vector<uint8_t> flipped = snq;
    const size_t at = 11 + random() % (snq.size() - 11);
    flipped[at] ^= static_cast<uint8_t>(1u << (random() % 8));
    expect_clean(flipped, "body bit flip");
  }
  for (int bit = 0; bit < 32; ++bit) {
    std::vector<uint8_t> flipped = snq;
    flipped[3 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expect_clean(flipped, "header bit flip");
  }
  // Low bits of the frame count; a count far beyond what the body can hold
  // is refused before any frame is made.
  for (int bit = 0; bit < 16; ++bit) {
    std::vector<uint8_t> flipped = snq;
    flipped[9 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expect_clean(flipped, "frame count bit flip");
  }
  for (int bit = 0; bit < 8; ++bit) {
    std::vector<uint8_t> flipped = snq;
    flipped[7] ^= static_cast<uint8_t>(1u << bit);
    const SondrelResult r = sondrel_convert_bytes(flipped, "count");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "not a proper SNQ file");
    EXPECT_FALSE(r.output_exists);
  }
  for (size_t size : {12, 100, 5000}) {
    std::vector<uint8_t> garbage = {'K', 'W', 10};
    while (garbage.size() < size) garbage.push_back(static_cast<uint8_t>(random()));
    expect_clean(garbage, "garbage");
  }
}

}  // namespace
}  // namespace orrisk
