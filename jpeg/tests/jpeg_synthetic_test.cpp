// Small JPEGs written symbol by symbol for the codings real files rarely
// hold: each is either rebuilt exactly or refused with its message.
#include <gtest/gtest.h>

#include <algorithm>

#include "jpeg/jpeg_parse.h"
#include "jpeg/tests/jpeg_test_util.h"

namespace orrisk {
namespace {

using jpeg_test::append;
using jpeg_test::ScanWriter;
using Bytes = std::vector<uint8_t>;

// DC table: categories 0 to 3, two bits each.
const Bytes kDcCounts = {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kDcSymbols = {0, 1, 2, 3};
// AC table: EOB, sizes 1-3, ZRL, a size-0 code with run 1 and the EOB runs
// up to EOB14 (largest run 32767), four bits each.
const Bytes kAcCounts = {0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kAcSymbols = {0x00, 0x01, 0x02, 0x03, 0xF0, 0x11, 0x10, 0x20, 0x30, 0xC0, 0xD0, 0xE0, 0x21, 0x31, 0x41};

struct Fixture {
  int width = 8;
  int height = 8;
  int frame_marker = 0xC0;
  int restart = 0;
  Bytes extra;  // segments placed before the tables
};

Bytes header(const Fixture& f) {
  Bytes out = {0xFF, 0xD8};
  append(&out, f.extra);
  append(&out, jpeg_test::dqt_flat(0, 2));
  append(&out, jpeg_test::sof(f.frame_marker, f.width, f.height, {{1, 1, 1, 0}}));
  append(&out, jpeg_test::dht(0, 0, kDcCounts, kDcSymbols));
  append(&out, jpeg_test::dht(1, 0, kAcCounts, kAcSymbols));
  if (f.restart > 0) append(&out, jpeg_test::dri(f.restart));
  return out;
}

void add_scan(Bytes* out, int ss, int se, int ah, int al, const Bytes& data) {
  append(out, jpeg_test::sos({{1, 0, 0}}, ss, se, ah, al));
  append(out, data);
}

Bytes finish(Bytes out) {
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

void dc(ScanWriter* w, int category, uint32_t bits) {
  w->code(kDcCounts, kDcSymbols, category);
  w->bits(bits, category);
}
// Value bits for run/size symbols, run-length bits for EOB runs.
void ac(ScanWriter* w, int symbol, uint32_t bits = 0) {
  w->code(kAcCounts, kAcSymbols, symbol);
  w->bits(bits, (symbol & 15) != 0 ? symbol & 15 : (symbol == 0xF0 ? 0 : symbol >> 4));
}

// Sequential gray image whose blocks each hold DC category 1 then `tail`.
Bytes sequential(int blocks, int restart, const std::vector<int>& pads, const std::vector<int>& tail = {0x00}) {
  Fixture f;
  f.width = 8 * blocks;
  f.restart = restart;
  Bytes out = header(f);
  append(&out, jpeg_test::sos({{1, 0, 0}}, 0, 63, 0, 0));
  ScanWriter w;
  int interval = 0;
  for (int b = 0; b < blocks; ++b) {
    dc(&w, 1, 1);
    for (int s : tail) ac(&w, s, s & 15 ? 1 : 0);
    bool interval_end = restart > 0 && (b + 1) % restart == 0 && b + 1 < blocks;
    if (interval_end || b + 1 == blocks) {
      Bytes data = w.finish(pads[static_cast<size_t>(interval) % pads.size()]);
      append(&out, data);
      w = ScanWriter();
      if (interval_end) {
        out.push_back(0xFF);
        out.push_back(static_cast<uint8_t>(0xD0 + interval % 8));
      }
      ++interval;
    }
  }
  return finish(out);
}

void expect_exact(const Bytes& jpeg) {
  jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(jpeg);
  ASSERT_TRUE(decoded.ok) << decoded.message;
  Bytes rebuilt;
  std::string message;
  ASSERT_TRUE(jpeg_test::rebuild(*decoded.state, &rebuilt, &message)) << message;
  EXPECT_TRUE(rebuilt == jpeg);
}

void expect_refused(const Bytes& jpeg, const std::string& message) {
  jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(jpeg);
  EXPECT_FALSE(decoded.ok);
  EXPECT_EQ(decoded.message, message);
}

const char kInefficient[] = "reconstruction of inefficient coding not supported";

TEST(JpegSynthetic, PadBits) {
  // Pad bits 0 used throughout come back as 0.
  Bytes zeros = sequential(3, 1, {0});
  expect_exact(zeros);
  EXPECT_EQ(jpeg_test::split_and_decode(zeros).state->pad_bit, 0);
  expect_exact(sequential(3, 1, {1}));
  // 0 in one interval, 1 in the next.
  expect_refused(sequential(3, 1, {0, 1}), "inconsistent use of padbits");
  // Every pad bit counts, not only the first: DC 00, EOB 0000, pad 1 0.
  Fixture f;
  Bytes mixed = header(f);
  ScanWriter w;
  dc(&w, 0, 0);
  ac(&w, 0x00);
  w.bits(2, 2);
  add_scan(&mixed, 0, 63, 0, 0, w.finish(0));
  expect_refused(finish(mixed), "inconsistent use of padbits");
}

TEST(JpegSynthetic, SequentialBlockCodings) {
  expect_exact(sequential(2, 0, {1}, {0x00}));
  expect_exact(sequential(2, 0, {1}, {0x01, 0x02, 0x00}));
  // DC, ZRL, EOB would come back as DC, EOB.
  expect_refused(sequential(2, 0, {1}, {0xF0, 0x00}), kInefficient);
  expect_refused(sequential(2, 0, {1}, {0x01, 0xF0, 0x00}), kInefficient);
  // Four ZRLs fill the block up to position 64 without an EOB.
  std::vector<int> filled(15, 0x01);
  filled.insert(filled.end(), {0xF0, 0xF0, 0xF0});
  expect_refused(sequential(1, 0, {1}, filled), kInefficient);
  // A size-0 code other than EOB and ZRL ends the block but is rebuilt as EOB.
  expect_refused(sequential(2, 0, {1}, {0x01, 0x10}), kInefficient);
  // A run past position 63.
  expect_refused(sequential(1, 0, {1}, {0xF0, 0xF0, 0xF0, 0xF0, 0x01}), "decode error in scan0 / mcu0");
}

TEST(JpegSynthetic, DcCategoryAboveFifteenIsInvalid) {
  Fixture f;
  Bytes out = {0xFF, 0xD8};
  append(&out, jpeg_test::dqt_flat(0, 2));
  append(&out, jpeg_test::sof(0xC0, 8, 8, {{1, 1, 1, 0}}));
  const Bytes counts = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  append(&out, jpeg_test::dht(0, 0, counts, {0, 16}));
  append(&out, jpeg_test::dht(1, 0, kAcCounts, kAcSymbols));
  ScanWriter w;
  w.code(counts, {0, 16}, 16);
  w.bits(0xFFFF, 16);
  ac(&w, 0x00);
  add_scan(&out, 0, 63, 0, 0, w.finish(1));
  expect_refused(finish(out), "decode error in scan0 / mcu0");
}

TEST(JpegSynthetic, RestartIntervalOfTenWithTwentyFiveMcus) {
  Bytes jpeg = sequential(25, 10, {1});
  expect_exact(jpeg);
  jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(jpeg);
  Bytes rebuilt;
  std::string message;
  ASSERT_TRUE(jpeg_test::rebuild(*decoded.state, &rebuilt, &message));
  int markers = 0;
  for (size_t i = 0; i + 1 < rebuilt.size(); ++i) markers += rebuilt[i] == 0xFF && (rebuilt[i + 1] & 0xF8) == 0xD0;
  EXPECT_EQ(markers, 2);  // after MCUs 10 and 20, none at the scan end
}

TEST(JpegSynthetic, RstMarkersMustStandWhereIntervalsEnd) {
  // Two RST markers after the scan's last byte are counted and put back.
  Bytes two = sequential(2, 0, {1});
  Bytes body(two.begin(), two.end() - 2);
  for (uint8_t m : {0xD0, 0xD1}) {
    body.push_back(0xFF);
    body.push_back(m);
  }
  Bytes trailing = finish(body);
  expect_exact(trailing);
  jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(trailing);
  ASSERT_EQ(decoded.state->parts.trailing_rst.size(), 1u);
  EXPECT_EQ(decoded.state->parts.trailing_rst[0], 2);

  // A marker missing at an interval end, and one where no interval ends.
  Bytes missing = sequential(3, 1, {1});
  for (size_t i = 0; i + 1 < missing.size(); ++i) {
    if (missing[i] == 0xFF && missing[i + 1] == 0xD1) {
      missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(i),
                    missing.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  expect_refused(missing, "decode error in scan0 / mcu1");
  // A marker between data bytes of a scan without restart interval.
  Bytes stray = sequential(40, 0, {1});
  stray.insert(stray.end() - 10, {0xFF, 0xD0});
  expect_refused(stray, "decode error in scan0 / mcu39");
}

TEST(JpegSynthetic, HeaderSegments) {
  struct Case {
    const char* name;
    Bytes extra;
    const char* message;
  };
  const Bytes counts = {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes two_tables = jpeg_test::dht(0, 1, counts, {0, 1, 2, 3});
  {
    Bytes second = jpeg_test::dht(0, 2, counts, {0, 1, 2, 3});
    two_tables.insert(two_tables.end(), second.begin() + 4, second.end());
    two_tables[3] = static_cast<uint8_t>(two_tables.size() - 2);
  }
  Bytes long_dht = two_tables;
  long_dht.push_back(0);
  long_dht[3] = static_cast<uint8_t>(long_dht[3] + 1);
  Bytes short_dht = two_tables;
  short_dht.pop_back();
  short_dht[3] = static_cast<uint8_t>(short_dht[3] - 1);
  const Bytes overfull = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<Case> cases = {
      {"two tables back to back", two_tables, nullptr},
      {"empty DHT", jpeg_test::segment(0xC4, {}), nullptr},
      {"empty DQT", jpeg_test::segment(0xDB, {}), nullptr},
      {"DHT one byte too long", long_dht, "size mismatch in dht marker"},
      {"DHT one byte too short", short_dht, "size mismatch in dht marker"},
      {"three one-bit codes", jpeg_test::dht(0, 3, overfull, {0, 1, 2}), "size mismatch in dht marker"},
      {"DQT table 4", jpeg_test::segment(0xDB, Bytes(65, 4)), "size mismatch in dqt marker"},
      {"unknown marker", jpeg_test::segment(0xF7, {1, 2}), "unknown marker found: FF F7"},
      {"restart marker", jpeg_test::segment(0xD3, {}), "rst marker found out of place"},
      {"arithmetic frame", jpeg_test::sof(0xC9, 8, 8, {{1, 1, 1, 0}}),
       "sof9 marker found, image is coded arithm. sequential"},
      {"width 0", jpeg_test::sof(0xC0, 0, 480, {{1, 1, 1, 0}}), "resolution is 0x480, possible malformed JPEG"},
      {"no components", jpeg_test::sof(0xC0, 8, 8, {}), "header contains incomplete information"},
      {"five components",
       jpeg_test::sof(0xC0, 8, 8, {{1, 1, 1, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}, {4, 1, 1, 0}, {5, 1, 1, 0}}),
       "image has 5 components, max 4 are supported"},
      {"quantisation table 4", jpeg_test::sof(0xC0, 8, 8, {{1, 1, 1, 4}}), "header information is incomplete"},
      {"sampling 0", jpeg_test::sof(0xC0, 8, 8, {{1, 0, 1, 0}}), "header information is incomplete"},
      {"frame shorter than its components", jpeg_test::segment(0xC0, {8, 0, 8, 0, 8, 2, 1, 0x11, 0}),
       "size mismatch in marker segment FF C0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The later SOF of the fixture must not hide a frame case: put those last.
    Fixture f;
    Bytes jpeg;
    bool frame_case = c.extra.size() > 1 && (c.extra[1] & 0xF0) == 0xC0 && c.extra[1] != 0xC4;
    if (frame_case) {
      jpeg = {0xFF, 0xD8};
      append(&jpeg, jpeg_test::dqt_flat(0, 2));
      append(&jpeg, jpeg_test::dht(0, 0, kDcCounts, kDcSymbols));
      append(&jpeg, jpeg_test::dht(1, 0, kAcCounts, kAcSymbols));
      append(&jpeg, c.extra);
    } else {
      f.extra = c.extra;
      jpeg = header(f);
    }
    ScanWriter w;
    dc(&w, 0, 0);
    ac(&w, 0x00);
    add_scan(&jpeg, 0, 63, 0, 0, w.finish(1));
    jpeg = finish(jpeg);
    if (c.message == nullptr) {
      expect_exact(jpeg);
    } else {
      expect_refused(jpeg, c.message);
    }
  }
}

TEST(JpegSynthetic, ScanHeaders) {
  struct Case {
    Bytes sos;
    const char* message;
  };
  const std::vector<Case> cases = {
      {jpeg_test::sos({{2, 0, 0}}, 0, 63, 0, 0), "component id mismatch in start-of-scan"},
      {jpeg_test::sos({{1, 0, 0}, {1, 0, 0}}, 0, 63, 0, 0), "2 components in scan, only 1 are allowed"},
      {jpeg_test::sos({{1, 4, 0}}, 0, 63, 0, 0), "huffman table number mismatch"},
      {jpeg_test::sos({{1, 0, 0}}, 5, 2, 0, 0), "spectral selection parameter out of range"},
      {jpeg_test::sos({{1, 0, 0}}, 0, 63, 12, 0), "successive approximation parameter out of range"},
      {jpeg_test::sos({{1, 1, 0}}, 0, 63, 0, 0), "huffman table missing in scan0"},
      {jpeg_test::segment(0xDA, {1, 1, 0, 0, 63}), "size mismatch in marker segment FF DA"},
  };
  for (const Case& c : cases) {
    Bytes jpeg = header(Fixture());
    append(&jpeg, c.sos);
    jpeg.push_back(0);
    expect_refused(finish(jpeg), c.message);
  }
}

TEST(JpegSynthetic, TrailingDataAndTruncation) {
  Bytes jpeg = sequential(2, 0, {1});
  Bytes with_byte = jpeg;
  with_byte.push_back(0x00);
  expect_exact(with_byte);
  // Without EOI, even with every scan complete.
  expect_refused(Bytes(jpeg.begin(), jpeg.end() - 2), "unexpected end of data encountered");
  // A scan whose data stops early, and one with bytes left over.
  Bytes cut = sequential(40, 0, {1});
  cut.erase(cut.end() - 6, cut.end() - 2);
  expect_refused(cut, "coded image data truncated / too short");
  // A frame far larger than its data: refused as truncated (the decoder
  // stops at the end of the first block row past the data).
  Fixture huge;
  huge.width = 16000;
  huge.height = 16000;
  Bytes big = header(huge);
  ScanWriter w;
  dc(&w, 1, 1);
  ac(&w, 0x01, 1);
  add_scan(&big, 0, 63, 0, 0, w.finish(1));
  expect_refused(finish(big), "coded image data truncated / too short");
  Bytes surplus = jpeg;
  surplus.insert(surplus.end() - 2, {0x12, 0x34});
  expect_refused(surplus, "surplus data found after coded image data");
}

// Progressive gray fixtures: a DC scan with category 0 everywhere, then a
// first AC scan over 1..63 with the given blocks, coded by `write`.
Bytes progressive(int blocks_wide, int blocks_high, int restart, void (*write)(ScanWriter*)) {
  Fixture f;
  f.frame_marker = 0xC2;
  f.width = 8 * blocks_wide;
  f.height = 8 * blocks_high;
  Bytes out = header(f);
  ScanWriter w;
  for (int b = 0; b < blocks_wide * blocks_high; ++b) dc(&w, 0, 0);
  add_scan(&out, 0, 0, 0, 0, w.finish(1));
  if (restart > 0) append(&out, jpeg_test::dri(restart));
  ScanWriter a;
  write(&a);
  add_scan(&out, 1, 63, 0, 0, a.finish(1));
  return finish(out);
}

TEST(JpegSynthetic, ProgressiveEobRuns) {
  // Three empty blocks as one run of 3, or as runs of 1 and 2 (mergeable).
  expect_exact(progressive(3, 1, 0, [](ScanWriter* w) { ac(w, 0x10, 1); }));
  expect_refused(progressive(3, 1, 0,
                             [](ScanWriter* w) {
                               ac(w, 0x00);
                               ac(w, 0x10, 0);
                             }),
                 kInefficient);
  // A run that passes the restart interval, or the scan.
  expect_refused(progressive(3, 1, 2, [](ScanWriter* w) { ac(w, 0x10, 1); }), "decode error in scan1 / mcu0");
  expect_refused(progressive(3, 1, 0, [](ScanWriter* w) { ac(w, 0x20, 0); }), "decode error in scan1 / mcu0");
  // ZRL and then EOB in a band, and a ZRL whose zeros would pass Se.
  expect_refused(progressive(1, 1, 0,
                             [](ScanWriter* w) {
                               ac(w, 0x01, 1);
                               ac(w, 0xF0);
                               ac(w, 0x00);
                             }),
                 kInefficient);
  expect_refused(progressive(1, 1, 0,
                             [](ScanWriter* w) {
                               for (int i = 0; i < 3; ++i) ac(w, 0x01, 1);
                               for (int i = 0; i < 4; ++i) ac(w, 0xF0);
                             }),
                 "decode error in scan1 / mcu0");
}

TEST(JpegSynthetic, EobRunLongerThanTheLargestRun) {
  // 40,000 empty blocks: one run of 32767 and one of 7233.
  Bytes jpeg = progressive(200, 200, 0, [](ScanWriter* w) {
    ac(w, 0xE0, 32767 - 16384);
    ac(w, 0xC0, 7233 - 4096);
  });
  expect_exact(jpeg);
  // The same blocks as two runs of 20000 would have been one of 32767 first.
  expect_refused(progressive(200, 200, 0,
                             [](ScanWriter* w) {
                               ac(w, 0xE0, 20000 - 16384);
                               ac(w, 0xE0, 20000 - 16384);
                             }),
                 kInefficient);
}

TEST(JpegSynthetic, RefinementEobRunsCarryingEveryCorrectionBit) {
  // 40,000 blocks whose 63 AC entries all became non-zero in the first
  // scan: the refinement codes them as runs of 32767 and 7233 empty blocks,
  // each block adding 63 correction bits to its run, the most a run can
  // carry before its code is written.
  Fixture f;
  f.frame_marker = 0xC2;
  f.width = 8 * 200;
  f.height = 8 * 200;
  const int blocks = 200 * 200;
  Bytes out = header(f);
  ScanWriter d;
  for (int b = 0; b < blocks; ++b) dc(&d, 0, 0);
  add_scan(&out, 0, 0, 0, 0, d.finish(1));
  ScanWriter first;
  for (int b = 0; b < blocks; ++b) {
    for (int k = 1; k < 64; ++k) ac(&first, 0x01, (b + k) & 1);
  }
  add_scan(&out, 1, 63, 0, 1, first.finish(1));
  ScanWriter refine;
  uint32_t pattern = 12345;
  auto corrections = [&refine, &pattern](int run_blocks) {
    for (int i = 0; i < run_blocks * 63; ++i) {
      pattern = pattern * 1103515245u + 12345u;
      refine.bits(pattern >> 31, 1);
    }
  };
  ac(&refine, 0xE0, 32767 - 16384);
  corrections(32767);
  ac(&refine, 0xC0, 7233 - 4096);
  corrections(7233);
  add_scan(&out, 1, 63, 1, 0, refine.finish(1));
  expect_exact(finish(out));
}

TEST(JpegSynthetic, AcRefinementSizeMustBeOne) {
  Fixture f;
  f.frame_marker = 0xC2;
  Bytes out = header(f);
  ScanWriter d;
  dc(&d, 0, 0);
  add_scan(&out, 0, 0, 0, 0, d.finish(1));
  ScanWriter first;
  ac(&first, 0x00);
  add_scan(&out, 1, 63, 0, 1, first.finish(1));
  Bytes good = out;
  Bytes bad = out;
  ScanWriter r1;
  ac(&r1, 0x01, 1);
  ac(&r1, 0x00);
  add_scan(&good, 1, 63, 1, 0, r1.finish(1));
  expect_exact(finish(good));
  ScanWriter r2;
  ac(&r2, 0x02, 1);
  ac(&r2, 0x00);
  add_scan(&bad, 1, 63, 1, 0, r2.finish(1));
  expect_refused(finish(bad), "decode error in scan2 / mcu0");
}

TEST(JpegSynthetic, EveryCoefficientIsCodedInOrder) {
  // A sequential frame coding its component twice.
  Bytes twice = header(Fixture());
  for (int scan = 0; scan < 2; ++scan) {
    ScanWriter w;
    dc(&w, 1, 1);
    ac(&w, 0x00);
    add_scan(&twice, 0, 63, 0, 0, w.finish(1));
  }
  expect_refused(finish(twice), kInefficient);
  // A DC refinement of a bit the first scan already coded (Al 0, then Ah 1).
  Fixture f;
  f.frame_marker = 0xC2;
  Bytes refine = header(f);
  ScanWriter d;
  dc(&d, 1, 1);
  add_scan(&refine, 0, 0, 0, 0, d.finish(1));
  ScanWriter r;
  r.bits(1, 1);
  add_scan(&refine, 0, 0, 1, 0, r.finish(1));
  expect_refused(finish(refine), kInefficient);
}

TEST(JpegSynthetic, StripMetadataKeepsTheCodingSegments) {
  Fixture f;
  f.extra = jpeg_test::segment(0xE1, {1, 2, 3});
  append(&f.extra, jpeg_test::segment(0xFE, {'h', 'i'}));
  f.restart = 2;
  Bytes jpeg = header(f);
  ScanWriter w;
  dc(&w, 0, 0);
  ac(&w, 0x00);
  add_scan(&jpeg, 0, 63, 0, 0, w.finish(1));
  jpeg = finish(jpeg);
  jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(jpeg);
  ASSERT_TRUE(decoded.ok);
  ASSERT_TRUE(strip_metadata(*decoded.state));
  std::vector<int> markers;
  walk_header(decoded.state->parts.header, [&](const uint8_t* segment, int32_t) {
    markers.push_back(segment[1]);
    return true;
  });
  EXPECT_EQ(markers, (std::vector<int>{0xDB, 0xC0, 0xC4, 0xC4, 0xDD, 0xDA}));
}

}  // namespace
}  // namespace orrisk
