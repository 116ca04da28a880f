// The side-information and main-data models pinned by their own numbers:
// run and piece splitting compared with hand-coded symbol sequences, the
// gain and bitrate contexts, the band table and the ancillary prediction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/data_stream.h"
#include "core/symbol_model.h"
#include "mp3/mp3_frame_read.h"
#include "mp3/mp3_main_model.h"
#include "mp3/mp3_side_model.h"
#include "mp3/snq_container.h"
#include "mp3/tests/mp3_test_util.h"

namespace orrisk {
namespace {

std::vector<uint8_t> take(DataStream& out) {
  const int32_t n = out.size();
  uint8_t* buffer = out.take_buffer();
  std::vector<uint8_t> bytes(buffer, buffer + n);
  std::free(buffer);
  return bytes;
}

// The symbols coded one by one, each shifted into the context after coding
// (the order of the run coder).
std::vector<uint8_t> code_then_shift(int symbols, int range, const std::vector<int>& sequence) {
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  {
    ArithmeticCoder coder(&out, StreamMode::write);
    SymbolModel model(symbols, range, 1, kSondrelCountLimit);
    for (int s : sequence) {
      encode_symbol(coder, model, s);
      model.shift_context(s);
    }
  }
  return take(out);
}

// The symbols coded one by one, each after shifting the previous one (the
// order of the piece coder).
std::vector<uint8_t> shift_then_code(int symbols, const std::vector<int>& sequence) {
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  {
    ArithmeticCoder coder(&out, StreamMode::write);
    SymbolModel model(symbols, symbols, 1, kSondrelCountLimit);
    int last = 0;
    for (int s : sequence) {
      model.shift_context(last);
      encode_symbol(coder, model, s);
      last = s;
    }
  }
  return take(out);
}

TEST(SondrelRuns, LongRunsSplitIntoFullRunsAndZeros) {
  struct Case {
    const char* name;
    int zeros, ones, cap, symbols;
    std::vector<int> runs;
  };
  const Case cases[] = {
      // Every frame padded: an empty first run, then 300 = 255 + 45.
      {"padding always 1", 0, 300, 255, 256, {0, 255, 0, 45}},
      {"padding run of exactly 255", 2, 255, 255, 256, {2, 255}},
      {"window switching", 3, 70, 31, 32, {3, 31, 0, 31, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bits(static_cast<size_t>(c.zeros), 0);
    bits.resize(static_cast<size_t>(c.zeros + c.ones), 1);
    DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
    {
      ArithmeticCoder coder(&out, StreamMode::write);
      SymbolModel model(c.symbols, c.symbols, 1, kSondrelCountLimit);
      SondrelModelCoder<false> side(coder);
      code_runs(
          side, model, static_cast<int32_t>(bits.size()), c.cap, [&](int32_t i) { return static_cast<int>(bits[i]); },
          [](int32_t, int) {});
    }
    std::vector<uint8_t> coded = take(out);
    EXPECT_EQ(coded, code_then_shift(c.symbols, c.symbols, c.runs));

    DataStream in(coded.data(), StreamKind::memory, static_cast<int32_t>(coded.size()), StreamMode::read);
    ArithmeticCoder decoder(&in, StreamMode::read);
    SymbolModel model(c.symbols, c.symbols, 1, kSondrelCountLimit);
    std::vector<uint8_t> decoded(bits.size(), 9);
    SondrelModelCoder<true> side(decoder);
    ASSERT_TRUE(code_runs(
        side, model, static_cast<int32_t>(decoded.size()), c.cap, [](int32_t) { return 0; },
        [&](int32_t i, int v) { decoded[i] = static_cast<uint8_t>(v); }));
    EXPECT_EQ(decoded, bits);
  }
}

TEST(SondrelRuns, DecoderRefusesRunsNoEncoderWrites) {
  struct Case {
    const char* name;
    std::vector<int> runs;
  };
  const Case cases[] = {
      {"two empty runs", {0, 0, 5}},
      {"empty run after a short one", {3, 0, 2}},
      {"run beyond the frame count", {3, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> coded = code_then_shift(256, 256, c.runs);
    DataStream in(coded.data(), StreamKind::memory, static_cast<int32_t>(coded.size()), StreamMode::read);
    ArithmeticCoder decoder(&in, StreamMode::read);
    SymbolModel model(256, 256, 1, kSondrelCountLimit);
    std::vector<uint8_t> decoded(10);
    SondrelModelCoder<true> side(decoder);
    EXPECT_FALSE(code_runs(
        side, model, 10, 255, [](int32_t) { return 0; },
        [&](int32_t i, int v) { decoded[i] = static_cast<uint8_t>(v); }));
  }
}

TEST(SondrelPieces, CountsSplitIntoFullPiecesAndARest) {
  struct Case {
    int value, max_piece;
    std::vector<int> pieces;
  };
  const Case cases[] = {
      {0, 15, {0}},      {14, 15, {14}},       {15, 15, {15, 0}},          {31, 15, {15, 15, 1}},
      {254, 255, {254}}, {255, 255, {255, 0}}, {600, 255, {255, 255, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const int symbols = c.max_piece + 1;
    DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
    {
      ArithmeticCoder coder(&out, StreamMode::write);
      SymbolModel model(symbols, symbols, 1, kSondrelCountLimit);
      int last = 0;
      SondrelModelCoder<false> side(coder);
      code_pieces(side, model, &last, c.value, c.max_piece, INT32_MAX);
      EXPECT_EQ(last, c.pieces.back());
    }
    std::vector<uint8_t> coded = take(out);
    EXPECT_EQ(coded, shift_then_code(symbols, c.pieces));
    DataStream in(coded.data(), StreamKind::memory, static_cast<int32_t>(coded.size()), StreamMode::read);
    ArithmeticCoder decoder(&in, StreamMode::read);
    SymbolModel model(symbols, symbols, 1, kSondrelCountLimit);
    int last = 0;
    SondrelModelCoder<true> side(decoder);
    EXPECT_EQ(code_pieces(side, model, &last, 0, c.max_piece, 100000), c.value);
  }
}

TEST(SondrelContexts, GainContextsCentreOnTheDensestWindow) {
  std::vector<int16_t> gains(10, 200);
  std::vector<uint8_t> contexts(gains.size());
  EXPECT_EQ(gain_contexts(gains.data(), 10, contexts.data()), 199);
  for (uint8_t c : contexts) EXPECT_EQ(c, 1);

  // 100..102 are densest: every window from 86 to 99 holds them, the last wins.
  const int16_t mixed[] = {10, 100, 101, 102, 200};
  uint8_t mixed_contexts[5];
  EXPECT_EQ(gain_contexts(mixed, 5, mixed_contexts), 99);
  const uint8_t expected[] = {0, 1, 2, 3, 15};
  EXPECT_EQ(std::memcmp(mixed_contexts, expected, 5), 0);

  // Low gains: the window may not start below 0, high ones not above 239.
  const int16_t low[] = {0, 0, 1};
  uint8_t low_contexts[3];
  EXPECT_EQ(gain_contexts(low, 3, low_contexts), 0);
  EXPECT_EQ(low_contexts[0], 0);
  EXPECT_EQ(low_contexts[2], 1);
  const int16_t high[] = {255, 255};
  uint8_t high_contexts[2];
  EXPECT_EQ(gain_contexts(high, 2, high_contexts), 239);
  EXPECT_EQ(high_contexts[0], 15);
}

TEST(SondrelContexts, BitrateContextAt44100) {
  const struct {
    int32_t bytes;
    int context;
  } cases[] = {{0, 0}, {1, 1}, {103, 1}, {104, 2}, {129, 2}, {130, 3}, {1043, 14}, {1044, 15}, {5000, 15}};
  for (const auto& c : cases) EXPECT_EQ(bitrate_context(c.bytes, 0), c.context) << c.bytes;
  // 48 kHz: 32 kbit/s frames hold 96 bytes.
  EXPECT_EQ(bitrate_context(95, 1), 1);
  EXPECT_EQ(bitrate_context(96, 1), 2);
}

TEST(SondrelContexts, LineToBand) {
  const struct {
    int sr, line, band;
  } cases[] = {{0, 0, 0},    {0, 3, 0},    {0, 4, 1},    {0, 417, 20}, {0, 418, 21}, {0, 575, 21},
               {0, 576, 21}, {1, 383, 20}, {1, 384, 21}, {2, 549, 20}, {2, 550, 21}};
  for (const auto& c : cases) EXPECT_EQ(line_to_band(c.sr, c.line), c.band) << c.sr << " " << c.line;
}

std::vector<uint8_t> bytes_of(const std::string& text, int filler, int total) {
  std::vector<uint8_t> v(text.begin(), text.end());
  v.resize(static_cast<size_t>(total), static_cast<uint8_t>(filler));
  return v;
}

TEST(SondrelAncillary, EncoderTagIsPredictedFromTheNextFrameOn) {
  AncillaryPredictor p;
  // A first tag costs one frame of raw bits; it teaches the prefix and the phase.
  std::vector<uint8_t> frame = bytes_of("LAME3.100", 0x55, 20);
  p.build(160);
  EXPECT_EQ(std::memcmp(p.prediction(), "LAME\x55\x55", 6), 0);
  EXPECT_FALSE(p.matches(frame.data(), 160));
  p.update(frame.data(), 160);
  EXPECT_EQ(p.prefix_length(), 9);
  EXPECT_EQ(std::memcmp(p.prefix(), "LAME3.100", 9), 0);
  EXPECT_EQ(p.phase(), 0);

  p.build(160);
  EXPECT_TRUE(p.matches(frame.data(), 160));
  // 163 bits: the three bits after the 20 bytes continue 0x55 (010); an odd
  // count flips the phase, so the next frame's filler is 0xAA.
  frame.push_back(0x2);
  p.build(163);
  EXPECT_TRUE(p.matches(frame.data(), 163));
  EXPECT_EQ(p.phase(), 1);
  std::vector<uint8_t> next = bytes_of("LAME3.100", 0xAA, 20);
  p.build(160);
  EXPECT_TRUE(p.matches(next.data(), 160));

  // A new version string costs one frame; the renewed prefix keeps the phase
  // the filler shows.
  std::vector<uint8_t> changed = bytes_of("LAME3.101", 0x55, 20);
  p.build(160);
  EXPECT_FALSE(p.matches(changed.data(), 160));
  p.update(changed.data(), 160);
  EXPECT_EQ(p.phase(), 0);
  p.build(160);
  EXPECT_TRUE(p.matches(changed.data(), 160));
}

TEST(SondrelAncillary, PredictionRules) {
  {
    SCOPED_TRACE("the prefix beyond LAME needs 32 more bits");
    AncillaryPredictor p;
    std::vector<uint8_t> tag = bytes_of("LAME3.100", 0x55, 20);
    p.update(tag.data(), 160);
    p.build(64);  // 4 bytes of prefix leave 32 bits: the long prefix is used
    EXPECT_EQ(std::memcmp(p.prediction(), "LAME3.10", 8), 0);
    p.build(56);  // 24 bits left after LAME: filler
    EXPECT_EQ(std::memcmp(p.prediction(), "LAME\x55\x55\x55", 7), 0);
    p.build(20);  // two whole bytes of LAME, then filler for the last 4 bits
    EXPECT_EQ(std::memcmp(p.prediction(), "LA\x55", 3), 0);
  }
  {
    SCOPED_TRACE("the prefix loop stops at the frame's last whole byte and at 20");
    AncillaryPredictor p;
    std::vector<uint8_t> short_tag = bytes_of("LAMEabcd", 0, 8);
    p.update(short_tag.data(), 64);
    EXPECT_EQ(p.prefix_length(), 8);
    std::vector<uint8_t> long_tag = bytes_of("LAMEabcdefghijklmnopqrstuvwxyz", 0, 30);
    p.update(long_tag.data(), 240);
    EXPECT_EQ(p.prefix_length(), 20);
    EXPECT_FALSE(p.fill_mode());
  }
  {
    SCOPED_TRACE("a first byte of 0x00 or 0xFF predicts a fill that keeps the phase");
    AncillaryPredictor p;
    std::vector<uint8_t> zeros(40, 0x00);
    zeros[1] = 7;
    p.update(zeros.data(), 320);
    EXPECT_TRUE(p.fill_mode());
    EXPECT_EQ(p.fill_byte(), 0x00);
    p.build(321);
    EXPECT_EQ(p.phase(), 0);
    std::vector<uint8_t> all_zero(41, 0);
    EXPECT_TRUE(p.matches(all_zero.data(), 321));
    std::vector<uint8_t> ones(2, 0xFF);
    p.update(ones.data(), 16);
    EXPECT_EQ(p.fill_byte(), 0xFF);
    p.build(12);
    const uint8_t twelve[] = {0xFF, 0x0F};
    EXPECT_TRUE(p.matches(twelve, 12));
    const uint8_t text[] = {'x'};
    p.update(text, 8);
    EXPECT_FALSE(p.fill_mode());
  }
  {
    SCOPED_TRACE("fewer than 8 bits: the tests as written on the right-aligned value");
    AncillaryPredictor p;
    const uint8_t five_of_seven[] = {0x5};  // q = 3: 5 >> 5 is 0
    p.update(five_of_seven, 3);
    EXPECT_TRUE(p.fill_mode());
    EXPECT_EQ(p.fill_byte(), 0x00);
    const uint8_t high[] = {0x7F};  // q = 7: 0x7F >> 1 is not 0, nor ~0x7F >> 1
    p.update(high, 7);
    EXPECT_FALSE(p.fill_mode());
    const uint8_t one_bit[] = {1};  // q = 1 changes nothing
    p.update(one_bit, 1);
    EXPECT_FALSE(p.fill_mode());
    // The q further bits are compared with the top q bits of the next byte.
    p.build(3);
    const uint8_t top_of_55[] = {0x2};
    EXPECT_TRUE(p.matches(top_of_55, 3));
  }
}

TEST(SondrelContainer, HeaderOfASyntheticStream) {
  // Six silent mono frames at 128 kbit/s, one padded, a lead and no tail.
  std::vector<Mp3Frame> frames(6, silent_frame(9, 0, 3, false));
  frames[2].padding = 1;
  frames[2].frame_length += 1;
  for (Mp3Frame& f : frames) f.original = 1;
  const std::vector<uint8_t> lead = {'J', 'U', 'N', 'K'};
  std::vector<uint8_t> bytes = build_stream(frames, lead);
  Mp3File file;
  ConversionState state;
  ASSERT_TRUE(parse_bytes(bytes, file, state)) << state.message;
  analyse_stream(file);
  ASSERT_TRUE(check_stream(file, state)) << state.message;
  EXPECT_TRUE(make_raw_block(file).empty());
  uint8_t header[kSnqHeaderSize];
  put_snq_header(snq_header_for(file), header);
  const uint8_t expected[kSnqHeaderSize] = {'K', 'W', 10, 0x39, 0x80, 0x42, 0x00, 0, 0, 0, 6};
  EXPECT_EQ(std::memcmp(header, expected, kSnqHeaderSize), 0);
}

}  // namespace
}  // namespace orrisk
