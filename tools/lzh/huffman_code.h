// Length-limited canonical Huffman code over byte values, shared by the tvz
// and mrw formats: building a code from frequencies, its stored table, the
// encode table and a table-driven decoder.
#ifndef TOOLS_LZH_HUFFMAN_CODE_H_
#define TOOLS_LZH_HUFFMAN_CODE_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/data_stream.h"

namespace orrisk {

constexpr int kHuffmanSymbols = 256;
constexpr int kHuffmanMaxLength = 31;
constexpr int kDecodeLevelBits = 8;

// A code as stored: L, count[1..L] and the symbols in table order, or the
// identity marker (every byte value its own 8-bit code).
struct HuffmanTable {
  bool identity = false;
  int max_length = 0;                           // L
  uint8_t counts[kHuffmanMaxLength + 1] = {};   // counts[1..L]
  int symbol_count = 0;
  uint8_t symbols[kHuffmanSymbols] = {};

  // A lone symbol is coded with no bits at all.
  bool single_symbol() const { return !identity && symbol_count == 1; }
  // Bytes the table takes in a file.
  int stored_size() const { return identity ? 2 : 1 + max_length + symbol_count; }
};

HuffmanTable build_huffman_table(const uint32_t frequencies[kHuffmanSymbols]);

// Serialises the table into `out` (at least 1 + 31 + 256 bytes); returns
// the number of bytes.
int store_huffman_table(const HuffmanTable& table, uint8_t* out);
bool write_huffman_table(const HuffmanTable& table, DataStream& output);

// Reads a stored table; false on a short read, counts summing past 256, a
// largest length outside 1..31 or codes that over-fill the code space.
bool read_huffman_table(DataStream& input, HuffmanTable* table);

struct EncodeTable {
  uint8_t lengths[kHuffmanSymbols] = {};  // 0: no bits (lone symbol) or no code
  uint32_t codes[kHuffmanSymbols] = {};
};

EncodeTable make_encode_table(const HuffmanTable& table);

// MSB-first bit packer for code words of up to 31 bits; the tokens and
// chunks are collected here before their coded size is known. Produces the
// same bytes as BitWriter, with a 64-bit accumulator instead of a bit loop.
class CodeBitWriter {
 public:
  explicit CodeBitWriter(int64_t initial_capacity) {
    capacity_ = initial_capacity > 16 ? initial_capacity : 16;
    buffer_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity_)));
    if (buffer_ == nullptr) error_ = true;
  }
  ~CodeBitWriter() { std::free(buffer_); }
  CodeBitWriter(const CodeBitWriter&) = delete;
  CodeBitWriter& operator=(const CodeBitWriter&) = delete;

  inline void put(uint32_t code, int length) {
    accumulator_ = (accumulator_ << length) | code;
    pending_ += length;
    if (pending_ >= 32) {
      if (length_ + 8 > capacity_ && !grow()) return;
      pending_ -= 32;
      const uint32_t word = static_cast<uint32_t>(accumulator_ >> pending_);
      buffer_[length_] = static_cast<uint8_t>(word >> 24);
      buffer_[length_ + 1] = static_cast<uint8_t>(word >> 16);
      buffer_[length_ + 2] = static_cast<uint8_t>(word >> 8);
      buffer_[length_ + 3] = static_cast<uint8_t>(word);
      length_ += 4;
    }
  }

  // Completes the last byte with 1 bits and flushes; returns false when
  // memory ran out at any point.
  bool finish() {
    if ((pending_ & 7) != 0) put((1u << (8 - (pending_ & 7))) - 1, 8 - (pending_ & 7));
    if (length_ + 8 > capacity_ && !grow()) return false;
    while (pending_ > 0 && !error_) {
      pending_ -= 8;
      buffer_[length_++] = static_cast<uint8_t>(accumulator_ >> pending_);
    }
    return !error_;
  }

  void clear() {
    length_ = 0;
    pending_ = 0;
    accumulator_ = 0;
  }
  const uint8_t* data() const { return buffer_; }
  int64_t length() const { return length_; }
  bool has_error() const { return error_; }

 private:
  bool grow() {
    if (error_) return false;
    int64_t bigger = capacity_ * 2;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(buffer_, static_cast<size_t>(bigger)));
    if (grown == nullptr) {
      error_ = true;
      return false;
    }
    buffer_ = grown;
    capacity_ = bigger;
    return true;
  }

  uint8_t* buffer_ = nullptr;
  int64_t capacity_ = 0;
  int64_t length_ = 0;
  uint64_t accumulator_ = 0;
  int pending_ = 0;
  bool error_ = false;
};

