// Frame layer: exact rebuilding of the sample files, the refused files, an
// independent reader's view of the frames, and the search, raw-frame and
// tail rules on small synthetic streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "mp3/mp3_frame_read.h"
#include "mp3/mp3_frame_write.h"
#include "mp3/mp3_huffman_read.h"
#include "mp3/mp3_tables.h"
#include "mp3/tests/mp3_test_util.h"

namespace orrisk {
namespace {

// A path without a slash comes back whole: find_last_of gives npos, and npos + 1 wraps to 0.
std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Bitrate index 9 is 128 kbit/s, which at 44.1 kHz gives frames of 144 * 128000 / 44100 = 417
// bytes. The offsets and lengths in the tests below are worked out from that 417.
std::vector<Mp3Frame> silent_frames(int count, int bitrate_index = 9) {
  return std::vector<Mp3Frame>(static_cast<size_t>(count), silent_frame(bitrate_index));
}

// Builds an ID3v2.3 tag of `total` bytes, its 10-byte header included, with a zeroed body. The
// size field counts the body alone, seven bits to a byte: for 200000 the body is 199990, stored as
// 0, 12, 26, 54. `total` must be at least 10, or the header does not fit the vector.
std::vector<uint8_t> id3v2_tag(int32_t total) {
  std::vector<uint8_t> tag(static_cast<size_t>(total), 0);
  int32_t body = total - 10;
  const uint8_t head[10] = {'I', 'D', '3', 3, 0, 0, static_cast<uint8_t>((body >> 21) & 0x7F),
                            static_cast<uint8_t>((body >> 14) & 0x7F), static_cast<uint8_t>((body >> 7) & 0x7F),
                            static_cast<uint8_t>(body & 0x7F)};
  std::copy(head, head + 10, tag.begin());
  return tag;
}

// The default filler 0x20 can never pass for the 0xFF that starts a frame's sync word, so junk
// adds no false frame starts.
std::vector<uint8_t> junk(size_t n, uint8_t value = 0x20) { return std::vector<uint8_t>(n, value); }

// Keeps the result of one parse together with its messages, so that a test can look at the state
// after a refusal as well as after a success.
struct Parsed {
  bool ok;
  ConversionState state;
  Mp3File file;
};

// Every call starts from a fresh state and file, so no message or error level carries over from an
// earlier parse in the same test.
Parsed parse(const std::vector<uint8_t>& bytes) {
  Parsed p;
  p.ok = parse_bytes(bytes, p.file, p.state);
  return p;
}

TEST(Mp3FrameLayer, CorpusFilesRebuildByteForByte) {
  std::vector<std::string> files = sample_mp3_files(false);
  // Without this an absent sample directory would let the loop run zero times and the test pass.
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(base_name(path));
    std::vector<uint8_t> original = load_file(path);
    Parsed p = parse(original);
    ASSERT_TRUE(p.ok) << p.state.message;
    EXPECT_EQ(p.state.error_level, kLevelNone) << p.state.message;
    int64_t frames_bytes = 0;
    for (const Mp3Frame& f : p.file.frames) frames_bytes += f.frame_length;
    // Lead, frames and tail must add up to the input, which shows that the parser neither dropped
    // a byte nor counted one twice, even before anything is rebuilt.
    EXPECT_EQ(static_cast<int64_t>(p.file.lead.size() + p.file.tail.size()) + frames_bytes,
              static_cast<int64_t>(original.size()));
    ConversionState state;
    // The rebuilding gets its own state, apart from the one that holds the parser's messages.
    std::vector<uint8_t> rebuilt = write_bytes(p.file, state);
    EXPECT_TRUE(rebuilt == original);
    EXPECT_EQ(p.file.input_size, static_cast<int32_t>(original.size()));
  }
}

TEST(Mp3FrameLayer, CorpusFilesOfKnownShape) {
  // Lead and frame counts that the file descriptions pin down, for the
  // files at hand: testdata/ holds the first, the wider corpus all.
  struct Case {
    const char* name;
    size_t lead;
    size_t frames;
    size_t tail;
    int32_t raw;
  };
  const Case cases[] = {
      {"lame-cbr128-crc.mp3", 0, 577, 0, 0},
      {"lame-cbr32-mono-speech.mp3", 0, 1607, 0, 0},
      {"real-upipang-cbr128-joint.mp3", 0, 3178, 0, 0},
      {"lame-vbr-v5-id3v1.mp3", 0, 577, 128, 0},
      // The stereo-mode header frame in front of the joint-stereo stream
      // fails the five-frame match and so joins the lead.
      {"real-hierbinich-vbr-joint-cut40s.mp3", 880, 1533, 0, 0},
  };
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = load_sample(std::string("mp3/") + c.name);
    // A sample that is not at hand is skipped; the count of checked files below makes sure that at
    // least one was there.
    if (bytes.empty()) continue;
    ++checked;
    Parsed p = parse(bytes);
    ASSERT_TRUE(p.ok) << p.state.message;
    EXPECT_EQ(p.file.lead.size(), c.lead);
    EXPECT_EQ(p.file.frames.size(), c.frames);
    EXPECT_EQ(p.file.tail.size(), c.tail);
    EXPECT_EQ(p.file.raw_frame_count, c.raw);
  }
  EXPECT_GT(checked, 0);
  Parsed midstream = parse(load_sample("mp3/real-hierbinich-midstream-reservoir-60frames.mp3"));
  ASSERT_TRUE(midstream.ok);
  // The first frame points 248 bytes back into frames that the cut removed, so its main data is
  // incomplete and it has to be kept raw.
  EXPECT_EQ(midstream.file.frames[0].main_data_begin, 248);
  EXPECT_GE(midstream.file.raw_frame_count, 1);
}

