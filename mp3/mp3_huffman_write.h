// Main-data Huffman layer, writing side: rebuilds the main-data stream from
// the values the reading side took out of it, bit for bit.
#ifndef MP3_MP3_HUFFMAN_WRITE_H_
#define MP3_MP3_HUFFMAN_WRITE_H_

#include <cstdint>

#include "core/bit_buffers.h"
#include "mp3/mp3_tables.h"
#include "mp3/mp3_types.h"

namespace orrisk {

constexpr int32_t kHuffWriterCapacity = 5242880;

class HuffWriter {
 public:
  // capacity 0 means kHuffWriterCapacity bytes.
  explicit HuffWriter(int32_t capacity = 0) : bits_(capacity > 0 ? capacity : kHuffWriterCapacity) {}

  void encode_pair(int table, int x, int y);
  // With the table's codes (pair_codes) looked up once by the caller.
  void encode_pair(const HuffCode* codes, int x, int y) {
    const HuffCode& c = codes[(x & 15) * 16 + (y & 15)];
    write_bits(c.code, c.length);
  }
  void encode_quad(int table, int v, int w, int x, int y);
  // 0 <= n <= 32.
  void write_bits(uint32_t value, int n) {
    if (n == 0) return;
    pending_ = (pending_ << n) | (value & (0xFFFFFFFFu >> (32 - n)));
    pending_bits_ += n;
    written_ += n;
    if (pending_bits_ >= 32) {
      pending_bits_ -= 32;
      bits_.write_bits(static_cast<uint32_t>(pending_ >> pending_bits_), 32);
    }
  }
  void write_bit(uint32_t bit) { write_bits(bit & 1, 1); }
  // write_bits for a value below 2^n, n from 0 to 32, without a branch on n.
  void append_bits(uint32_t value, int n) {
    pending_ = (pending_ << n) | value;
    pending_bits_ += n;
    written_ += n;
    if (pending_bits_ >= 32) {
      pending_bits_ -= 32;
      bits_.write_bits(static_cast<uint32_t>(pending_ >> pending_bits_), 32);
    }
  }
  void reset_count() { written_ = 0; }
  int32_t written() const { return written_; }
  // Whole bytes written so far.
  int32_t length() {
    flush();
    return bits_.length();
  }
  bool has_error() const { return bits_.has_error(); }
  const uint8_t* data() {
    flush();
    return bits_.data();
  }
  // Hands the buffer over (release with free); null after an allocation failure.
  uint8_t* take_buffer() {
    flush();
    return bits_.take_buffer();
  }

 private:
  // Codes gather in a 64-bit word and go to the BitWriter 32 bits at a time.
  void flush() {
    if (pending_bits_ > 0) bits_.write_bits(static_cast<uint32_t>(pending_) & (0xFFFFFFFFu >> (32 - pending_bits_)), pending_bits_);
    pending_bits_ = 0;
  }

  BitWriter bits_;
  uint64_t pending_ = 0;
  int pending_bits_ = 0;
  int32_t written_ = 0;
};

// Mirror of read_scalefactors.
void write_scalefactors(HuffWriter& writer, const Mp3Granule& granule, int granule_in_frame, uint8_t scfsi,
                        const GranuleValues& values);

// Mirror of read_spectrum: pairs from 0 to big_values_end through the
// regions with a table other than 0, escapes and signs, then quadruples up
// to decoded_end. Left-over bits follow by the caller.
void write_spectrum(HuffWriter& writer, const Mp3Granule& granule, const GranuleValues& values);

// Mirror of read_ancillary.
void write_ancillary(HuffWriter& writer, int32_t bits, const uint8_t* data);

}  // namespace orrisk

#endif  // MP3_MP3_HUFFMAN_WRITE_H_
