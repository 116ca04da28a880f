// tvz format: header, parse, exact block bytes, round trips and damaged
// files.
#include "tools/lzh/tvz_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/pearson_hash.h"
#include "core/tests/sample_files.h"
#include "tools/lzh/huffman_code.h"
#include "tools/lzh/lz_match_finder.h"

namespace orrisk {
namespace {

using Bytes = std::vector<uint8_t>;

// Hands the stream's bytes to the test as a vector. The size is read before the buffer is taken,
// and the buffer then belongs to the caller, which has to release it with std::free.
Bytes take_output(DataStream& output) {
  const int32_t length = output.size();
  uint8_t* buffer = output.take_buffer();
  Bytes bytes(buffer, buffer + length);
  std::free(buffer);
  return bytes;
}

// Packs `data` from memory to memory. EXPECT is used because gtest's ASSERT macros cannot return
// from a function with a result, so after a failure the caller still gets whatever was written.
Bytes compress(const Bytes& data, const std::string& name = "x.bin") {
  DataStream input(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
  DataStream output(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState state;
  EXPECT_TRUE(compress_tvz(input, output, name, state)) << state.message;
  return take_output(output);
}

struct Decoded {
  bool ok;
  std::string message;
  Bytes data;
};

// Returns the verdict, the message and the output together, also when decoding fails, so that the
// damage tests can look at all three. Nothing is asserted here.
Decoded decompress(const Bytes& file) {
  DataStream input(file.data(), StreamKind::memory, static_cast<int32_t>(file.size()), StreamMode::read);
  DataStream output(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState state;
  Decoded result;
  result.ok = decompress_tvz(input, output, state);
  result.message = state.message;
  result.data = take_output(output);
  return result;
}

// Large outputs go through a file: a memory stream grows by copying.
Decoded decompress_through_file(const Bytes& file) {
  // One file per test: ctest runs the tests side by side.
  const std::string path = std::string(ORRISK_BINARY_DIR) + "/tvz_format_test_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".out";
  Decoded result;
  {
    DataStream input(file.data(), StreamKind::memory, static_cast<int32_t>(file.size()), StreamMode::read);
    DataStream output(path.c_str(), StreamKind::file, 0, StreamMode::write);
    ConversionState state;
    result.ok = decompress_tvz(input, output, state);
    result.message = state.message;
  }
  // Both streams ended with the block above, so the output file is no longer held open for writing
  // when it is read back.
  std::ifstream in(path, std::ios::binary);
  result.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return result;
}

// Packs, unpacks and compares. Above 4,000,000 bytes the output goes through a file. An ASSERT
// that fails here leaves only this helper, so a caller looping over several inputs goes on with
// the next one.
void expect_round_trip(const Bytes& data, const char* what) {
  const Bytes file = compress(data);
  const Decoded back = data.size() > 4000000 ? decompress_through_file(file) : decompress(file);
  ASSERT_TRUE(back.ok) << what << ": " << back.message;
  ASSERT_EQ(back.data.size(), data.size()) << what;
  EXPECT_TRUE(back.data == data) << what;
}

// Runs the match finder alone, without any coding, so that the tests can check token boundaries
// directly. Literal runs come back with distance 0 and matches with their distance; the literal
// bytes themselves are dropped.
std::vector<LzToken> parse(const Bytes& data) {
  DataStream input(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
  MatchFinder finder(input, static_cast<uint32_t>(data.size()));
  std::vector<LzToken> tokens;
  std::vector<uint8_t> literals;
  LzToken token;
  while (finder.next_token(&token, &literals)) tokens.push_back(token);
  return tokens;
}

// The standard fixes the output of mt19937 for a given seed, so each seed gives the same data on
// every platform. A smaller `alphabet` makes chance repeats likelier and so gives the parser more
// to match.
Bytes random_bytes(size_t size, uint32_t seed, int alphabet = 256) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>(random() % alphabet);
  return data;
}

// Builds the expected header independently of the library's writer. It takes 9 bytes plus the
// name, so "x.bin" gives 14. The name is not cut, which lets a test build one that is too long.
Bytes header_bytes(uint32_t size, const std::string& name) {
  Bytes h = {'T', 'Q', 5, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  h.insert(h.end(), name.begin(), name.end());
  h.push_back(0);
  // The check byte covers the four size bytes, the name and its 0, but not the magic or the
  // version.
  h.push_back(pearson_hash(h.data() + 3, h.size() - 3));
  return h;
}

TEST(TvzHeaderTest, EmptyInputIsTheHeaderAlone) {
  const Bytes file = compress({}, "notes.txt");
  EXPECT_EQ(file, header_bytes(0, "notes.txt"));
  // Two magic letters, one version byte, four size bytes, the 0 and the check make 9; "notes.txt"
  // adds 9 more. No block follows when there are no tokens.
  EXPECT_EQ(file.size(), 9u + 9u);
  const Decoded back = decompress(file);
  EXPECT_TRUE(back.ok);
  EXPECT_TRUE(back.data.empty());
}

TEST(TvzHeaderTest, RecognisesOnlyConsistentHeaders) {
  // 255 characters is the longest name the header can store, so this also tests the upper limit of
  // a valid header.
  const Bytes good = compress({1, 2, 3}, std::string(255, 'n'));
  auto recognised = [](const Bytes& file, NamedHeader* header) {
    DataStream input(file.data(), StreamKind::memory, static_cast<int32_t>(file.size()), StreamMode::read);
    bool result = recognise_tvz(input, header);
    // Checked for refused headers too, since the input has to be rewound whatever the answer is.
    EXPECT_EQ(input.position(), 0);
    return result;
  };
  NamedHeader header;
  ASSERT_TRUE(recognised(good, &header));
  EXPECT_EQ(header.version, 5);
  EXPECT_EQ(header.original_size, 3u);
  EXPECT_EQ(header.stored_name, std::string(255, 'n'));

  Bytes bad_check = good;
  // The name fills offsets 7 to 261, its 0 is at 262 and the check byte at 263, which is 8 + 255.
  bad_check[8 + 255] ^= 1;
  Bytes other_version = header_bytes(0, "a");
  other_version[2] = 7;
  // The check byte is already in the vector here, hence 4 is subtracted and not 3: for the name
  // "a" the header has 10 bytes, and the 6 hashed ones are the size, 'a' and 0.
  other_version.back() = pearson_hash(other_version.data() + 3, other_version.size() - 4);
  // With 256 characters the terminating 0 falls just outside the 256 bytes searched for it.
  Bytes long_name = header_bytes(0, std::string(256, 'n'));
  // 0x80000000 is 2^31, the smallest size that is refused.
  Bytes huge = header_bytes(0x80000000u, "a");
  Bytes cut = header_bytes(5, "abc");
  cut.pop_back();
  EXPECT_FALSE(recognised(bad_check, &header));
  EXPECT_TRUE(recognised(other_version, &header));
  EXPECT_EQ(header.version, 7);
  EXPECT_FALSE(recognised(long_name, &header));
  EXPECT_FALSE(recognised(huge, &header));
  EXPECT_FALSE(recognised(cut, &header));
  EXPECT_FALSE(recognised({'T', 'Q'}, &header));
}

TEST(TvzParseTest, ThousandEqualBytes) {
  const std::vector<LzToken> tokens = parse(Bytes(1000, 'z'));
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].length, 1);
  EXPECT_EQ(tokens[0].distance, 0);
  // The first byte has nothing before it and is a literal. The other 999 are matches at distance 1
  // that overlap their own output: 3 * 255 + 234.
  const int lengths[] = {255, 255, 255, 234};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tokens[i + 1].length, lengths[i]);
    EXPECT_EQ(tokens[i + 1].distance, 1);
  }
}

// The two halves differ by a single byte in length. With 4,096 bytes each repeat lies one position
// too far back, so the parse finds literals only; with 4,095 the repeat is just within reach. The
// first half relies on this seed giving no chance matches inside the random block.
TEST(TvzParseTest, WindowEndsAtDistance4095) {
  Bytes block = random_bytes(4096, 11);
  Bytes twice = block;
  twice.insert(twice.end(), block.begin(), block.end());
  for (const LzToken& t : parse(twice)) EXPECT_EQ(t.distance, 0) << "a match across 4,096 bytes";
  Bytes shorter(block.begin(), block.end() - 1);
  Bytes repeated = shorter;
  repeated.insert(repeated.end(), shorter.begin(), shorter.end());
  const std::vector<LzToken> tokens = parse(repeated);
  bool found = false;
  for (const LzToken& t : tokens) found |= t.distance == 4095;
  EXPECT_TRUE(found);
}

TEST(TvzParseTest, NearestOfEqualMatchesAndLiteralRunLimit) {
  // "abcd" twice then again: the third copy matches both earlier ones with
  // the same length and takes the nearer.
  Bytes data = {'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'x', 'a', 'b', 'c', 'd', 'y'};
  // The last "abcd" starts at 9, with earlier copies at 4 and 0. Both match four bytes, so the
  // distance is 9 - 4 = 5 and not 9. The token lengths 4 + 4 + 1 + 4 + 1 cover all 14 bytes.
  std::vector<LzToken> tokens = parse(data);
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].length, 4);  // abcd
  EXPECT_EQ(tokens[0].distance, 0);
  EXPECT_EQ(tokens[1].length, 4);
  EXPECT_EQ(tokens[1].distance, 4);
  EXPECT_EQ(tokens[2].length, 1);  // x
  EXPECT_EQ(tokens[3].length, 4);
  EXPECT_EQ(tokens[3].distance, 5);
  EXPECT_EQ(tokens[4].length, 1);  // y
  // Incompressible bytes: literal runs of 255.
  tokens = parse(random_bytes(600, 5));
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].length, 255);
  EXPECT_EQ(tokens[1].length, 255);
  EXPECT_EQ(tokens[2].length, 90);
}

