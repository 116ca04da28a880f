// Canonical Huffman code: builder, stored form, reader checks and decoder.
#include "tools/lzh/huffman_code.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/bit_buffers.h"
#include "core/data_stream.h"

namespace orrisk {
namespace {

// Checks canonical Huffman codes from symbol weights to stored bytes and back to decoded symbols.
// The small helpers turn weights into a HuffmanTable, a table into its stored bytes, and bytes
// into a table again through a memory stream. The round-trip helper derives an EncodeTable and a
// DecodeTable from the same HuffmanTable, so both sides must assign the same codes. Builder tests
// pin exact bytes, because a different choice among equal weights can still give a valid code.
std::vector<uint8_t> stored(const HuffmanTable& table) {
  // Room for the longest stored form: one byte for the largest length, one count per length, and
  // one byte per symbol.
  uint8_t bytes[1 + kHuffmanMaxLength + kHuffmanSymbols];
  int n = store_huffman_table(table, bytes);
  return std::vector<uint8_t>(bytes, bytes + n);
}

HuffmanTable build(const std::vector<std::pair<int, uint32_t>>& weights) {
  uint32_t frequencies[kHuffmanSymbols] = {};
  // Symbols that are not listed keep weight 0 and get no code; a symbol listed twice would keep
  // its last weight.
  for (auto& w : weights) frequencies[w.first] = w.second;
  return build_huffman_table(frequencies);
}

bool read_table(const std::vector<uint8_t>& bytes, HuffmanTable* table) {
  DataStream input(bytes.data(), StreamKind::memory, static_cast<int32_t>(bytes.size()), StreamMode::read);
  return read_huffman_table(input, table);
}

// Kraft sum in units of 2^-31; a complete code sums to 2^31.
uint64_t code_space(const HuffmanTable& table) {
  uint64_t space = 0;
  for (int length = 1; length <= table.max_length; ++length) {
    // A code of length n takes 2^(31-n) units, so counts 1, 1, 2 give 2^30 + 2^29 + 2 * 2^28 =
    // 2^31. The cast comes before the shift because that sum does not fit a signed 32-bit integer.
    space += static_cast<uint64_t>(table.counts[length]) << (kHuffmanMaxLength - length);
  }
  return space;
}

// Encodes the symbols through the fast packer, checks it writes what the
// core BitWriter writes, and decodes them back.
void expect_codes_round_trip(const HuffmanTable& table, const std::vector<uint8_t>& symbols) {
  const EncodeTable encode = make_encode_table(table);
  CodeBitWriter fast(16);
  BitWriter reference(0);
  for (uint8_t s : symbols) {
    fast.put(encode.codes[s], encode.lengths[s]);
    // The highest bit of a code goes out first, which is the order the decoder needs to tell codes
    // of different lengths apart.
    for (int bit = encode.lengths[s] - 1; bit >= 0; --bit) reference.write_bit((encode.codes[s] >> bit) & 1);
  }
  ASSERT_TRUE(fast.finish());
  // Eight free bits mean that no partial byte is pending; otherwise the byte begun is counted too,
  // as finish() also pads to a whole byte.
  const int32_t reference_length = reference.free_bits() == 8 ? reference.length() : reference.length() + 1;
  uint8_t* reference_bytes = reference.take_buffer();  // padded with 1 bits
  ASSERT_EQ(fast.length(), reference_length);
  EXPECT_EQ(0, std::memcmp(fast.data(), reference_bytes, static_cast<size_t>(reference_length)));
  // take_buffer hands the buffer over to the caller, who has to free it.
  std::free(reference_bytes);

  DecodeTable decode;
  ASSERT_TRUE(decode.build(table));
  CodeBitReader bits(fast.data(), fast.length());
  for (size_t i = 0; i < symbols.size(); ++i) {
    bits.refill();
    ASSERT_EQ(decode.decode(bits), symbols[i]) << "symbol " << i;
  }
  EXPECT_FALSE(bits.overrun());
  // Fewer than 8 bits may be left, which is the padding alone. 13 code bits fill 2 bytes, and 13 +
  // 8 = 21 is more than 16.
  EXPECT_GT(bits.bits_consumed() + 8, fast.length() * 8);
}

TEST(HuffmanBuildTest, StoredFormsOfTheSmallCases) {
  // The expected bytes are the largest length, the count for each length from 1 up, then the
  // symbols in code order. So 2, 0, 4 means no 1-bit codes and four 2-bit codes. Within a length
  // the heavier symbol comes first, hence 200 before 7, and equal weights keep symbol order. A
  // lone symbol is stored as one 1-bit code.
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint32_t>> weights;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"four equal weights give 2-bit codes", {{10, 5}, {20, 5}, {30, 5}, {40, 5}}, {2, 0, 4, 10, 20, 30, 40}},
      {"two symbols give 1-bit codes", {{7, 1}, {200, 9}}, {1, 2, 200, 7}},
      {"one symbol", {{65, 1000}}, {1, 1, 65}},
      {"all zero keeps one symbol", {}, {1, 1, 0}},
      {"skewed weights", {{0, 1}, {1, 1}, {2, 2}, {3, 4}}, {3, 1, 1, 2, 3, 2, 0, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stored(build(c.weights)), c.expected) << c.name;
  }
}

// For the weights 2,2,1,1 both possible shapes cost 12 bits, so a changed tie rule would not show
// in the compressed size, only in these exact bytes.
TEST(HuffmanBuildTest, NewNodeStandsBehindEqualWeights) {
  // 3,1,1,1: the node of the last two (2) goes behind 3, then takes the
  // remaining 1 before 3 is touched, so 3 gets a 1-bit code.
  EXPECT_EQ(stored(build({{0, 3}, {1, 1}, {2, 1}, {3, 1}})), (std::vector<uint8_t>{3, 1, 1, 2, 0, 1, 2, 3}));
  // 2,2,1,1: the node (2) goes behind both 2s and is combined next with
  // the second of them, giving 1, 2, 3, 3; in front of them it would give
  // four 2-bit codes.
  EXPECT_EQ(stored(build({{0, 2}, {1, 2}, {2, 1}, {3, 1}})), (std::vector<uint8_t>{3, 1, 1, 2, 0, 1, 2, 3}));
}

TEST(HuffmanBuildTest, UniformDistributionGivesIdentityMarker) {
  uint32_t frequencies[kHuffmanSymbols];
  for (auto& f : frequencies) f = 1234;
  HuffmanTable table = build_huffman_table(frequencies);
  EXPECT_TRUE(table.identity);
  // The ordinary form would take 1 + 8 + 256 = 265 bytes. The marker cannot be mistaken for one,
  // since 255 is far above the largest length of 31.
  EXPECT_EQ(stored(table), (std::vector<uint8_t>{255, 255}));
  EXPECT_EQ(table.stored_size(), 2);
  EncodeTable encode = make_encode_table(table);
  for (int s = 0; s < kHuffmanSymbols; ++s) {
    EXPECT_EQ(encode.lengths[s], 8);
    EXPECT_EQ(encode.codes[s], static_cast<uint32_t>(s));
  }
  // All 256 values present but not all of 8 bits: an ordinary table.
  frequencies[0] = 100000;
  // Symbol 0 now holds about a quarter of the total weight of 414,670, so its code becomes much
  // shorter than 8 bits and the others can no longer all have 8.
  HuffmanTable skewed = build_huffman_table(frequencies);
  EXPECT_FALSE(skewed.identity);
  EXPECT_EQ(skewed.symbol_count, 256);
}

TEST(HuffmanBuildTest, FibonacciWeightsAreLimitedTo31Bits) {
  uint32_t frequencies[kHuffmanSymbols] = {};
  uint32_t a = 1, b = 1;
  // Fibonacci weights make the Huffman tree a single chain: without a limit the two rarest of 40
  // symbols would get 39-bit codes. The total weight, 267,914,295, still fits 32 bits.
  for (int s = 0; s < 40; ++s) {
    frequencies[s * 3] = a;  // spread over the byte values
    uint32_t next = a + b;
    a = b;
    b = next;
  }
  HuffmanTable table = build_huffman_table(frequencies);
  EXPECT_EQ(table.max_length, 31);
  EXPECT_GT(table.counts[31], 0);
  EXPECT_EQ(table.symbol_count, 40);
  EXPECT_EQ(code_space(table), uint64_t{1} << 31);  // still complete
  // Heavier symbols never get longer codes.
  EncodeTable encode = make_encode_table(table);
  // Weights never fall as s grows, so the lengths must never rise.
  for (int s = 1; s < 40; ++s) EXPECT_LE(encode.lengths[s * 3], encode.lengths[(s - 1) * 3]);
  std::vector<uint8_t> symbols;
  for (int s = 0; s < 40; ++s) symbols.push_back(static_cast<uint8_t>(s * 3));
  // Going up and then back down puts the rarest symbol, with its 31-bit code, at both the start
  // and the end of the stream.
  for (int s = 39; s >= 0; --s) symbols.push_back(static_cast<uint8_t>(s * 3));
  expect_codes_round_trip(table, symbols);
}

TEST(HuffmanCodeTest, CanonicalCodesAscendWithinAndAcrossLengths) {
  HuffmanTable table = build({{0, 1}, {1, 1}, {2, 2}, {3, 4}});
  EncodeTable encode = make_encode_table(table);
  EXPECT_EQ(encode.lengths[3], 1);
  // Codes count up from 0, and the next code is doubled for each step in length: 0, then (0+1)*2 =
  // 2, then (2+1)*2 = 6 and 7.
  EXPECT_EQ(encode.codes[3], 0u);
  EXPECT_EQ(encode.lengths[2], 2);
  EXPECT_EQ(encode.codes[2], 2u);
  EXPECT_EQ(encode.lengths[0], 3);
  EXPECT_EQ(encode.codes[0], 6u);
  EXPECT_EQ(encode.codes[1], 7u);
  // A length with no symbols still shifts the code: counts 1, 0, 4.
  HuffmanTable gap;
  ASSERT_TRUE(read_table({3, 1, 0, 4, 9, 1, 2, 3, 4}, &gap));
  EncodeTable gapped = make_encode_table(gap);
  EXPECT_EQ(gapped.codes[9], 0u);
  EXPECT_EQ(gapped.lengths[1], 3);
  // After code 0 the next value 1 is doubled twice, once for the empty length 2, giving 4. The
  // four 3-bit codes 4 to 7 then fill the code exactly.
  EXPECT_EQ(gapped.codes[1], 4u);
  EXPECT_EQ(gapped.codes[4], 7u);
}

TEST(HuffmanCodeTest, SingleSymbolCostsNoBits) {
  HuffmanTable table = build({{42, 77}});
  EXPECT_TRUE(table.single_symbol());
  EncodeTable encode = make_encode_table(table);
  // The stored table lists this symbol under length 1, but encoding uses length 0. The stream
  // therefore cannot tell how many symbols it holds; the reader has to know the count from
  // elsewhere.
  EXPECT_EQ(encode.lengths[42], 0);
  CodeBitWriter bits(16);
  for (int i = 0; i < 1000; ++i) bits.put(encode.codes[42], encode.lengths[42]);
  ASSERT_TRUE(bits.finish());
  EXPECT_EQ(bits.length(), 0);
  DecodeTable decode;
  ASSERT_TRUE(decode.build(table));
  CodeBitReader reader(bits.data(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decode.decode(reader), 42);
  EXPECT_EQ(reader.bits_consumed(), 0);
}

TEST(HuffmanCodeTest, RandomCodesDecodeThroughAllLevels) {
  // The fixed seed gives the same tables on each run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    uint32_t frequencies[kHuffmanSymbols] = {};
    // This is the number of draws, 2 to 256. Draws can hit the same symbol again, so fewer symbols
    // may end up in use, even a single one.
    const int used = 2 + static_cast<int>(random() % 255);
    for (int i = 0; i < used; ++i) {
      // Exponential spread so that many codes run past 8 and 16 bits.
      frequencies[random() % 256] = 1 + (random() % 2 ? random() % 4 : (1u << (random() % 26)));
    }
    HuffmanTable table = build_huffman_table(frequencies);
    ASSERT_LE(table.max_length, 31);
    // A lone symbol counts as one 1-bit code and fills only half the code space, so the sum is not
    // checked for it.
    if (!table.identity && table.symbol_count > 1) {
      EXPECT_EQ(code_space(table), uint64_t{1} << 31);
    }
    std::vector<uint8_t> present, symbols;
    for (int s = 0; s < kHuffmanSymbols; ++s) {
      // Only symbols with a weight have a code, so the test data is drawn from these alone.
      if (frequencies[s] > 0) present.push_back(static_cast<uint8_t>(s));
    }
    for (int i = 0; i < 2000; ++i) symbols.push_back(present[random() % present.size()]);
    expect_codes_round_trip(table, symbols);
  }
}

TEST(HuffmanReadTest, AcceptsWhatTheBuilderStores) {
  std::mt19937 random(3);
  for (int round = 0; round < 20; ++round) {
    uint32_t frequencies[kHuffmanSymbols] = {};
    // Round 0 makes one draw and so covers the single-symbol table; round 19 makes 229.
    for (int i = 0; i < 1 + round * 12; ++i) frequencies[random() % 256] = 1 + random() % 5000;
    HuffmanTable built = build_huffman_table(frequencies);
    std::vector<uint8_t> bytes = stored(built);
    bytes.push_back(0xAB);  // whatever follows stays unread
    DataStream input(bytes.data(), StreamKind::memory, static_cast<int32_t>(bytes.size()), StreamMode::read);
    HuffmanTable read;
    ASSERT_TRUE(read_huffman_table(input, &read));
    // The reader must stop right behind the table, because in a tvz block the next table or the
    // coded size follows directly.
    EXPECT_EQ(input.position(), built.stored_size());
    EXPECT_EQ(stored(read), stored(built));
  }
  HuffmanTable identity;
  ASSERT_TRUE(read_table({255, 255}, &identity));
  EXPECT_TRUE(identity.identity);
}

TEST(HuffmanReadTest, RefusesDamagedTables) {
  // 255 codes of 8 bits and 2 of 9 bits fill the code space exactly, and all 257 symbol bytes are
  // present. Only the total above 256 is wrong, so no other check can catch this table.
  std::vector<uint8_t> sum_257 = {9, 0, 0, 0, 0, 0, 0, 0, 255, 2};
  sum_257.resize(sum_257.size() + 257, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"counts summing to 257", sum_257},
      {"three 1-bit codes", {1, 3, 0, 1, 2}},
      {"over-full by one 31-bit code", [] {
         std::vector<uint8_t> t = {31, 2};
         t.resize(32, 0);
         // Index n holds the count for length n. The two 1-bit codes already fill all 2^31 units,
         // and this 31-bit code adds the smallest possible excess.
         t[31] = 1;
         t.push_back(1);
         t.push_back(2);
         t.push_back(3);
         return t;
       }()},
      {"largest length 0", {0, 1, 5}},
      {"largest length 32", {32, 1}},
      {"no bytes", {}},
      {"one byte", {1}},
      {"counts cut short", {4, 1, 1}},
      {"symbols cut short", {2, 1, 2, 7, 8}},
  };
  for (const Case& c : cases) {
    HuffmanTable table;
    EXPECT_FALSE(read_table(c.bytes, &table)) << c.name;
  }
}

TEST(HuffmanReadTest, IncompleteCodeDecodesOnlyItsCodes) {
  // One 1-bit code and one 2-bit code: the pattern 11 belongs to no code.
  HuffmanTable table;
  // The codes 0 and 10 fill three quarters of the code space. The reader accepts such a table, so
  // the decoder has to report the unused pattern itself, with -1.
  ASSERT_TRUE(read_table({2, 1, 1, 'a', 'b'}, &table));
  DecodeTable decode;
  ASSERT_TRUE(decode.build(table));
  const uint8_t data[] = {0x5F};  // 0 10 11111
  CodeBitReader bits(data, 1);
  EXPECT_EQ(decode.decode(bits), 'a');
  EXPECT_EQ(decode.decode(bits), 'b');
  EXPECT_EQ(decode.decode(bits), -1);
  // A table without symbols decodes nothing.
  HuffmanTable empty;
  // Reading succeeds with a count of 0 and it is build that refuses, so the result of build needs
  // checking even after a good read.
  ASSERT_TRUE(read_table({1, 0}, &empty));
  EXPECT_FALSE(decode.build(empty));
}

}  // namespace
}  // namespace orrisk
