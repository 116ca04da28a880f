// Huffman layer: the published codes, exact re-encoding of every corpus
// granule, and the early ends, empty regions and scalefactor groupings that
// real files rarely show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "mp3/mp3_frame_read.h"
#include "mp3/mp3_huffman_read.h"
#include "mp3/mp3_huffman_write.h"
#include "mp3/mp3_tables.h"
#include "mp3/tests/mp3_test_util.h"

namespace orrisk {
namespace {

std::string bits_of(const HuffCode& c) {
  std::string s;
  for (int i = c.length - 1; i >= 0; --i) s += ((c.code >> i) & 1) ? '1' : '0';
  return s;
}

std::vector<uint8_t> take(HuffWriter& writer) {
  writer.write_bits(0, 7);  // flush a partial byte with zeros
  return std::vector<uint8_t>(writer.data(), writer.data() + writer.length());
}

TEST(Mp3HuffmanTables, PublishedCodes) {
  // A few entries of ISO/IEC 11172-3 Table B.7, as printed there.
  struct Case {
    int table, x, y;
    const char* code;
  };
  const Case cases[] = {
      {1, 0, 0, "1"},          {1, 1, 1, "000"},        {2, 2, 2, "000000"},   {3, 0, 0, "11"},
      {5, 3, 3, "00000000"},   {6, 0, 0, "111"},        {7, 5, 5, "0000000000"}, {9, 0, 0, "111"},
      {10, 0, 7, "0000010001"}, {13, 0, 0, "1"},        {13, 15, 15, "0000000000000001"},
      {15, 0, 0, "111"},       {16, 0, 15, "000010001"}, {16, 15, 15, "00000011"}, {24, 15, 15, "0011"},
      {24, 0, 0, "1111"},      {23, 1, 1, "0100"},      {31, 0, 1, "1101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(bits_of(pair_codes(c.table)[c.x * 16 + c.y]), c.code);
  }
  EXPECT_EQ(bits_of(kQuadCodes[0][0]), "1");
  EXPECT_EQ(bits_of(kQuadCodes[0][11]), "000000");
  EXPECT_EQ(bits_of(kQuadCodes[1][0]), "1111");
  EXPECT_EQ(kLinbits[23], 13);
  EXPECT_EQ(kLinbits[24], 4);
  EXPECT_EQ(kLinbits[30], 11);
  EXPECT_EQ(mp3_frame_length(9, 0, 0), 417);
  EXPECT_EQ(mp3_frame_length(14, 1, 1), 961);
}

// Every code of every table decodes back to its pair from any bit position.
TEST(Mp3HuffmanTables, EveryCodeDecodes) {
  for (int table = 1; table < 32; ++table) {
    if (!huffman_table_exists(table)) continue;
    SCOPED_TRACE(table);
    int size = table < 2 ? 2 : table < 5 ? 3 : table < 7 ? 4 : table < 10 ? 6 : table < 13 ? 8 : 16;
    HuffWriter writer(4096);
    writer.write_bits(5, 3);
    const HuffCode* codes = pair_codes(table);
    for (int x = 0; x < size; ++x) {
      for (int y = 0; y < size; ++y) writer.write_bits(codes[x * 16 + y].code, codes[x * 16 + y].length);
    }
    std::vector<uint8_t> bytes = take(writer);
    HuffReader reader(bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(reader.read_bits(3), 5u);
    for (int x = 0; x < size; ++x) {
      for (int y = 0; y < size; ++y) {
        int dx = -1, dy = -1;
        reader.decode_pair(table, &dx, &dy);
        ASSERT_EQ(dx, x);
        ASSERT_EQ(dy, y);
      }
    }
  }
  for (int q = 0; q < 2; ++q) {
    HuffWriter writer(64);
    for (int v = 0; v < 16; ++v) writer.write_bits(kQuadCodes[q][v].code, kQuadCodes[q][v].length);
    std::vector<uint8_t> bytes = take(writer);
    HuffReader reader(bytes.data(), static_cast<int32_t>(bytes.size()));
    for (int v = 0; v < 16; ++v) EXPECT_EQ(reader.decode_quad(q), v);
  }
}

TEST(Mp3HuffmanReader, BitsWindowAndRewind) {
  const uint8_t data[5] = {0xA5, 0x0F, 0xFF, 0x00, 0x81};
  HuffReader reader(data, 5);
  EXPECT_EQ(reader.window(), 0xA50Fu);
  EXPECT_EQ(reader.read_bits(4), 0xAu);
  EXPECT_EQ(reader.read_bits(20), 0x50FFFu);
  EXPECT_EQ(reader.read_bit(), 0u);
  EXPECT_EQ(reader.consumed(), 25);
  reader.rewind_bits(9);
  EXPECT_EQ(reader.consumed(), 16);
  EXPECT_EQ(reader.read_bits(16), 0xFF00u);
  EXPECT_EQ(reader.read_bits(32), 0x81000000u);  // zeros past the end
  reader.rewind_bits(1000);
  EXPECT_EQ(reader.consumed(), 0);
  EXPECT_EQ(reader.read_bits(32), 0xA50FFF00u);
}

// Fields of every width from 0 to 32 (from 0 to 56 for append_bits) through
// a writer that starts far too small, so that it grows, in blocks taken in
// turn by an appender (the first, where the writer grows) and by the writer
// itself; the bytes must be the fields' bits in order, and the handed-over
// buffer ends in a partial byte padded with 1s.
TEST(Mp3HuffmanWriter, GrowsAndPadsExactly) {
  uint32_t seed = 77;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  HuffWriter writer(16);
  std::vector<int> bits;
  for (int block = 0; block < 2000; ++block) {
    std::unique_ptr<HuffAppender> appender;
    if (block % 2 == 0) appender = std::make_unique<HuffAppender>(writer);
    for (int i = 0; i < 10; ++i) {
      const bool wide = appender != nullptr || i % 2 == 1;
      const int n = static_cast<int>(next() % (wide ? 57 : 33));
      const uint64_t value = static_cast<uint64_t>(next()) << 32 | next();
      const uint64_t field = wide ? (n == 0 ? 0 : value >> (64 - n)) : static_cast<uint32_t>(value);
      if (appender != nullptr) {
        appender->append_bits(field, n);
      } else if (wide) {
        writer.append_bits(field, n);
      } else {
        writer.write_bits(static_cast<uint32_t>(value), n);
      }
      for (int k = n - 1; k >= 0; --k) bits.push_back(static_cast<int>((field >> k) & 1));
    }
  }
  writer.write_bits(0x5, 3);
  for (int b : {1, 0, 1}) bits.push_back(b);
  ASSERT_FALSE(writer.has_error());
  ASSERT_EQ(writer.length(), static_cast<int32_t>(bits.size() / 8));
  ASSERT_EQ(writer.written(), static_cast<int32_t>(bits.size()));
  while (bits.size() % 8 != 0) bits.push_back(1);
  uint8_t* buffer = writer.take_buffer();
  ASSERT_NE(buffer, nullptr);
  for (size_t i = 0; i < bits.size(); i += 8) {
    int byte = 0;
    for (size_t k = 0; k < 8; ++k) byte = byte * 2 + bits[i + k];
    ASSERT_EQ(buffer[i / 8], byte) << "byte " << i / 8;
  }
  std::free(buffer);
}

// Both layers exact on real files: reading every granule and writing the
// same values back rebuilds the main-data stream bit for bit.
TEST(Mp3HuffmanLayer, CorpusGranulesReencodeExactly) {
  const std::vector<std::string> files = sample_mp3_files(false);
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path.substr(path.find_last_of('/') + 1));
    Mp3File file;
    ConversionState state;
    ASSERT_TRUE(parse_bytes(load_file(path), file, state)) << state.message;
    HuffmanRoundTrip trip = huffman_round_trip(file);
    ASSERT_TRUE(trip.ok) << trip.message;
    EXPECT_FALSE(trip.overconsumed);
    EXPECT_TRUE(trip.offsets_agree);
    EXPECT_TRUE(trip.rebuilt == file.main_data);
    // These encoders fill part2_3_length with whole codes, so a decoder
    // that lost step would cut big values or leave bits over; the
    // fixed-point encoder pads some granules with left-over bits.
    EXPECT_EQ(trip.cut_granules, 0);
    if (path.find("libshine") == std::string::npos) {
      EXPECT_EQ(trip.leftover_granules, 0) << trip.leftover_bits << " bits";
    } else {
      EXPECT_GT(trip.leftover_granules, 0);
    }
  }
}

struct GranuleCase {
  Mp3Granule granule;
  GranuleValues values;
};

Mp3Granule long_granule(int big_values, int table0, int table1, int table2, int region0 = 3, int region1 = 3) {
  Mp3Granule g;
  g.big_values = static_cast<int16_t>(big_values);
  g.table_select[0] = static_cast<uint8_t>(table0);
  g.table_select[1] = static_cast<uint8_t>(table1);
  g.table_select[2] = static_cast<uint8_t>(table2);
  g.region0_count = static_cast<uint8_t>(region0);
  g.region1_count = static_cast<uint8_t>(region1);
  compute_regions(g, 0);
  return g;
}

// Writes the granule's values and reads them back with the given
// part2_3_length (the written length when -1).
bool reread(const Mp3Granule& written, const GranuleValues& in, int part2_3_length, Mp3Granule* out_granule,
            GranuleValues* out, ConversionState* state, std::vector<uint8_t>* stream = nullptr) {
  HuffWriter writer(4096);
  write_scalefactors(writer, written, 0, 0, in);
  write_spectrum(writer, written, in);
  int32_t length = writer.written();
  writer.write_bits(0x2AAAAAAA, 30);  // what follows in the stream
  std::vector<uint8_t> bytes = take(writer);
  if (stream) *stream = bytes;
  *out_granule = written;
  out_granule->part2_3_length = static_cast<int16_t>(part2_3_length < 0 ? length : part2_3_length);
  HuffReader reader(bytes.data(), static_cast<int32_t>(bytes.size()));
  return read_granule(reader, *out_granule, 0, 0, 7, *out, *state);
}

TEST(Mp3HuffmanLayer, GranuleCutInsideABigValuesPair) {
  Mp3Granule g = long_granule(6, 24, 24, 24);
  GranuleValues in;
  const int mags[12] = {1, 2, 15, 0, 3, 3, 0, 1, 15, 15, 2, 1};
  for (int i = 0; i < 12; ++i) {
    in.mag(i) = static_cast<uint8_t>(mags[i]);
    in.sgn(i) = static_cast<uint8_t>(i & 1);
    if (mags[i] == 15) in.esc(i) = static_cast<uint16_t>(5 + i);
  }
  HuffWriter probe(4096);
  write_spectrum(probe, g, in);
  const int full = probe.written();
  // Find where the pair of lines 8-9 starts by writing the first four pairs.
  Mp3Granule first_four = long_granule(4, 24, 24, 24);
  HuffWriter partial(4096);
  write_spectrum(partial, first_four, in);
  const int pair_start = partial.written();
  ASSERT_GT(full - pair_start, 12);

  GranuleValues out;
  out.esc(8) = 77;  // held from an earlier granule; the cut pair leaves it
  out.esc_len(8) = 7;
  out.sgn(9) = 1;
  Mp3Granule read_back;
  ConversionState state;
  ASSERT_TRUE(reread(g, in, pair_start + 5, &read_back, &out, &state));
  EXPECT_EQ(read_back.decoded_end, 8);
  EXPECT_EQ(out.leftover_bits, 5);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.mag(i), mags[i]);
  EXPECT_EQ(out.mag(8), 0);
  EXPECT_EQ(out.mag(9), 0);
  EXPECT_EQ(out.esc(8), 77);
  EXPECT_EQ(out.esc_len(8), 7);
  EXPECT_EQ(out.sgn(9), 1);
  EXPECT_EQ(out.esc(2), 7);
  EXPECT_EQ(out.esc_len(2), 3);
}

TEST(Mp3HuffmanLayer, Count1EndsAndLeftOverBits) {
  Mp3Granule g = long_granule(2, 1, 1, 1);
  GranuleValues in;
  in.mag(0) = 1;
  in.mag(4) = 1;
  in.mag(7) = 1;
  in.mag(9) = 1;
  g.decoded_end = 12;  // two quadruples after the pair
  GranuleValues out;
  Mp3Granule read_back;
  ConversionState state;
  // Exactly the written length: count1 stops when it is reached.
  ASSERT_TRUE(reread(g, in, -1, &read_back, &out, &state));
  EXPECT_EQ(read_back.decoded_end, 12);
  EXPECT_EQ(out.leftover_bits, 0);
  EXPECT_EQ(out.mag(7), 1);
  EXPECT_EQ(out.mag(9), 1);
  // Three bits more than a quadruple can use become left-over bits... or a
  // further quadruple of zeros ("1" in table A) when they start with 1.
  HuffWriter w(64);
  write_spectrum(w, g, in);
  const int length = w.written();
  GranuleValues cut;
  ASSERT_TRUE(reread(g, in, length - 1, &read_back, &cut, &state));
  EXPECT_EQ(read_back.decoded_end, 8);
  EXPECT_GT(cut.leftover_bits, 0);
  EXPECT_EQ(cut.mag(9), 0);
}

TEST(Mp3HuffmanLayer, EmptyRegionsAndBadTables) {
  GranuleValues in, out;
  Mp3Granule read_back;
  // Table 0 in a non-empty region reads nothing and leaves zeros.
  Mp3Granule g = long_granule(20, 0, 5, 5, 1, 1);  // regions 0-8, 8-16, 16-40
  in.mag(10) = 3;
  in.mag(20) = 2;
  out.mag(3) = 9;
  ConversionState state;
  ASSERT_TRUE(reread(g, in, -1, &read_back, &out, &state));
  EXPECT_EQ(out.mag(3), 0);
  EXPECT_EQ(out.mag(10), 3);
  EXPECT_EQ(out.mag(20), 2);
  EXPECT_EQ(read_back.decoded_end, 40);
  // Table 4 or 14 fails even where its region is empty.
  for (int table : {4, 14}) {
    Mp3Granule bad = long_granule(0, 1, 1, table);
    ConversionState failed;
    EXPECT_FALSE(reread(bad, in, -1, &read_back, &out, &failed));
    EXPECT_EQ(failed.message, "bad huffman table (" + std::to_string(table) + ") used (in frame #7)");
  }
  // A silent granule reads nothing.
  Mp3Granule silent = long_granule(0, 0, 0, 0);
  std::vector<uint8_t> stream;
  ASSERT_TRUE(reread(silent, in, 0, &read_back, &out, &state, &stream));
  EXPECT_EQ(read_back.decoded_end, 0);
  EXPECT_EQ(out.leftover_bits, 0);
}

TEST(Mp3HuffmanLayer, ScalefactorGroupings) {
  struct Case {
    const char* what;
    int scalefac_compress;
    bool short_blocks;
    int granule;
    uint8_t scfsi;
    int bits;
  };
  const Case cases[] = {
      {"short blocks, slen 3 and 1", 11, true, 0, 0, 72},
      {"long blocks, slen 4 and 3", 15, false, 0, 0, 4 * 11 + 3 * 10},
      {"long blocks, all groups shared", 15, false, 1, 0xF, 0},
      {"long blocks, groups 0 and 3 shared", 15, false, 1, 0x9, 4 * 5 + 3 * 5},
      {"scfsi ignored in granule 0", 15, false, 0, 0xF, 74},
      {"slen 0 reads nothing", 0, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mp3Granule g;
    g.scalefac_compress = static_cast<uint8_t>(c.scalefac_compress);
    if (c.short_blocks) {
      g.window_switching_flag = 1;
      g.block_type = 2;
    }
    GranuleValues in, out;
    for (int i = 0; i < 36; ++i) in.scalefactors[i] = static_cast<uint8_t>((i * 5 + 1) & (i % 12 < 6 || !c.short_blocks ? 1 : 1));
    HuffWriter writer(256);
    write_scalefactors(writer, g, c.granule, c.scfsi, in);
    EXPECT_EQ(writer.written(), c.bits);
    std::vector<uint8_t> bytes = take(writer);
    HuffReader reader(bytes.data(), static_cast<int32_t>(bytes.size()));
    read_scalefactors(reader, g, c.granule, c.scfsi, out);
    EXPECT_EQ(reader.consumed(), c.bits);
  }
  // More scalefactor bits than part2_3_length.
  Mp3Granule g;
  g.scalefac_compress = 15;
  g.part2_3_length = 60;
  const uint8_t zeros[32] = {};
  HuffReader reader(zeros, 32);
  GranuleValues values;
  ConversionState state;
  EXPECT_FALSE(read_granule(reader, g, 0, 0, 3, values, state));
  EXPECT_EQ(state.message, "huffman decoding error (in frame #3)");
}

// Every code table is complete, so any bit string reads as some granule and
// writing the values back must give exactly part2_3_length identical bits,
// whatever the side information says.
TEST(Mp3HuffmanLayer, RandomBitsReadAndRewriteExactly) {
  uint32_t seed = 2024;
  auto next = [&seed](uint32_t range) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % range;
  };
  std::vector<uint8_t> stream(1024);
  GranuleValues values;
  for (int round = 0; round < 3000; ++round) {
    for (uint8_t& b : stream) b = static_cast<uint8_t>(next(256));
    Mp3Granule g;
    g.part2_3_length = static_cast<int16_t>(next(4096));
    g.big_values = static_cast<int16_t>(next(round % 7 == 0 ? 512 : 289));
    g.scalefac_compress = static_cast<uint8_t>(next(16));
    g.window_switching_flag = static_cast<uint8_t>(next(4) == 0);
    g.block_type = g.window_switching_flag ? static_cast<uint8_t>(next(4)) : 0;
    for (int r = 0; r < 3; ++r) g.table_select[r] = static_cast<uint8_t>(next(32));
    if (g.window_switching_flag) g.table_select[2] = 0;
    g.region0_count = static_cast<uint8_t>(next(16));
    g.region1_count = static_cast<uint8_t>(next(8));
    g.count1table_select = static_cast<uint8_t>(next(2));
    if (!compute_regions(g, static_cast<int>(next(3)))) continue;
    const int granule_in_frame = static_cast<int>(next(2));
    const uint8_t scfsi = static_cast<uint8_t>(next(16));
    HuffReader reader(stream.data(), static_cast<int32_t>(stream.size()));
    reader.read_bits(static_cast<int>(next(8)));
    const int64_t start = reader.position();
    ConversionState state;
    if (!read_granule(reader, g, granule_in_frame, scfsi, 1, values, state)) {
      EXPECT_FALSE(state.message.empty());
      continue;
    }
    ASSERT_GE(values.leftover_bits, 0);
    ASSERT_LE(g.decoded_end, kLineCount);
    HuffWriter writer(2048);
    writer.write_bits(0, static_cast<int>(start));
    if (g.decoded_end < g.big_values_end) {
      g.big_values_end = g.decoded_end;
      g.region1_start = std::min(g.region1_start, g.decoded_end);
      g.region2_start = std::min(g.region2_start, g.decoded_end);
    }
    writer.reset_count();
    write_scalefactors(writer, g, granule_in_frame, scfsi, values);
    write_spectrum(writer, g, values);
    for (int32_t i = 0; i < values.leftover_bits; ++i) writer.write_bit(reader.read_bit());
    ASSERT_EQ(writer.written(), g.part2_3_length) << "round " << round;
    int64_t end = start + g.part2_3_length;
    writer.write_bits(0, static_cast<int>((8 - end % 8) % 8));
    HuffReader original(stream.data(), static_cast<int32_t>(stream.size()));
    HuffReader rebuilt(writer.data(), writer.length());
    original.skip_bits(start);
    rebuilt.skip_bits(start);
    for (int64_t left = g.part2_3_length; left > 0; left -= 16) {
      int n = left < 16 ? static_cast<int>(left) : 16;
      ASSERT_EQ(original.read_bits(n), rebuilt.read_bits(n)) << "round " << round;
    }
  }
}

TEST(Mp3HuffmanLayer, AncillaryBits) {
  const uint8_t data[4] = {0x4C, 0x41, 0x4D, 0x45};
  HuffWriter writer(64);
  write_ancillary(writer, 27, data);  // three bytes, then the top... no: the last 3 bits right-aligned
  EXPECT_EQ(writer.written(), 27);
  std::vector<uint8_t> bytes = take(writer);
  HuffReader reader(bytes.data(), static_cast<int32_t>(bytes.size()));
  uint8_t out[4] = {};
  read_ancillary(reader, 27, out);
  EXPECT_EQ(out[0], 0x4C);
  EXPECT_EQ(out[2], 0x4D);
  EXPECT_EQ(out[3], 0x45 & 7);
  Mp3Frame frame;
  frame.main_data_bits = 1001;
  frame.main_data_bytes = 126;
  frame.ancillary_bytes = 3;
  EXPECT_EQ(ancillary_bit_count(frame), 31);
}

}  // namespace
}  // namespace orrisk