// Pins the block layout byte for byte: three tables, a four-byte coded size, then the code bits.
// Each table holds its longest code length, the number of codes of each length, and the symbols in
// code order. The bits come to 20, and four 1 bits fill up the third byte.
TEST(TvzBlockTest, ExactBytesOfThousandEqualBytes) {
  const Bytes file = compress(Bytes(1000, 0), "z");
  Bytes expected = header_bytes(1000, "z");
  const Bytes block = {
      3, 1, 1, 2, 255, 0, 1, 234,  // lengths: 255 -> 0, 0 -> 10, 1 -> 110, 234 -> 111
      1, 2, 1, 0,                  // categories: 1 -> 0, literal run -> 1
      1, 1, 0,                     // the lone literal byte costs no bits
      0, 0, 0, 3,                  // coded size
      // 110 1 | 0 0 0 | 0 0 0 | 0 0 0 | 111 0 0 | 10 | 1111
      0xD0, 0x07, 0x2F};
  expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(file, expected);
}

TEST(TvzBlockTest, BlockWithoutLiteralsStoresAOneSymbolLiteralTable) {
  // A long repetition is all matches after the first byte, and its second
  // block has no literal run at all.
  const Bytes data(1 + 65536 * 255 + 255 * 10, 'q');
  const Bytes file = compress(data);
  size_t at = header_bytes(0, "x.bin").size();
  for (int block = 0; block < 2; ++block) {
    DataStream input(file.data() + at, StreamKind::memory, static_cast<int32_t>(file.size() - at), StreamMode::read);
    HuffmanTable lengths, distances, literals;
    ASSERT_TRUE(read_huffman_table(input, &lengths));
    ASSERT_TRUE(read_huffman_table(input, &distances));
    ASSERT_TRUE(read_huffman_table(input, &literals));
    bool has_end = false;
    // Length symbol 0 ends a block, so every block's length table must contain it, even where no
    // token uses it.
    for (int i = 0; i < lengths.symbol_count; ++i) has_end |= lengths.symbols[i] == 0;
    EXPECT_TRUE(has_end);
    if (block == 1) {
      // Three bytes are the longest length, one count and one symbol: a table is stored even
      // though the block has no literals to code.
      EXPECT_EQ(literals.stored_size(), 3);
    }
    uint8_t size[4];
    ASSERT_EQ(input.read(size, 1, 4), 4);
    // Steps over the tables, the size field and the coded bytes to the start of the next block.
    // The size is stored most significant byte first.
    at += input.position() + ((static_cast<uint32_t>(size[0]) << 24) | (size[1] << 16) | (size[2] << 8) | size[3]);
  }
  // The second block ends exactly at the end of the file, so nothing may follow the last block.
  EXPECT_EQ(at, file.size());
  expect_round_trip(data, "two blocks of matches");
}

