// Main-data Huffman layer, writing side: rebuilds the main-data stream from
// the values the reading side took out of it, bit for bit.
#ifndef MP3_MP3_HUFFMAN_WRITE_H_
#define MP3_MP3_HUFFMAN_WRITE_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mp3/mp3_tables.h"
#include "mp3/mp3_types.h"

namespace orrisk {

constexpr int32_t kHuffWriterCapacity = 5242880;

// MSB-first writer into a growing buffer. Bits gather in a 64-bit word and
// every append stores the word's settled bytes with one eight-byte store,
// whether there are any or not, so the writing has no branch on the data.
class HuffWriter {
 public:
  // capacity 0 means kHuffWriterCapacity bytes.
  explicit HuffWriter(int32_t capacity = 0) {
    capacity_ = (capacity > 0 ? capacity : kHuffWriterCapacity) + kSlack;
    buffer_ = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity_), 1));
    if (buffer_ == nullptr) fail();
  }
  ~HuffWriter() {
    if (buffer_ != spare_) std::free(buffer_);
  }
  HuffWriter(const HuffWriter&) = delete;
  HuffWriter& operator=(const HuffWriter&) = delete;

  // 0 <= n <= 32.
  void write_bits(uint32_t value, int n) {
    if (n == 0) return;
    append_bits(value & (0xFFFFFFFFu >> (32 - n)), n);
  }
  void write_bit(uint32_t bit) { append_bits(bit & 1, 1); }
  // write_bits for a value below 2^n, n from 0 to 56 (the pending bits stay
  // within the 64-bit word), without a branch on n.
  void append_bits(uint64_t value, int n) {
    written_ += n;
    if (__builtin_expect(length_ + kSlack > capacity_, 0)) grow();
    store_bits(buffer_, &length_, &pending_, &pending_bits_, value, n);
  }
  void reset_count() { written_ = 0; }
  int32_t written() const { return written_; }
  // Whole bytes written so far.
  int32_t length() const { return length_; }
  bool has_error() const { return error_; }
  // The bytes so far; a partial last byte follows them, zero-filled.
  const uint8_t* data() const { return buffer_; }
  // Pads a partial last byte with 1 bits and hands the buffer over
  // (release with free); null after an allocation failure.
  uint8_t* take_buffer() {
    if (pending_bits_ != 0) append_bits((1u << (8 - pending_bits_)) - 1, 8 - pending_bits_);
    if (error_) return nullptr;
    uint8_t* handed = buffer_;
    const int32_t length = length_;
    buffer_ = spare_;
    capacity_ = kSlack;
    length_ = 0;
    uint8_t* shrunk = static_cast<uint8_t*>(std::realloc(handed, length > 0 ? static_cast<size_t>(length) : 1));
    return shrunk != nullptr ? shrunk : handed;
  }

 private:
  friend class HuffAppender;
  // Room for one eight-byte store behind the last whole byte.
  static constexpr int32_t kSlack = 8;

  // The append itself, on state held by the writer or by an appender, with
  // room for the store made beforehand.
  static inline void store_bits(uint8_t* buffer, int32_t* length, uint64_t* pending, int* pending_bits,
                                uint64_t value, int n) {
    *pending = (*pending << n) | value;
    *pending_bits += n;
    // The pending bits at the top of the word, zeros below them; 0 bits
    // pending give an all-zero word (the shift by 64 is split in two).
    uint64_t word = (*pending << 1) << (63 - *pending_bits);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    std::memcpy(buffer + *length, &word, sizeof word);
    *length += *pending_bits >> 3;
    *pending_bits &= 7;
  }
  static constexpr int32_t kGrowthStep = 1 << 20;

  void grow() {
    if (error_) {
      // Writes go on into the spare word, and are lost.
      length_ = 0;
      return;
    }
    const int32_t new_capacity = capacity_ + kGrowthStep;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(buffer_, static_cast<size_t>(new_capacity)));
    if (grown == nullptr) {
      std::free(buffer_);
      fail();
      return;
    }
    buffer_ = grown;
    capacity_ = new_capacity;
  }
  void fail() {
    error_ = true;
    buffer_ = spare_;
    capacity_ = kSlack;
    length_ = 0;
  }

  uint8_t* buffer_ = nullptr;
  int32_t capacity_ = 0;  // bytes, the slack included
  int32_t length_ = 0;    // whole bytes
  bool error_ = false;
  uint64_t pending_ = 0;  // the last pending_bits_ bits, newest lowest
  int pending_bits_ = 0;  // 0 to 7 between appends
  int32_t written_ = 0;
  uint8_t spare_[kSlack] = {};
};

// HuffWriter::append_bits over a copy of the writer's state, handed back
// when the appender goes: the eight-byte stores into the buffer may alias
// anything behind a reference, so through the writer itself every field
// would go through memory between two appends. The writer is not used while
// an appender of it lives.
class HuffAppender {
 public:
  explicit HuffAppender(HuffWriter& writer)
      : writer_(writer),
        buffer_(writer.buffer_),
        capacity_(writer.capacity_),
        length_(writer.length_),
        pending_(writer.pending_),
        pending_bits_(writer.pending_bits_),
        written_(writer.written_) {}
  ~HuffAppender() { hand_back(); }
  HuffAppender(const HuffAppender&) = delete;
  HuffAppender& operator=(const HuffAppender&) = delete;

  void append_bits(uint64_t value, int n) {
    written_ += n;
    if (__builtin_expect(length_ + HuffWriter::kSlack > capacity_, 0)) grow();
    HuffWriter::store_bits(buffer_, &length_, &pending_, &pending_bits_, value, n);
  }

 private:
  void hand_back() {
    writer_.length_ = length_;
    writer_.pending_ = pending_;
    writer_.pending_bits_ = pending_bits_;
    writer_.written_ = written_;
  }
  // The writer grows (or fails) as in its own append; the appender's own
  // address is never handed out, so that its fields can stay in registers.
  void grow() {
    hand_back();
    writer_.grow();
    buffer_ = writer_.buffer_;
    capacity_ = writer_.capacity_;
    length_ = writer_.length_;
  }

  HuffWriter& writer_;
  uint8_t* buffer_;
  int32_t capacity_;
  int32_t length_;
  uint64_t pending_;
  int pending_bits_;
  int32_t written_;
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
