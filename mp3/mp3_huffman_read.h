// Main-data Huffman layer, reading side: takes scalefactors, spectral
// values, left-over bits and ancillary bits out of the main-data stream.
#ifndef MP3_MP3_HUFFMAN_READ_H_
#define MP3_MP3_HUFFMAN_READ_H_

#include <cstdint>
#include <cstring>

#include "core/library_frame.h"
#include "mp3/mp3_tables.h"
#include "mp3/mp3_types.h"

namespace orrisk {

// MSB-first reader over the whole main-data stream with a 16-bit window for
// table lookups; yields zeros past the end. Mirrors HuffWriter.
class HuffReader {
 public:
  HuffReader(const uint8_t* data, int32_t size);

  // 0 <= n <= 32.
  uint32_t read_bits(int n) {
    if (n == 0) return 0;
    uint32_t value = peek32() >> (32 - n);
    position_ += n;
    consumed_ += n;
    return value;
  }
  uint32_t read_bit() {
    uint32_t bit = 0;
    int64_t byte = position_ >> 3;
    if (byte < size_) bit = (data_[byte] >> (7 - (position_ & 7))) & 1;
    ++position_;
    ++consumed_;
    return bit;
  }
  // The next 16 bits, first bit in bit 15.
  uint32_t window() const { return peek32() >> 16; }
  // The next 32 bits, first bit in bit 31, for reading up to 32 bits whose
  // count is known only after looking (then skip_read(count)).
  uint32_t peek() const { return peek32(); }
  void skip_read(int n) {
    position_ += n;
    consumed_ += n;
  }

  void decode_pair(int table, int* x, int* y) { decode_pair(pair_decoder(table), x, y); }
  // The same with the table's decoder looked up once by the caller.
  void decode_pair(const PairDecoder& decoder, int* x, int* y) {
    const HuffLookup* level = decoder.entries;
    if (level == nullptr) {
      *x = *y = 0;
      return;
    }
    int bits = decoder.first_bits;
    for (;;) {
      const HuffLookup& entry = level[window() >> (16 - bits)];
      if (entry.length != 0) {
        position_ += entry.length;
        consumed_ += entry.length;
        *x = entry.value_or_next >> 4;
        *y = entry.value_or_next & 15;
        return;
      }
      position_ += bits;
      consumed_ += bits;
      level = decoder.entries + entry.value_or_next;
      bits = entry.bits;
    }
  }
  // The 4-bit value v << 3 | w << 2 | x << 1 | y.
  int decode_quad(int table) { return decode_quad(quad_decoder(table)); }
  int decode_quad(const uint8_t* decoder) {
    uint8_t entry = decoder[window() >> 10];
    int length = entry & 15;
    position_ += length;
    consumed_ += length;
    return entry >> 4;
  }

  void rewind_bits(int32_t n) {
    position_ -= n;
    if (position_ < 0) position_ = 0;
    consumed_ = consumed_ > n ? consumed_ - n : 0;
  }
  void reset_count() { consumed_ = 0; }
  int32_t consumed() const { return consumed_; }
  // Bit position in the stream.
  int64_t position() const { return position_; }
  void skip_bits(int64_t n) { position_ += n; if (position_ < 0) position_ = 0; }

 private:
  // 32 bits from the current position, zeros past the end.
  uint32_t peek32() const {
    int64_t byte = position_ >> 3;
    int shift = static_cast<int>(position_ & 7);
    uint64_t v;
    if (__builtin_expect(byte + 8 <= size_, 1)) {
      // One unaligned load of eight bytes, most significant first.
      std::memcpy(&v, data_ + byte, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      v = __builtin_bswap64(v);
#endif
      return static_cast<uint32_t>((v << shift) >> 32);
    }
    if (byte + 5 <= size_) {
      const uint8_t* p = data_ + byte;
      v = (static_cast<uint64_t>(p[0]) << 32) | (static_cast<uint64_t>(p[1]) << 24) |
          (static_cast<uint64_t>(p[2]) << 16) | (static_cast<uint64_t>(p[3]) << 8) | p[4];
    } else {
      v = 0;
      for (int i = 0; i < 5; ++i) {
        v <<= 8;
        if (byte + i < size_) v |= data_[byte + i];
      }
    }
    return static_cast<uint32_t>(v >> (8 - shift));
  }

  const uint8_t* data_;
  int64_t size_;
  int64_t position_ = 0;
  int32_t consumed_ = 0;
};

// Reads part 2 of one granule of one channel into values.scalefactors.
// `granule` is 0 or 1; `scfsi` is the channel's scfsi (used in granule 1).
void read_scalefactors(HuffReader& reader, const Mp3Granule& granule, int granule_in_frame, uint8_t scfsi,
                       GranuleValues& values);

// After the scalefactors (reader counting from the granule's start): checks
// them against part2_3_length, reads big values and count1, sets
// granule.decoded_end and values.leftover_bits. The left-over bits stay in
// the stream for the caller (read_bit each). Returns false with
// "huffman decoding error (in frame #%i)" or "bad huffman table (%i) used
// (in frame #%i)".
bool read_spectrum(HuffReader& reader, Mp3Granule& granule, int32_t frame_index, GranuleValues& values,
                   ConversionState& state);

// Bits of ancillary data behind a frame's main data:
// (main data bytes + ancillary bytes) * 8 - main data bits; may be negative
// in damaged streams.
int32_t ancillary_bit_count(const Mp3Frame& frame);

// Reads `bits` (>= 0) ancillary bits into out[]: whole bytes first, the last
// bits % 8 bits right-aligned in the last byte.
void read_ancillary(HuffReader& reader, int32_t bits, uint8_t* out);

}  // namespace orrisk

#endif  // MP3_MP3_HUFFMAN_READ_H_