// The two runs lie on either side of the longest match: after the first literal, 255 equal bytes
// leave a match of 254, and 256 leave one of exactly 255.
TEST(TvzRoundTripTest, GeneratedBuffers) {
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"one byte", {0x42}},
      {"two bytes", {7, 7}},
      {"three equal bytes", {7, 7, 7}},
      {"255-byte run", Bytes(255, 1)},
      {"256-byte run", Bytes(256, 1)},
      {"random", random_bytes(300000, 1)},
      {"small alphabet", random_bytes(200000, 2, 4)},
      {"all byte values", [] {
         Bytes d;
         for (int r = 0; r < 50; ++r)
           for (int v = 0; v < 256; ++v) d.push_back(static_cast<uint8_t>(v));
         return d;
       }()},
  };
  for (const Case& c : cases) expect_round_trip(c.data, c.name);
}

TEST(TvzRoundTripTest, TokenCountsAroundTheBlockLimit) {
  // One literal and then matches of 255: 65,536 tokens fill one block
  // exactly, one more starts a second.
  for (size_t tokens : {size_t{65536}, size_t{65537}}) {
    const Bytes data(1 + (tokens - 1) * 255, 'r');
    // Confirms that the data really gives the intended token count; without this the round trip
    // could pass while missing the block limit.
    ASSERT_EQ(parse(data).size(), tokens);
    expect_round_trip(data, "block limit");
  }
}