TEST(Mp3FrameLayer, RefusedCorpusFiles) {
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
  const std::vector<std::string> files = sample_mp3_files(true);
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(base_name(path));
    // The search runs from the files to the table: a refused sample without an entry fails the
    // test, while an entry without its file goes unnoticed.
    const Case* c = std::find_if(std::begin(cases), std::end(cases),
                                 [&](const Case& k) { return base_name(path) == k.name; });
    ASSERT_NE(c, std::end(cases)) << "a refused file without its expected message";
    Parsed p = parse(load_file(path));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.state.error_level, kLevelError);
    EXPECT_EQ(p.state.message, c->message);
  }
}

#ifdef ORRISK_FFPROBE
// Frame positions and sizes as an independent demuxer sees them. It hides
// an encoder's Xing/Info header frame, so its packets may start one frame
// later than ours; every packet it reports must be one of our frames, in
// order, with nothing skipped after its first.
TEST(Mp3FrameLayer, FramesAgreeWithIndependentReader) {
  for (const std::string& path : sample_mp3_files(false)) {
    SCOPED_TRACE(base_name(path));
    Parsed p = parse(load_file(path));
    ASSERT_TRUE(p.ok);
    std::string command = std::string(ORRISK_FFPROBE) + " -v error -select_streams a:0 -show_entries packet=pos,size -of csv=p=0 '" + path + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::pair<int64_t, int64_t>> packets;  // (pos, size)
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      long long size = 0, pos = 0;
      // The size is scanned first because ffprobe prints a packet's fields in its own fixed order,
      // size before pos, whatever order -show_entries names them in.
      if (std::sscanf(line, "%lld,%lld", &size, &pos) == 2) packets.emplace_back(pos, size);
    }
    pclose(pipe);
    ASSERT_FALSE(packets.empty());
    std::vector<std::pair<int64_t, int64_t>> ours;
    // Frames lie back to back after the lead, so a running sum of their lengths gives each one's
    // file position.
    int64_t offset = static_cast<int64_t>(p.file.lead.size());
    for (const Mp3Frame& f : p.file.frames) {
      ours.emplace_back(offset, f.frame_length);
      offset += f.frame_length;
    }
    size_t first = 0;
    while (first < ours.size() && ours[first].first != packets[0].first) ++first;
    // One frame of ours may precede the first packet, the hidden header frame. If no frame starts
    // at that packet's position, the loop above runs to the end of the list and this check fails
    // as well.
    ASSERT_LE(first, 1u) << "first packet at " << packets[0].first << ", audio start " << p.file.lead.size();
    // Equal counts from here on mean that neither reader has an extra frame at the end; the loop
    // then compares position and size pair by pair.
    ASSERT_EQ(ours.size() - first, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      ASSERT_EQ(ours[first + i], packets[i]) << "packet " << i;
    }
  }
}
#endif  // ORRISK_FFPROBE