// MSB-first reader over a buffer that yields zeros past its end; the caller
// compares bits_consumed() with the buffer's bits to tell damaged data.
class CodeBitReader {
 public:
  CodeBitReader(const uint8_t* data, int64_t size) : data_(data), size_(size) { refill(); }

  // Keeps at least 32 valid bits in the window.
  inline void refill() {
    if (position_ + 8 <= size_) {
      const uint8_t* p = data_ + position_;
      uint64_t word = (static_cast<uint64_t>(p[0]) << 56) | (static_cast<uint64_t>(p[1]) << 48) |
                      (static_cast<uint64_t>(p[2]) << 40) | (static_cast<uint64_t>(p[3]) << 32) |
                      (static_cast<uint64_t>(p[4]) << 24) | (static_cast<uint64_t>(p[5]) << 16) |
                      (static_cast<uint64_t>(p[6]) << 8) | static_cast<uint64_t>(p[7]);
      window_ |= word >> available_;
      position_ += (63 - available_) >> 3;
      available_ |= 56;
      return;
    }
    while (available_ <= 56) {
      uint64_t byte = position_ < size_ ? data_[position_] : 0;
      window_ |= byte << (56 - available_);
      ++position_;
      available_ += 8;
    }
  }
  inline uint32_t peek(int n) const { return static_cast<uint32_t>(window_ >> (64 - n)); }
  inline void consume(int n) {
    window_ <<= n;
    available_ -= n;
  }
  // Up to 32 bits.
  inline uint32_t read(int n) {
    if (n == 0) return 0;
    uint32_t value = peek(n);
    consume(n);
    return value;
  }
  int64_t bits_consumed() const { return position_ * 8 - available_; }
  bool overrun() const { return bits_consumed() > size_ * 8; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t position_ = 0;
  uint64_t window_ = 0;
  int available_ = 0;
};

// Tree of direct-lookup tables, the first indexed by the next min(L, 8)
// bits, each deeper one by the next bits of the longer codes below it.
class DecodeTable {
 public:
  // False when the table has no code at all or memory runs out.
  bool build(const HuffmanTable& table);

  // Next symbol, or -1 for a bit pattern that belongs to no code. Needs at
  // least 31 valid bits in the reader (refill before).
  inline int decode(CodeBitReader& bits) const {
    if (zero_bit_symbol_ >= 0) return zero_bit_symbol_;
    uint32_t entry = entries_[bits.peek(root_bits_)];
    while ((entry >> kKindShift) == kKindLink) {
      bits.consume(own_table_bits(entry));
      entry = entries_[link_offset(entry) + bits.peek(link_bits(entry))];
    }
    if ((entry >> kKindShift) != kKindLeaf) return -1;
    bits.consume(static_cast<int>((entry >> kBitsShift) & kBitsMask));
    return static_cast<int>(entry & 0xFF);
  }

 private:
  // An entry is one 32-bit word: kind in bits 30-31; a leaf holds the bits
  // its code still uses at this level in bits 24-28 and the symbol in bits
  // 0-7; a link holds the width of the table it leads to in bits 24-28, the
  // width of its own table (the bits to consume first) in bits 20-23 and the
  // offset of the table it leads to in bits 0-19.
  static constexpr int kKindShift = 30;
  static constexpr int kBitsShift = 24;
  static constexpr uint32_t kBitsMask = 31;
  static constexpr uint32_t kKindInvalid = 0;
  static constexpr uint32_t kKindLeaf = 1;
  static constexpr uint32_t kKindLink = 2;

  static inline int link_bits(uint32_t entry) { return static_cast<int>((entry >> kBitsShift) & kBitsMask); }
  static inline uint32_t link_offset(uint32_t entry) { return entry & 0xFFFFF; }
  static inline int own_table_bits(uint32_t entry) { return static_cast<int>((entry >> 20) & 0xF); }

  struct Code {
    uint32_t code;
    int length;
    int symbol;
  };
  void fill(const std::vector<Code>& codes, size_t first, size_t last, int consumed, uint32_t offset, int width);

  std::vector<uint32_t> entries_;
  int root_bits_ = 0;
  int zero_bit_symbol_ = -1;
};

}  // namespace orrisk

#endif  // TOOLS_LZH_HUFFMAN_CODE_H_