TEST(TvzRoundTripTest, PastTheChainSweep) {
  // Text-like data over 1,048,576 positions with repeats reaching across
  // the sweep point.
  std::mt19937 random(9);
  Bytes data;
  const Bytes phrase = random_bytes(3000, 4, 16);
  while (data.size() < 1300000) {
    if (random() % 3 == 0) {
      const size_t from = random() % (phrase.size() - 300);
      // `from` is at most 2,699 and the length at most 252, so the copied range ends by 2,951 and
      // stays inside the 3,000-byte phrase.
      data.insert(data.end(), phrase.begin() + from, phrase.begin() + from + 3 + random() % 250);
    } else {
      data.push_back(static_cast<uint8_t>(random() % 40));
    }
  }
  expect_round_trip(data, "past the sweep");
}

TEST(TvzRoundTripTest, WholeCorpus) {
  // Every file of every folder, the ones the recompressors refuse included.
  int files = 0;
  for (const std::string& path : samples::all_sample_files()) {
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect_round_trip(data, path.c_str());
    ++files;
  }
  // Guards against a missing or empty sample folder, with which the loop would pass without
  // testing anything.
  EXPECT_GT(files, 40);
}

// Sizes and FNV-1a hashes of the compressed generic corpus (empty stored
// name): any change to the parse, the tables or the bit order shows here,
// also one that still round-trips.
uint64_t fnv1a(const Bytes& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

TEST(TvzRoundTripTest, CompressedCorpusStaysTheSame) {
  struct Case {
    const char* name;
    size_t size;
    uint64_t hash;
  } cases[] = {
      {"elf-bash", 699339, 0x79cb25debf58de47},
      {"empty.bin", 9, 0x2495ef7da67b2a0b},
      {"english-licences.txt", 60942, 0x5440c5f8e324ff3f},
      {"iso-639-3.json", 98467, 0xb0fda05268e0cc98},
      {"libc-headers.h", 378286, 0x08f76a3a4b1ad330},
      {"manpages-dev-man2.roff", 584162, 0x3f94e7956488ffb5},
      {"nettle-manual.html", 120427, 0x7f6ab2c062137b4a},
      {"one-byte.bin", 24, 0x0ee21bbe7df622eb},
      {"random-1MiB.bin", 1049847, 0xe9ed28e96ce327ca},
      {"sensor-readings.csv", 194600, 0xd20c7621f2f130f8},
      {"server.log", 149607, 0x42ac37b7a848cd07},
      {"words-american-english.txt", 298465, 0x7a30821d6b9b4280},
      {"xkb-rules-base.xml", 22636, 0xb871d6d97e6ff939},
      {"zeros-1MiB.bin", 1572, 0x54286f4f0c204cdb},
  };
  // testdata/ holds the small ones unchanged; the wider corpus, when it is
  // configured, all of them.
  size_t checked = 0;
  for (const Case& c : cases) {
    const std::string path = samples::sample_path(std::string("generic/") + c.name);
    if (path.empty()) continue;
    ++checked;
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name is empty, so the header takes 9 bytes, which is the whole of empty.bin. For
    // one-byte.bin the block adds tables of 4, 3 and 3 bytes, the size field of 4 and one coded
    // byte: 9 + 15 = 24.
    const Bytes file = compress(data, "");
    EXPECT_EQ(file.size(), c.size) << c.name;
    EXPECT_EQ(fnv1a(file), c.hash) << c.name;
  }
#ifdef ORRISK_CORPUS
  // With the full corpus configured a sample that cannot be found is a failure, although the loop
  // skips it.
  EXPECT_EQ(checked, sizeof cases / sizeof cases[0]);
#else
  EXPECT_GE(checked, 3u);
#endif
}

// A block written by hand: tables, then the given code bits.
Bytes hand_block(const Bytes& tables, const std::vector<std::pair<uint32_t, int>>& codes) {
  CodeBitWriter bits(16);
  for (auto& c : codes) bits.put(c.first, c.second);
  EXPECT_TRUE(bits.finish());
  Bytes block = tables;
  const uint32_t n = static_cast<uint32_t>(bits.length());
  block.insert(block.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  block.insert(block.end(), bits.data(), bits.data() + n);
  return block;
}

TEST(TvzDamageTest, HostileBlocksFailCleanly) {
  // Lengths {0, 3} as 1-bit codes, categories {0, 1}, literal 'a' alone.
  const Bytes tables = {1, 2, 0, 3, 1, 2, 0, 1, 1, 1, 'a'};
  struct Case {
    const char* name;
    // Goes into the header as the original size, so the same block can be tried against a size
    // that is too small or too large.
    uint32_t size;
    Bytes body;
    bool ok;
  } cases[] = {
      {"literal run then a match", 6, hand_block(tables, {{1, 1}, {0, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 1}}), true},
      {"match before any output", 3, hand_block(tables, {{1, 1}, {1, 1}, {0, 1}, {0, 1}}), false},
      {"more bytes than the header says", 2,
       hand_block(tables, {{1, 1}, {0, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 1}}), false},
      {"fewer bytes than the header says", 9, hand_block(tables, {{1, 1}, {0, 1}, {0, 1}}), false},
      {"coded data without its end", 3, hand_block(tables, {{1, 1}, {0, 1}}), false},
      {"over-full length table", 3, hand_block({1, 3, 0, 3, 4, 1, 2, 0, 1, 1, 1, 'a'}, {{0, 1}}), false},
      // Every code is empty: endless 5-byte literal runs without a bit.
      {"codes of no bits", 0x7FFFFFFF, hand_block({1, 1, 5, 1, 1, 0, 1, 1, 'a'}, {{0, 1}}), false},
      {"category past the history", 100,
       hand_block({1, 2, 0, 3, 1, 2, 0, 30, 1, 1, 'a'}, {{1, 1}, {0, 1}, {1, 1}, {1, 1}}), false},
      {"coded size past the end", 3, [&] {
         Bytes b = hand_block(tables, {{1, 1}, {0, 1}, {0, 1}});
         // The size field follows the 11 table bytes, so offset 14 is its lowest byte. The field
         // then claims 200 bytes, far more than the file still holds.
         b[tables.size() + 3] = 200;
         return b;
       }(), false},
  };
  for (const Case& c : cases) {
    Bytes file = header_bytes(c.size, "h");
    file.insert(file.end(), c.body.begin(), c.body.end());
    const Decoded back = decompress(file);
    EXPECT_EQ(back.ok, c.ok) << c.name << ": " << back.message;
    if (c.ok) {
      EXPECT_EQ(back.data, (Bytes{'a', 'a', 'a', 'a', 'a', 'a'}));
    } else {
      // A block that cannot be decoded and a wrong total size give different messages. Either will
      // do here, because which one comes first depends on how far the decoder gets.
      EXPECT_TRUE(back.message == "out of memory error" || back.message == "file sizes do not match") << c.name;
    }
  }
}

TEST(TvzDamageTest, TruncatedAndFlippedFilesNeverCrash) {
  Bytes data = random_bytes(20000, 21, 8);
  data.insert(data.end(), 5000, 'k');
  const Bytes file = compress(data);
  // Tries every length through the header and the first part of the block, then every 97th to keep
  // the test short. The loop stops before the full size, so each file really is cut and must be
  // refused.
  for (size_t cut = 0; cut < file.size(); cut += (cut < 400 ? 1 : 97)) {
    const Decoded back = decompress(Bytes(file.begin(), file.begin() + cut));
    EXPECT_FALSE(back.ok) << "cut at " << cut;
  }
  // The header is 14 bytes long, so 8 bytes stop after the first letter of the name and the
  // header's own message is due.
  const Decoded header_damaged = decompress(Bytes(file.begin(), file.begin() + 8));
  EXPECT_EQ(header_damaged.message, "this should not have happened :-(");
  std::mt19937 random(17);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = file;
    for (int flips = 1 + round % 3; flips > 0; --flips) {
      // Starting at 15 keeps the flips clear of the 14 header bytes, so the stored size stays
      // 25,000. Two flips in one round can hit the same bit and cancel out.
      damaged[15 + random() % (damaged.size() - 15)] ^= static_cast<uint8_t>(1u << (random() % 8));
    }
    const Decoded back = decompress(damaged);
    // A damaged block may still decode, since the only check byte covers the header. The content
    // can then differ, but success must mean that the stored size was reached.
    if (back.ok) {
      EXPECT_EQ(back.data.size(), data.size());
    }
  }
  for (int round = 0; round < 50; ++round) {
    Bytes garbage = header_bytes(1000000, "g");
    const Bytes noise = random_bytes(2000, 100 + round);
    garbage.insert(garbage.end(), noise.begin(), noise.end());
    EXPECT_FALSE(decompress(garbage).ok);
  }
}

}  // namespace
}  // namespace orrisk