TEST(Mp3FrameLayer, FiveChainedFramesAreNeeded) {
  Parsed four = parse(build_stream(silent_frames(4)));
  EXPECT_FALSE(four.ok);
  EXPECT_EQ(four.state.message, "no mpeg audio data recognized");
  Parsed five = parse(build_stream(silent_frames(5)));
  EXPECT_TRUE(five.ok) << five.state.message;
  EXPECT_EQ(five.file.frames.size(), 5u);
  // Three bytes are less than one 4-byte frame header, though they begin like a valid one.
  Parsed tiny = parse({0xFF, 0xFB, 0x90});
  EXPECT_EQ(tiny.state.message, "no mpeg audio data recognized");
  // An empty input has a message of its own, unlike one that merely holds no audio.
  Parsed empty = parse({});
  EXPECT_EQ(empty.state.message, "out of memory error");
}

TEST(Mp3FrameLayer, OtherVersionsAndFreeFormatAreRefused) {
  // Chained MPEG-2 Layer III frames of 80 kbit/s at 22.05 kHz (261 bytes).
  std::vector<uint8_t> lsf(261 * 8, 0);
  for (size_t p = 0; p < lsf.size(); p += 261) {
    // FF F3 is the sync word with the MPEG-2 and Layer III bits and no CRC; in 90 the high four
    // bits are bitrate index 9, which means 80 kbit/s in this version. 72 * 80000 / 22050 gives
    // the 261 bytes between headers.
    lsf[p] = 0xFF;
    lsf[p + 1] = 0xF3;
    lsf[p + 2] = 0x90;
    lsf[p + 3] = 0x40;
  }
  Parsed refused = parse(lsf);
  EXPECT_EQ(refused.state.message, "file is MPEG-2 LAYER III, not supported");
  std::vector<uint8_t> free_format = build_stream(silent_frames(8));
  // Clearing the high four bits of each header's third byte sets bitrate index 0, free format,
  // whose header does not tell the frame's length. The step of 417 hits every header of the
  // unpadded stream.
  for (size_t p = 0; p < free_format.size(); p += 417) free_format[p + 2] &= 0x0F;
  EXPECT_EQ(parse(free_format).state.message, "no mpeg audio data recognized");
}

