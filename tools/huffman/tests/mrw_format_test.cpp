// mrw format: exact files of the small cases, chunks, round trips and
// damaged files.
#include "tools/huffman/mrw_format.h"

#include <gtest/gtest.h>

#include <algorithm>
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

namespace orrisk {
namespace {

using Bytes = std::vector<uint8_t>;

// The length is read while the stream still holds its buffer. take_buffer() then hands that buffer
// over, so it has to be released here, with std::free; the bytes are copied into a vector first.
Bytes take_output(DataStream& output) {
  const int32_t length = output.size();
  uint8_t* buffer = output.take_buffer();
  Bytes bytes(buffer, buffer + length);
  std::free(buffer);
  return bytes;
}

// The default name "m" gives a header of 10 bytes, and tests below use fixed offsets that rest on
// that. EXPECT does not stop the function, so a failed compression is reported and whatever was
// written is still returned.
Bytes compress(const Bytes& data, const std::string& name = "m") {
  DataStream input(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
  DataStream output(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState state;
  EXPECT_TRUE(compress_mrw(input, output, name, state)) << state.message;
  EXPECT_EQ(state.original_size, static_cast<int32_t>(data.size()));
  return take_output(output);
}

// `data` holds what had been written when decoding ended, also when `ok` is false.
struct Decoded {
  bool ok;
  std::string message;
  Bytes data;
};

// Nothing is expected here, so damaged files can pass through as well; the caller judges `ok` and
// `message`.
Decoded decompress(const Bytes& file) {
  DataStream input(file.data(), StreamKind::memory, static_cast<int32_t>(file.size()), StreamMode::read);
  DataStream output(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState state;
  Decoded result;
  result.ok = decompress_mrw(input, output, state);
  result.message = state.message;
  result.data = take_output(output);
  return result;
}

// A failed ASSERT returns from this helper only, so a caller's loop goes on with its next sample.
// Contents are compared as a bool so that a mismatch does not print the buffers.
void expect_round_trip(const Bytes& data, const char* what) {
  const Decoded back = decompress(compress(data));
  ASSERT_TRUE(back.ok) << what << ": " << back.message;
  ASSERT_EQ(back.data.size(), data.size()) << what;
  EXPECT_TRUE(back.data == data) << what;
}

// Builds the expected header without the code under test: magic, version, size with the high byte
// first, the name, its terminating zero and a check byte. The hash starts at offset 3, so it
// covers size, name and zero but neither magic nor version. The length is 9 plus the name, 10 for
// "m".
Bytes header_bytes(uint32_t size, const std::string& name) {
  Bytes h = {'M', 'Q', 2, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  h.insert(h.end(), name.begin(), name.end());
  h.push_back(0);
  h.push_back(pearson_hash(h.data() + 3, h.size() - 3));
  return h;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Values run from 0 to alphabet - 1. The generator's sequence is fixed by the standard, so a seed
// gives the same bytes on every platform.
Bytes random_bytes(size_t size, uint32_t seed, int alphabet = 256) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<uint8_t>(random() % alphabet);
  return data;
}

TEST(MrwFormatTest, ExactFilesOfTheSmallCases) {
  Bytes all_values;
  for (int r = 0; r < 3; ++r)
    for (int v = 0; v < 256; ++v) all_values.push_back(static_cast<uint8_t>(v));
  // A body opens with the longest code length, the number of codes of each length, then the
  // symbols. With a single symbol no chunk follows: {1, 1, 'e'} and the header's size of 100000
  // say everything, and the empty file takes the same form with size 0. Equally frequent byte
  // values would all get 8-bit codes, so 255, 255 marks a body stored as it is.
  struct Case {
    const char* name;
    Bytes data;
    Bytes body;  // after the header
  } cases[] = {
      {"empty file", {}, {1, 1, 0}},
      {"one repeated byte", Bytes(100000, 'e'), {1, 1, 'e'}},
      {"all byte values equally often", all_values, concat({255, 255}, all_values)},
      // a -> 0, b -> 1: 0 0 1 and five 1 bits of padding.
      {"two symbols", {'a', 'a', 'b'}, {1, 2, 'a', 'b', 0, 0, 0, 1, 0x3F}},
  };
  for (const Case& c : cases) {
    const Bytes file = compress(c.data, "in.dat");
    EXPECT_EQ(file, concat(header_bytes(static_cast<uint32_t>(c.data.size()), "in.dat"), c.body)) << c.name;
    const Decoded back = decompress(file);
    EXPECT_TRUE(back.ok) << c.name << ": " << back.message;
    EXPECT_TRUE(back.data == c.data) << c.name;
  }
}

TEST(MrwFormatTest, ChunksOf2To26Symbols) {
  // 67,108,865 varied bytes: a full chunk and one holding a single symbol.
  Bytes data(67108865);
  // Seven different values keep the data out of the two forms without chunks, the single symbol
  // and the raw body. The multiplication wraps, and bits from 16 up are used because the low bits
  // of such a generator repeat quickly.
  uint32_t x = 1;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>((x >> 16) % 7);
  }
  // Files, not memory, for the large streams: they do not grow by copying.
  const std::string packed = std::string(ORRISK_BINARY_DIR) + "/mrw_chunks_test.mrw";
  const std::string unpacked = std::string(ORRISK_BINARY_DIR) + "/mrw_chunks_test.out";
  {
    DataStream input(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
    DataStream output(packed.c_str(), StreamKind::file, 0, StreamMode::write);
    ConversionState state;
    ASSERT_TRUE(compress_mrw(input, output, "m", state)) << state.message;
  }
  std::ifstream packed_in(packed, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(packed_in)), std::istreambuf_iterator<char>());
  // The size given does not matter here, since it fills four bytes whatever its value; only the
  // header's length is wanted.
  size_t at = header_bytes(0, "m").size();
  DataStream table_input(file.data() + at, StreamKind::memory, static_cast<int32_t>(file.size() - at),
                         StreamMode::read);
  HuffmanTable table;
  ASSERT_TRUE(read_huffman_table(table_input, &table));
  at += table.stored_size();
  std::vector<uint32_t> chunks;
  // Each chunk is a four-byte size and that many bytes. Walking by the stored sizes must land
  // exactly on the end of the file, which the check after the loop shows.
  while (at + 4 <= file.size()) {
    // The top byte is widened to unsigned before the shift: as a promoted int, a value of 128 or
    // more would run into the sign bit.
    const uint32_t size = (static_cast<uint32_t>(file[at]) << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) |
                          file[at + 3];
    chunks.push_back(size);
    at += 4 + size;
  }
  EXPECT_EQ(at, file.size());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1], 1u);  // one code of at most 8 bits
  {
    DataStream input(packed.c_str(), StreamKind::file, 0, StreamMode::read);
    DataStream output(unpacked.c_str(), StreamKind::file, 0, StreamMode::write);
    ConversionState state;
    ASSERT_TRUE(decompress_mrw(input, output, state)) << state.message;
  }
  std::ifstream unpacked_in(unpacked, std::ios::binary);
  const Bytes back((std::istreambuf_iterator<char>(unpacked_in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == data);
  std::remove(packed.c_str());
  std::remove(unpacked.c_str());
}

TEST(MrwFormatTest, RoundTripsOfGeneratedBuffers) {
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"one byte", {9}},
      {"random", random_bytes(200000, 1)},
      {"skewed", [] {
         Bytes d = random_bytes(100000, 2, 3);
         d.push_back(200);
         return d;
       }()},
      {"long codes", [] {
         // Byte k appears about 2^(k/2) times: codes well past 8 bits.
         Bytes d;
         for (int k = 0; k < 36; ++k) d.insert(d.end(), size_t{1} << (k / 2), static_cast<uint8_t>(k));
         // The order leaves the counts, and so the code lengths, unchanged, but mixes long codes
         // with short ones throughout the body.
         std::shuffle(d.begin(), d.end(), std::mt19937(5));
         return d;
       }()},
  };
  for (const Case& c : cases) expect_round_trip(c.data, c.name);
}

TEST(MrwFormatTest, RoundTripsOfTheWholeCorpus) {
  // Every file of every folder, the ones the recompressors refuse included.
  int files = 0;
  for (const std::string& path : samples::all_sample_files()) {
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expect_round_trip(data, path.c_str());
    ++files;
  }
  // Guards against a listing that comes back empty or nearly so, with which the loop would pass
  // without testing much.
  EXPECT_GT(files, 40);
}

// Sizes and FNV-1a hashes of the compressed generic corpus (empty stored
// name): any change to the parse, the tables or the bit order shows here,
// also one that still round-trips.
uint64_t fnv1a(const Bytes& bytes) {
  // The recorded hashes below depend on this start value, on the multiplier and on XOR coming
  // before the multiplication, which wraps modulo 2^64.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// The smallest sizes can be checked by hand. With an empty name the header takes 9 bytes, so a
// file with at most one distinct byte value needs 9 + 3 = 12. The random megabyte is stored raw:
// 1048576 + 9 + 2 = 1048587.
TEST(MrwFormatTest, CompressedCorpusStaysTheSame) {
  struct Case {
    const char* name;
    size_t size;
    uint64_t hash;
  } cases[] = {
      {"elf-bash", 980453, 0x4b729ab97ad9e256},
      {"empty.bin", 12, 0x2ebc492bad7323f1},
      {"english-licences.txt", 89331, 0x5405902c28113b75},
      {"iso-639-3.json", 425943, 0xd3f19ab8fa7620b3},
      {"libc-headers.h", 887758, 0xa31c281772ad59ca},
      {"manpages-dev-man2.roff", 967110, 0x02b499e4f2cfe63e},
      {"nettle-manual.html", 356925, 0x9f0a3258c513b7ab},
      {"one-byte.bin", 12, 0xa591c4a66fe2e169},
      {"random-1MiB.bin", 1048587, 0x61909a549aedd650},
      {"sensor-readings.csv", 322567, 0xece279b78b914749},
      {"server.log", 535798, 0x77dbff63a6ef82f1},
      {"words-american-english.txt", 551201, 0x8d67e373ff7ce6b9},
      {"xkb-rules-base.xml", 133014, 0xcf9e68465ab4610e},
      {"zeros-1MiB.bin", 12, 0xf1012d9897c6e356},
  };
  // testdata/ holds the small ones unchanged; the wider corpus, when it is
  // configured, all of them.
  size_t checked = 0;
  for (const Case& c : cases) {
    const std::string path = samples::sample_path(std::string("generic/") + c.name);
    // An empty path means the sample is not available. Skipped samples are not counted, so the
    // check after the loop notices when too few were compared.
    if (path.empty()) continue;
    ++checked;
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Bytes file = compress(data, "");
    EXPECT_EQ(file.size(), c.size) << c.name;
    EXPECT_EQ(fnv1a(file), c.hash) << c.name;
  }
#ifdef ORRISK_CORPUS
  EXPECT_EQ(checked, sizeof cases / sizeof cases[0]);
#else
  EXPECT_GE(checked, 3u);
#endif
}

TEST(MrwDamageTest, DamagedTablesAndBodies) {
  // 255 codes of 8 bits and 2 of 9 fill the code space exactly, 255/256 + 2/512 = 1, so only the
  // number of symbols, 257 for 256 byte values, is wrong.
  Bytes sum_257 = {9, 0, 0, 0, 0, 0, 0, 0, 255, 2};
  sum_257.resize(sum_257.size() + 257, 1);
  // Headers here are valid, so each refusal comes from table or body. In the incomplete table a is
  // 0 and b is 10, which leaves 11 unused, and 0xDF begins with 11. Size 30 against a one-byte
  // chunk fails because 8 bits hold at most 8 one-bit codes.
  struct Case {
    const char* name;
    uint32_t size;
    Bytes body;
    const char* message;
  } cases[] = {
      {"counts summing to 257", 5, sum_257, "errors in canonical table"},
      {"over-full table", 5, {1, 3, 1, 2, 3}, "errors in canonical table"},
      {"table cut short", 5, {3, 1, 1}, "errors in canonical table"},
      {"table without symbols", 5, {1, 0, 0, 0, 0, 1, 0}, "errors in canonical table"},
      {"code outside an incomplete table", 2, {2, 1, 1, 'a', 'b', 0, 0, 0, 1, 0xDF}, "errors in canonical table"},
      {"identity body cut short", 10, {255, 255, 1, 2, 3}, "file sizes do not match"},
      {"chunk size past the end", 3, {1, 2, 'a', 'b', 0, 0, 1, 0, 0x3F}, "file sizes do not match"},
      {"chunk shorter than its symbols", 30, {1, 2, 'a', 'b', 0, 0, 0, 1, 0x3F}, "file sizes do not match"},
      {"missing chunk", 3, {1, 2, 'a', 'b'}, "file sizes do not match"},
  };
  for (const Case& c : cases) {
    const Decoded back = decompress(concat(header_bytes(c.size, "d"), c.body));
    EXPECT_FALSE(back.ok) << c.name;
    EXPECT_EQ(back.message, c.message) << c.name;
  }
  Bytes bad_check = compress({1, 2, 3});
  // Offset 7 is the name, after three bytes of magic and version and four of size. 'm' becomes 'M'
  // and the check byte no longer fits.
  bad_check[7] ^= 0x20;
  EXPECT_EQ(decompress(bad_check).message, "this should not have happened :-(");
}

TEST(MrwDamageTest, TruncatedAndFlippedFilesNeverCrash) {
  const Bytes data = random_bytes(30000, 8, 20);
  const Bytes file = compress(data);
  // Every length up to 400 is tried, which takes in the header, the table and the start of the
  // body; after that every 61st is enough.
  for (size_t cut = 0; cut < file.size(); cut += (cut < 400 ? 1 : 61)) {
    EXPECT_FALSE(decompress(Bytes(file.begin(), file.begin() + cut)).ok) << "cut at " << cut;
  }
  std::mt19937 random(23);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = file;
    for (int flips = 1 + round % 3; flips > 0; --flips) {
      // Flips start at offset 11, behind the 10 header bytes and the table's first byte, so the
      // stored size stays intact. The body has no checksum and two flips can cancel out, so
      // decoding may succeed; then only the length is certain.
      damaged[11 + random() % (damaged.size() - 11)] ^= static_cast<uint8_t>(1u << (random() % 8));
    }
    const Decoded back = decompress(damaged);
    if (back.ok) {
      EXPECT_EQ(back.data.size(), data.size());
    }
  }
  for (int round = 0; round < 50; ++round) {
    // 3,000 bytes hold 24,000 bits, too few for a million symbols even at one bit each. A
    // single-symbol table would still be accepted, so the fixed seeds matter: they repeat the same
    // garbage in each run.
    EXPECT_FALSE(decompress(concat(header_bytes(1000000, "g"), random_bytes(3000, 300 + round))).ok);
  }
}

}  // namespace
}  // namespace orrisk
