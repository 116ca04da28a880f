// Bit and byte buffers: the boundary behaviour the format layers rely on.
#include "core/bit_buffers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "core/data_stream.h"

namespace orrisk {
namespace {

// Pins down what the bit and byte buffers do at their edges: reading past the end, padding the
// last byte, growing, and stopping at an output limit. Bits written with random widths are also
// read back through the reader. Buffers obtained from take_buffer belong to the test, which
// releases them with std::free.
TEST(BitReader, ReadsBigEndianAndCountsOverrun) {
  const uint8_t two[] = {0xAB, 0xCD};
  BitReader r(two, 2);
  EXPECT_EQ(r.read_bits(16), 0xABCDu);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.overrun_bits(), 0);
  EXPECT_EQ(r.read_bits(5), 0u);
  EXPECT_EQ(r.overrun_bits(), 5);

  const uint8_t one[] = {0x9C};
  BitReader s(one, 1);
  // The 8 real bits come first and the 4 missing ones read as zeros.
  EXPECT_EQ(s.read_bits(12), 0x9C0u);
  EXPECT_TRUE(s.at_end());
  EXPECT_EQ(s.overrun_bits(), 4);
  // Undoes just the 4 bits past the end, so the position is again exactly at the end.
  s.rewind_bits(4);
  EXPECT_TRUE(s.at_end());
  EXPECT_EQ(s.overrun_bits(), 0);
  // Only 8 bits lie behind the position, so a rewind of 12 has to stop at the start.
  s.rewind_bits(12);
  EXPECT_FALSE(s.at_end());
  EXPECT_EQ(s.byte_position(), 0);
  EXPECT_EQ(s.bits_left(), 8);
  EXPECT_EQ(s.read_bits(8), 0x9Cu);
}

TEST(BitReader, LastBitSetsEndAndEmptyReaderYieldsZeros) {
  const uint8_t one[] = {0x01};
  BitReader r(one, 1);
  EXPECT_EQ(r.read_bits(7), 0u);
  // Seven of eight bits are read; the end is reported only once the last is taken.
  EXPECT_FALSE(r.at_end());
  EXPECT_EQ(r.read_bit(), 1u);
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.overrun_bits(), 0);

  BitReader empty(nullptr, 0);
  EXPECT_TRUE(empty.at_end());
  EXPECT_EQ(empty.read_bits(32), 0u);
  EXPECT_EQ(empty.overrun_bits(), 32);
}

TEST(BitReader, MatchesWriterOnRandomFields) {
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, int>> fields;
  BitWriter w(64);
  for (int i = 0; i < 20000; ++i) {
    int n = static_cast<int>(rng() % 33);
    // Width 32 is handled apart because 1u << 32 is undefined.
    uint32_t v = n == 0 ? 0 : (n == 32 ? rng() : rng() & ((1u << n) - 1));
    fields.emplace_back(v, n);
    // One-bit fields go through either call by turns but are all read with read_bit, so both must
    // write the same bit.
    if (n == 1 && (i & 1)) {
      w.write_bit(v);
    } else {
      w.write_bits(v, n);
    }
  }
  int32_t length = w.length();
  uint8_t* buffer = w.take_buffer();
  ASSERT_NE(buffer, nullptr);
  // Taking the buffer may pad the last byte and so raise the length, which is why the reader gets
  // the length asked for afterwards.
  EXPECT_GE(w.length(), length);
  BitReader r(buffer, w.length());
  for (const auto& f : fields) {
    uint32_t got = f.second == 1 ? r.read_bit() : r.read_bits(f.second);
    ASSERT_EQ(got, f.first);
  }
  EXPECT_EQ(r.overrun_bits(), 0);
  std::free(buffer);
}

TEST(BitWriter, PaddingAndGrowth) {
  {
    BitWriter w;
    w.write_bits(0x1FF, 9);
    uint8_t* b = w.take_buffer();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(w.length(), 2);
    EXPECT_EQ(b[0], 0xFF);
    // The ninth bit and seven fill bits, which are ones by default; with a fill bit of 0 the same
    // byte is 0x80 below.
    EXPECT_EQ(b[1], 0xFF);
    std::free(b);
  }
  {
    BitWriter w;
    w.set_fill_bit(0);
    w.write_bits(0x1FF, 9);
    uint8_t* b = w.take_buffer();
    EXPECT_EQ(b[1], 0x80);
    std::free(b);
  }
  {
    BitWriter w;
    uint8_t* b = w.take_buffer();
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(w.length(), 0);
    std::free(b);
  }
  {
    BitWriter w(64);
    for (int i = 0; i < 60; ++i) w.write_bits(0xA5, 8);
    EXPECT_EQ(w.capacity(), 64);
    w.write_bits(0xA5, 8);
    // The 61st byte no longer fits with the spare room kept, and the buffer grows by 65536 from
    // 64.
    EXPECT_EQ(w.capacity(), 65600);
    for (int i = 61; i < 100; ++i) w.write_bits(0xA5, 8);
    EXPECT_EQ(w.capacity(), 65600);
    EXPECT_EQ(w.length(), 100);
  }
}

TEST(ByteBuffers, WriterKeepsTwoSpareBytesAndReaderEnds) {
  ByteWriter w(10);
  for (int i = 0; i < 7; ++i) w.write_byte(static_cast<uint8_t>(i));
  EXPECT_EQ(w.capacity(), 10);
  w.write_byte(7);  // length 7 reached capacity - 3: still fits with two to spare
  EXPECT_EQ(w.capacity(), 10);
  w.write_byte(8);  // length 8 = capacity - 2 grows first
  EXPECT_EQ(w.capacity(), 10 + kBufferGrowthStep);
  std::vector<uint8_t> big(200000, 3);
  w.write_bytes(big.data(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(w.length(), 9 + 200000);
  EXPECT_LT(w.length() + 2, w.capacity());
  EXPECT_EQ(w.data()[8], 8);

  ByteReader none(nullptr, 0);
  EXPECT_TRUE(none.at_end());
  const uint8_t four[] = {1, 2, 3, 4};
  ByteReader r(four, 4);
  uint8_t out[10];
  // A request for 10 bytes yields the 4 there are.
  EXPECT_EQ(r.read_bytes(out, 10), 4);
  EXPECT_TRUE(r.at_end());
  r.seek(0);
  EXPECT_FALSE(r.at_end());
  r.seek(4);
  EXPECT_TRUE(r.at_end());
}

// A writer (and a memory stream) given a limit grows up to it and fails,
// rather than grows, beyond it.
TEST(ByteBuffers, WriterLimitFailsInsteadOfGrowing) {
  for (int32_t limit : {0, 5, 100000}) {
    SCOPED_TRACE(limit);
    DataStream out(nullptr, StreamKind::memory, 3, StreamMode::write);
    out.limit_output(limit);
    std::vector<uint8_t> bytes(static_cast<size_t>(limit), 7);
    // An empty vector may have a null data pointer, so a limit of 0 skips the write.
    if (limit > 0) {
      EXPECT_EQ(out.write(bytes.data(), 1, limit), limit);
    }
    EXPECT_FALSE(out.has_error());
    EXPECT_EQ(out.size(), limit);
    // Filling up to the limit is no error; one byte more is.
    out.put_byte(1);
    EXPECT_TRUE(out.has_error());
  }
}

}  // namespace
}  // namespace orrisk