TEST(Mp3FrameLayer, LeadingTagsMoveTheSearch) {
  // The tag is far longer than the 64 KiB that the search covers, so the frames are found only if
  // the search starts behind the tag.
  std::vector<uint8_t> tag = id3v2_tag(200000);
  Parsed tagged = parse(build_stream(silent_frames(6), tag));
  ASSERT_TRUE(tagged.ok) << tagged.state.message;
  EXPECT_EQ(tagged.file.lead.size(), 200000u);
  // Without a tag the search gives up after 64 KiB of junk.
  Parsed junked = parse(build_stream(silent_frames(6), junk(70000)));
  EXPECT_EQ(junked.state.message, "no mpeg audio data recognized");
  Parsed near = parse(build_stream(silent_frames(6), junk(60000)));
  EXPECT_TRUE(near.ok);
  EXPECT_EQ(near.file.lead.size(), 60000u);
  // All five frames of the match must lie in the first MiB read.
  Parsed inside = parse(build_stream(silent_frames(6), id3v2_tag(1046000)));
  // The fifth frame ends at 1046000 + 5 * 417 = 1048085, within the 1048576 bytes of the first
  // MiB.
  EXPECT_TRUE(inside.ok) << inside.state.message;
  // A tag 1000 bytes longer moves that end to 1049085, past the MiB, and the match fails although
  // the frames themselves are sound.
  Parsed beyond = parse(build_stream(silent_frames(6), id3v2_tag(1047000)));
  EXPECT_EQ(beyond.state.message, "no mpeg audio data recognized");
  // An unsynchronised tag grows by one byte for every FF 00 pair in it.
  std::vector<uint8_t> unsync = id3v2_tag(100);
  // Byte 5 holds the tag's flags, and 0x80 is the unsynchronisation bit.
  unsync[5] = 0x80;
  unsync[20] = 0xFF;
  unsync[21] = 0x00;
  // The size field still says 90 bytes of body. The added byte belongs to the tag only because the
  // one FF 00 pair is counted, hence the lead of 101 bytes.
  unsync.push_back(0);
  Parsed grown = parse(build_stream(silent_frames(6), unsync));
  ASSERT_TRUE(grown.ok);
  EXPECT_EQ(grown.file.lead.size(), 101u);
}

// A tail without a known tag may have up to 65536 bytes; one that starts with a recognised tag may
// be longer. Each accepted tail must come back unchanged and be written out again in its place.
TEST(Mp3FrameLayer, TailRules) {
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;
    bool accepted;
  };
  std::vector<uint8_t> ape = junk(100000);
  std::copy_n("APETAGEX", 8, ape.begin());
  std::vector<uint8_t> id3 = id3v2_tag(70000);
  std::vector<uint8_t> lyrics = junk(70000);
  std::copy_n("LYRICSBEGIN", 11, lyrics.begin());
  // This follows the layout of a Lyrics3 block in front of an ID3v1 tag: the last 128 bytes are
  // the tag, starting with TAG, and the 9 bytes before it are the end mark, of which only the
  // first six are filled in here.
  std::copy_n("LYRICS", 6, lyrics.end() - 137);
  std::copy_n("TAG", 3, lyrics.end() - 128);
  const Case cases[] = {
      {"no tail", {}, true},
      {"65536 bytes of junk", junk(65536), true},
      {"65537 bytes of junk", junk(65537), false},
      {"large APE tag", ape, true},
      {"large ID3v2 tag", id3, true},
      {"large Lyrics3 block", lyrics, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = build_stream(silent_frames(6), {}, c.tail);
    Parsed p = parse(bytes);
    EXPECT_EQ(p.ok, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(p.file.tail, c.tail);
      ConversionState state;
      EXPECT_TRUE(write_bytes(p.file, state) == bytes);
    } else {
      // Six frames were read, so the first tail byte lies at 6 * 417 = 2502, which is 0x9C6.
      EXPECT_EQ(p.state.message, "synching failure (frame #6 at 0x9C6)");
    }
  }
}

TEST(Mp3FrameLayer, FrameListEndings) {
  // A file cut inside a frame keeps the partial frame in its tail, however long.
  std::vector<uint8_t> whole = build_stream(silent_frames(8, 14));  // 1044-byte frames
  // Cutting 500 bytes leaves 1044 - 500 = 544 bytes of the eighth frame, the tail expected below.
  std::vector<uint8_t> cut(whole.begin(), whole.end() - 500);
  Parsed truncated = parse(cut);
  ASSERT_TRUE(truncated.ok);
  EXPECT_EQ(truncated.file.frames.size(), 7u);
  EXPECT_EQ(truncated.file.tail.size(), 544u);

  // A change of sample rate ends the list; the rest is tail.
  std::vector<Mp3Frame> frames = silent_frames(6);
  // Sample rate index 1 is 48 kHz, where 128 kbit/s makes frames of 144 * 128000 / 48000 = 384
  // bytes. Both frames are valid, yet they differ from the stream's fixed rate and so end up in
  // the tail.
  frames.push_back(silent_frame(9, 1));
  frames.push_back(silent_frame(9, 1));
  Parsed changed = parse(build_stream(frames));
  ASSERT_TRUE(changed.ok) << changed.state.message;
  EXPECT_EQ(changed.file.frames.size(), 6u);
  EXPECT_EQ(changed.file.tail.size(), 2u * 384);

  // Junk between frames ends the list too.
  std::vector<uint8_t> a = build_stream(silent_frames(6));
  std::vector<uint8_t> b = build_stream(silent_frames(6));
  // Three zero bytes are enough: the six good frames after them are not picked up again.
  a.insert(a.end(), 3, 0x00);
  a.insert(a.end(), b.begin(), b.end());
  Parsed gap = parse(a);
  ASSERT_TRUE(gap.ok);
  EXPECT_EQ(gap.file.frames.size(), 6u);

  // Fewer than five clean frames.
  std::vector<Mp3Frame> raw_heavy = silent_frames(6);
  // Frame 1 starts its main data in its own payload, so it can hold back at most 417 - 36 = 381
  // bytes, fewer than the 400 asked for. With six frames in all, two raw ones already leave fewer
  // than five clean.
  raw_heavy[2].main_data_begin = 400;  // more than the frames before it hold back
  Parsed corrupted = parse(build_stream(raw_heavy));
  EXPECT_EQ(corrupted.state.message, "corrupted file, compression not possible");
}

// Raw frames always form one run from the start of the stream, so a single count describes them: a
// fault in a later frame draws in the frames before it. Each case below puts one fault into a
// silent stream and checks how far that run reaches.
TEST(Mp3FrameLayer, RawFrames) {
  // main_data_begin pointing before the first frame's payload.
  std::vector<Mp3Frame> frames = silent_frames(8);
  frames[0].main_data_begin = 100;
  Parsed first = parse(build_stream(frames));
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.file.raw_frame_count, 1);
  // The offset is counted from the start of the first frame's payload, so a negative value means
  // bytes that the file does not hold.
  EXPECT_EQ(first.file.frames[0].main_data_offset, -100);

  // A frame whose predecessor holds back fewer bytes than it needs.
  frames = silent_frames(8);
  frames[1].main_data_begin = 10;
  // The length is in bits: 376 of the 381 payload bytes are used, which leaves 5 where frame 1
  // asks for 10. Only frame 0 is expected to turn raw, not the frame that asked.
  frames[0].granules[0][0].part2_3_length = 8 * (417 - 36 - 5);  // leaves 5 bytes behind
  Parsed short_reserve = parse(build_stream(frames));
  ASSERT_TRUE(short_reserve.ok);
  EXPECT_EQ(short_reserve.file.raw_frame_count, 1);

  // A frame that needs more main data than its own payload and reservoir.
  frames = silent_frames(8);
  // With main_data_begin 0 the frame can use only its own 381 payload bytes, so 400 cannot fit.
  // Here the frame at fault is raw itself, together with the two before it.
  frames[2].granules[0][0].part2_3_length = 8 * 400;
  Parsed overfull = parse(build_stream(frames));
  ASSERT_TRUE(overfull.ok);
  EXPECT_EQ(overfull.file.raw_frame_count, 3);

  // Suspect side information: no bits but big values.
  frames = silent_frames(10);
  // Ten pairs of big values are claimed while part2_3_length stays 0, so there are no bits to hold
  // them.
  frames[3].granules[1][1].big_values = 10;
  Parsed suspect = parse(build_stream(frames));
  ASSERT_TRUE(suspect.ok);
  EXPECT_EQ(suspect.file.raw_frame_count, 4);
  // A silent frame uses no main data, so its whole payload after the 4 header and 32 side
  // information bytes counts as ancillary.
  EXPECT_EQ(suspect.file.frames[2].ancillary_bytes, 417 - 36);
}

TEST(Mp3FrameLayer, CrcChecked) {
  std::vector<Mp3Frame> frames(6, silent_frame(9, 0, 1, true));
  std::vector<uint8_t> bytes = build_stream(frames);
  Parsed good = parse(bytes);
  ASSERT_TRUE(good.ok);
  EXPECT_EQ(good.state.error_level, kLevelNone);
  // 4 header bytes, 2 CRC bytes and 32 bytes of stereo side information.
  EXPECT_EQ(good.file.frames[0].header_side_length, 38);
  // Side information starts at byte 6 of a frame with a CRC, so byte 11 holds its bits 40 to 47.
  // The first granule's global_gain starts at bit 41, and 0x40 flips its top bit. The frame stays
  // well formed; only its checksum no longer matches.
  bytes[417 * 3 + 11] ^= 0x40;  // a global_gain bit of frame 3
  Parsed bad = parse(bytes);
  // A mismatch is a warning, so the parse itself still succeeds and the caller has to look at
  // error_level as well.
  EXPECT_TRUE(bad.ok);
  EXPECT_EQ(bad.state.error_level, kLevelWarning);
  EXPECT_EQ(bad.state.message, "crc checksum mismatch");
  uint8_t head[40];
  Mp3Frame f = silent_frame(9, 0, 1, true);
  write_frame_head(f, head);
  // The CRC is stored high byte first behind the 4-byte header. It covers header bytes 2 and 3 and
  // the 32 bytes of side information, but not itself.
  EXPECT_EQ((head[4] << 8 | head[5]), mp3_crc16(head, head + 6, 32));
  // Editing side information keeps the CRCs right.
  std::vector<uint8_t> corpus = load_sample("mp3/lame-cbr128-crc.mp3");
  std::vector<uint8_t> edited = edit_frames(corpus, [](Mp3File& file) { file.frames[9].granules[1][1].global_gain ^= 1; });
  ASSERT_EQ(edited.size(), corpus.size());
  EXPECT_FALSE(edited == corpus);
  Parsed reparsed = parse(edited);
  ASSERT_TRUE(reparsed.ok);
  EXPECT_EQ(reparsed.state.error_level, kLevelNone);
  // Flipping the same bit again must give the untouched file's value, which shows that the edit
  // reached exactly this field.
  EXPECT_EQ(reparsed.file.frames[9].granules[1][1].global_gain ^ 1,
            parse(corpus).file.frames[9].granules[1][1].global_gain);
}

TEST(Mp3FrameLayer, RegionCountsOutOfBounds) {
  std::vector<Mp3Frame> frames = silent_frames(6);
  // Region 2 would start at band boundary 15 + 6 + 2 = 23, but the table of long-block boundaries
  // ends at index 22.
  frames[2].granules[1][0].region0_count = 15;
  frames[2].granules[1][0].region1_count = 6;
  Parsed p = parse(build_stream(frames, junk(16)));
  EXPECT_FALSE(p.ok);
  // The 16 bytes of junk count in the offset: 16 + 2 * 417 = 850, which is 0x352.
  EXPECT_EQ(p.state.message, "region size out of bounds (frame #2 at 0x352)");
}

// One granule is reused throughout, so each step depends on the fields set before it. Region 1
// starts at boundary L[region0_count + 1] and region 2 at L[region0_count + region1_count + 2],
// both limited to the end of the big values, which is twice their count of pairs.
TEST(Mp3FrameLayer, RegionBoundaries) {
  Mp3Granule g;
  g.big_values = 100;
  g.region0_count = 7;
  g.region1_count = 5;
  ASSERT_TRUE(compute_regions(g, 0));
  EXPECT_EQ(g.region1_start, 36);   // L[8] at 44.1 kHz
  EXPECT_EQ(g.region2_start, 110);  // L[14]
  EXPECT_EQ(g.big_values_end, 200);
  ASSERT_TRUE(compute_regions(g, 2));
  EXPECT_EQ(g.region2_start, 126);  // L[14] at 32 kHz
  g.big_values = 40;
  ASSERT_TRUE(compute_regions(g, 0));
  EXPECT_EQ(g.region1_start, 36);
  EXPECT_EQ(g.region2_start, 80);
  g.big_values = 10;
  ASSERT_TRUE(compute_regions(g, 0));
  // With only 20 lines of big values even the first boundary, 36, lies beyond the end, and both
  // starts are held at 20.
  EXPECT_EQ(g.region1_start, 20);
  EXPECT_EQ(g.region2_start, 20);
  g.region1_count = 7;
  // 14 + 7 + 2 = 23 again lies past the last boundary. The call has to refuse this even though the
  // 20 lines of big values would have limited the start anyway.
  g.region0_count = 14;
  EXPECT_FALSE(compute_regions(g, 0));
  g.window_switching_flag = 1;
  g.block_type = 2;
  // Raised again so that the limit at the end of the big values, now 200, does not hide the 36.
  g.big_values = 100;
  for (int rate = 0; rate < 3; ++rate) {
    ASSERT_TRUE(compute_regions(g, rate));
    EXPECT_EQ(g.region1_start, 36);
    EXPECT_EQ(g.region2_start, 200);
  }
}

TEST(Mp3FrameLayer, AnalysisAndChecks) {
  std::vector<Mp3Frame> frames = silent_frames(8);
  frames[0].private_bit = 1;  // differs only in frame 0: frame 0 goes raw
  // Only one channel of the granule has the flag set. That alone counts as channels that differ
  // and as window switching in use, although the block type is 0 everywhere.
  frames[5].granules[1][0].window_switching_flag = 1;  // block type 0 in both channels
  Parsed p = parse(build_stream(frames));
  ASSERT_TRUE(p.ok);
  analyse_stream(p.file);
  const StreamProperties& s = p.file.properties;
  // The stream's value comes from the frames after the first; the odd frame 0 is kept raw, so its
  // differing bit does not make the stream inconsistent.
  EXPECT_EQ(s.private_bit, 0);
  EXPECT_EQ(p.file.raw_frame_count, 1);
  EXPECT_EQ(s.channels_differ, 1);
  EXPECT_EQ(s.window_switching_used, 1);
  EXPECT_EQ(s.frame_count, 8);
  EXPECT_EQ(s.channel_count, 2);
  EXPECT_EQ(s.bitrate_index, 9);
  // No frame reaches back with main_data_begin, so the reservoir counts as unused.
  EXPECT_EQ(s.reservoir_used, 0);
  ConversionState state;
  EXPECT_TRUE(check_stream(p.file, state));
  EXPECT_EQ(state.error_level, kLevelNone);

  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(std::vector<Mp3Frame>&);
    int level;
    const char* message;
  };
  const Case cases[] = {
      {[](std::vector<Mp3Frame>& f) { f[3].emphasis = 1; }, kLevelError, "inconsistent use of emphasis, not supported"},
      {[](std::vector<Mp3Frame>& f) { f[3].intensity = 1; }, kLevelError,
       "inconsistent use of int stereo, not supported"},
      {[](std::vector<Mp3Frame>& f) {
         // The side information has room for mixed_block_flag only when window switching is on, so
         // without this line the second flag would be lost in writing the stream.
         f[3].granules[0][1].window_switching_flag = 1;
         f[3].granules[0][1].mixed_block_flag = 1;
       },
       kLevelError, "mixed blocks used, not supported"},
      {[](std::vector<Mp3Frame>& f) { f[3].private_bit = 1; }, kLevelWarning, "inconsistent private bit"},
      // The first warning stands.
      {[](std::vector<Mp3Frame>& f) {
         f[3].copyright = 1;
         f[4].original = 1;
       },
       kLevelWarning, "inconsistent copyright bit"},
      {[](std::vector<Mp3Frame>& f) { f[6].side_private_bits = 2; }, kLevelWarning, "non-zero padbits found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<Mp3Frame> edited = silent_frames(8);
    c.edit(edited);
    Parsed q = parse(build_stream(edited));
    ASSERT_TRUE(q.ok);
    analyse_stream(q.file);
    ConversionState check;
    // check_stream returns false only for an error. After a warning it returns true, and a caller
    // that wants a consistent stream must look at error_level too.
    EXPECT_EQ(check_stream(q.file, check), c.level != kLevelError);
    EXPECT_EQ(check.error_level, c.level);
    EXPECT_EQ(check.message, c.message);
  }
  // A CRC present in some frames only.
  std::vector<Mp3Frame> mixed = silent_frames(6);
  // The parser accepts CRC and non-CRC frames in one stream; it is check_stream that refuses the
  // mixture.
  mixed.push_back(silent_frame(9, 0, 1, true));
  mixed.push_back(silent_frame(9, 0, 1, true));
  Parsed q = parse(build_stream(mixed));
  ASSERT_TRUE(q.ok);
  analyse_stream(q.file);
  ConversionState check;
  EXPECT_FALSE(check_stream(q.file, check));
  EXPECT_EQ(check.message, "inconsistent use of checksums, not supported");
  // Resetting must drop the frames and put the properties back to their unset marker, so that
  // nothing of one stream is taken for a property of the next.
  reset_state(q.file);
  EXPECT_TRUE(q.file.frames.empty());
  EXPECT_EQ(q.file.properties.protection, kPropertyUnset);
}

// Damaged files must fail or parse cleanly, never crash or read outside the
// buffer (run under the sanitizers); what parses must also survive the
// Huffman layer.
TEST(Mp3FrameLayer, DamagedFilesAreHandledSafely) {
  // The fixed seed makes every run damage the same bytes, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    // The low eight bits are dropped because the low bits of a generator modulo 2^32 repeat after
    // very short periods.
    return seed >> 8;
  };
  for (const char* name : {"real-debian-vbr-mono-id3v24.mp3", "lame-cbr128-crc.mp3", "real-shakedice-vbr-ape-id3v1.mp3"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> original = load_sample(std::string("mp3/") + name);
    ASSERT_FALSE(original.empty());
    // Rounds 0 to 14 cut the file short, 15 to 39 flip single bits, and 40 to 49 replace the
    // content with random bytes.
    for (int round = 0; round < 50; ++round) {
      std::vector<uint8_t> bytes = original;
      if (round < 15) {
        // The new length runs from 0 to one less than the original, so an empty file is among the
        // possible cases.
        bytes.resize(next() % bytes.size());
      } else if (round < 40) {
        // The number of flips grows with the round, from 16 up to 40. Two of them may hit the same
        // bit and cancel out.
        for (int k = 0; k < 1 + round; ++k) bytes[next() % bytes.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
      } else {
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(next());
        // Odd rounds get the first 8000 original bytes back, so that the parser can find real
        // frames before it runs into the noise. The samples named above must be at least that
        // long.
        if (round % 2) std::copy(original.begin(), original.begin() + 8000, bytes.begin());
      }
      Parsed p = parse(bytes);
      if (!p.ok) {
        // A refusal must always give its reason.
        EXPECT_FALSE(p.state.message.empty());
        continue;
      }
      HuffmanRoundTrip trip = huffman_round_trip(p.file);
      // Damaged main data may fail to decode, and that is accepted. Where the decoding claims
      // success, though, it must not have used more bits than its data holds.
      if (trip.ok) {
        EXPECT_FALSE(trip.overconsumed);
      }
      // Frames are rebuilt with correct CRCs, so only files without a CRC
      // warning come back unchanged.
      ConversionState state;
      std::vector<uint8_t> rebuilt = write_bytes(p.file, state);
      if (p.state.error_level == kLevelNone) {
        EXPECT_TRUE(rebuilt == bytes);
      }
    }
  }
}

}  // namespace
}  // namespace orrisk
