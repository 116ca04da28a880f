// Bit and byte buffers: MSB-first bit readers/writers and growable byte
// buffers that the format layers use to take files apart and rebuild them.
#ifndef CORE_BIT_BUFFERS_H_
#define CORE_BIT_BUFFERS_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orrisk {

// Reads and writes bit fields and bytes over plain memory. The readers walk an array that the
// caller keeps alive, and the writers own a heap block that grows in steps until take_buffer
// passes it to the caller. Both bit classes keep a byte index and the number of bits still open in
// that byte, 1 to 8, where 8 means byte aligned. A writer that fails to get memory sets a lasting
// error flag, after which its writes do nothing and take_buffer returns null.
constexpr int32_t kBufferGrowthStep = 65536;

// Reads bit fields most significant bit first from an array it does not own.
// Past the end every read yields zeros and counts the missing bits.
class BitReader {
 public:
  BitReader(const uint8_t* data, int32_t size)
      : end_(size <= 0 || data == nullptr), data_(data), size_(size < 0 ? 0 : size) {
    if (end_) size_ = 0;
  }

  // Takes the rest of the current byte while the field reaches its end, then the top bits of the
  // next. With 3 bits left and n = 5, the low 3 bits of this byte go to result shifted by 2, and
  // the top 2 bits of the next byte fill the gap.
  uint32_t read_bits(int n) {
    if (end_) {
      overrun_bits_ += n;
      return 0;
    }
    uint32_t result = 0;
    while (n >= bits_left_) {
      uint32_t part = data_[position_] & ((1u << bits_left_) - 1);
      n -= bits_left_;
      // A shift by 32 or more is undefined, so the part of a longer field above its low 32 bits is
      // dropped.
      result |= n >= 32 ? 0 : (part << n);
      ++position_;
      bits_left_ = 8;
      if (position_ >= size_) {
        // The n bits still wanted are missing; they stay zero at the low end of result, below the
        // bits that were read.
        overrun_bits_ += n;
        end_ = true;
        return result;
      }
    }
    if (n > 0) {
      uint32_t part = (data_[position_] & ((1u << bits_left_) - 1)) >> (bits_left_ - n);
      bits_left_ -= n;
      result |= part;
    }
    return result;
  }

  uint32_t read_bit() {
    if (end_) {
      ++overrun_bits_;
      return 0;
    }
    uint32_t bit = (data_[position_] >> (bits_left_ - 1)) & 1;
    if (--bits_left_ == 0) {
      ++position_;
      bits_left_ = 8;
      // The end is flagged as soon as the last bit is consumed, not on the first read after it.
      if (position_ >= size_) end_ = true;
    }
    return bit;
  }

  // Steps back n bits, first taking back overrun bits, since those never moved the position. With
  // a one-byte array read to its end and 3 bits beyond, n = 5 cancels the 3, then 8 + 2 = 10 open
  // bits become position 0 with 2 bits left.
  void rewind_bits(int32_t n) {
    if (end_) {
      int32_t back = n < overrun_bits_ ? n : overrun_bits_;
      overrun_bits_ -= back;
      n -= back;
      // If the overrun absorbed all of n, the position is still behind the last byte and the end
      // flag must stay.
      if (n > 0) end_ = false;
    }
    int64_t left = static_cast<int64_t>(bits_left_) + n;
    int64_t pos = position_;
    while (left > 8) {
      --pos;
      left -= 8;
    }
    // Going back past the start stops at the first bit of the array.
    if (pos < 0) {
      pos = 0;
      left = 8;
    }
    position_ = static_cast<int32_t>(pos);
    bits_left_ = static_cast<int32_t>(left);
  }

  int32_t byte_position() const { return position_; }
  int32_t bits_left() const { return bits_left_; }
  bool at_end() const { return end_; }
  int32_t overrun_bits() const { return overrun_bits_; }
  int32_t size() const { return size_; }
  const uint8_t* data() const { return data_; }

 private:
  bool end_;
  int32_t overrun_bits_ = 0;
  const uint8_t* data_;
  int32_t size_;
  int32_t position_ = 0;
  int32_t bits_left_ = 8;
};

// Appends bit fields MSB first to a zero-filled buffer that grows in fixed
// steps; four spare bytes behind the current byte keep writes unchecked.
class BitWriter {
 public:
  explicit BitWriter(int32_t initial_capacity = 0) {
    capacity_ = initial_capacity > 0 ? initial_capacity : kBufferGrowthStep;
    buffer_ = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity_), 1));
    if (buffer_ == nullptr) error_ = true;
  }
  ~BitWriter() {
    if (owns_buffer_) std::free(buffer_);
  }
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;

  void write_bits(uint32_t value, int n) {
    if (error_) return;
    // A 32-bit field that starts at the last free bit of a byte touches five bytes, the current
    // one and the four spare ones, so one check covers the whole loop.
    if (length_ >= capacity_ - 4 && !grow()) return;
    while (n >= free_bits_) {
      n -= free_bits_;
      // The highest remaining bits go first. With 3 free bits and the 5-bit value 10110, 101 fills
      // this byte and the last 10 lands at the top of the next.
      buffer_[length_] |= static_cast<uint8_t>(((n >= 32 ? 0 : (value >> n))) & ((1u << free_bits_) - 1));
      ++length_;
      free_bits_ = 8;
    }
    if (n > 0) {
      buffer_[length_] |= static_cast<uint8_t>((value & ((1u << n) - 1)) << (free_bits_ - n));
      free_bits_ -= n;
    }
  }

  void write_bit(uint32_t bit) {
    if (error_) return;
    if (bit) buffer_[length_] |= static_cast<uint8_t>(1u << (free_bits_ - 1));
    if (--free_bits_ == 0) {
      ++length_;
      free_bits_ = 8;
      // Growing as soon as a byte is full lets the next call store its bit without checking the
      // room first.
      if (length_ >= capacity_ - 4) grow();
    }
  }

  // The error test is needed to end the loop: after a failure write_bit returns without changing
  // free_bits_.
  void pad_to_byte(uint32_t bit) {
    while (!error_ && free_bits_ != 8) write_bit(bit);
  }

  // Pads with fill_bit and hands the buffer over (release it with free).
  uint8_t* take_buffer() {
    if (error_) return nullptr;
    pad_to_byte(fill_bit_);
    if (error_) return nullptr;
    owns_buffer_ = false;
    uint8_t* handed = buffer_;
    buffer_ = nullptr;
    // An empty result still asks for one byte, because realloc with size 0 may free the block. If
    // shrinking fails, the old block remains valid and is returned instead.
    uint8_t* shrunk = static_cast<uint8_t*>(std::realloc(handed, length_ > 0 ? static_cast<size_t>(length_) : 1));
    return shrunk != nullptr ? shrunk : handed;
  }

  void set_fill_bit(uint32_t bit) { fill_bit_ = bit ? 1 : 0; }
  uint32_t fill_bit() const { return fill_bit_; }
  int32_t length() const { return length_; }
  int32_t free_bits() const { return free_bits_; }
  int32_t capacity() const { return capacity_; }
  bool has_error() const { return error_; }
  const uint8_t* data() const { return buffer_; }

 private:
  bool grow() {
    int32_t new_capacity = capacity_ + kBufferGrowthStep;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(buffer_, static_cast<size_t>(new_capacity)));
    if (grown == nullptr) {
      // A failed realloc leaves the old block allocated, so it is released here; the null pointer
      // keeps the destructor from freeing it again.
      std::free(buffer_);
      buffer_ = nullptr;
      error_ = true;
      return false;
    }
    // Writes OR their bits in, so the new space must be zero. The byte at length_ may already hold
    // bits and is left alone.
    std::memset(grown + length_ + 1, 0, static_cast<size_t>(new_capacity - length_ - 1));
    buffer_ = grown;
    capacity_ = new_capacity;
    return true;
  }

  bool error_ = false;
  uint32_t fill_bit_ = 1;
  uint8_t* buffer_ = nullptr;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
  int32_t free_bits_ = 8;
  bool owns_buffer_ = true;
};

// Growable byte array; keeps two spare bytes behind its length.
class ByteWriter {
 public:
  explicit ByteWriter(int32_t initial_capacity = 0) {
    capacity_ = initial_capacity > 0 ? initial_capacity : kBufferGrowthStep;
    buffer_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity_)));
    if (buffer_ == nullptr) error_ = true;
  }
  ~ByteWriter() {
    if (owns_buffer_) std::free(buffer_);
  }
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  void write_byte(uint8_t b) {
    if (error_) return;
    if (length_ >= capacity_ - 2 && !grow(1)) return;
    buffer_[length_++] = b;
  }

  // write_bytes of one byte (the same growth rule) without a copy call; the
  // arithmetic coder writes through this for memory output.
  void append_byte(uint8_t b) {
    if (error_) return;
    // This grows one byte earlier than write_byte: at a capacity of 65536 it grows at length
    // 65533, write_byte at 65534.
    if (length_ + 1 >= capacity_ - 2 && !grow(1)) return;
    buffer_[length_++] = b;
  }

  void write_bytes(const void* data, int32_t n) {
    if (error_ || n <= 0) return;
    // The sum is formed in 64 bits so that a large n cannot overflow it.
    if (static_cast<int64_t>(length_) + n >= static_cast<int64_t>(capacity_) - 2 && !grow(n)) return;
    std::memcpy(buffer_ + length_, data, static_cast<size_t>(n));
    length_ += n;
  }

  // Ends the writer's use for output: the caller must release the block with free, and buffer_ is
  // null from here on.
  uint8_t* take_buffer() {
    if (error_) return nullptr;
    owns_buffer_ = false;
    uint8_t* handed = buffer_;
    buffer_ = nullptr;
    uint8_t* shrunk = static_cast<uint8_t*>(std::realloc(handed, length_ > 0 ? static_cast<size_t>(length_) : 1));
    return shrunk != nullptr ? shrunk : handed;
  }

  uint8_t* data() { return buffer_; }
  const uint8_t* data() const { return buffer_; }
  int32_t length() const { return length_; }
  int32_t capacity() const { return capacity_; }
  void clear() { length_ = 0; }
  bool has_error() const { return error_; }
  // The writer never grows to hold more than `bytes`; a write that would
  // need it to fails it instead, so that a caller who knows the most to
  // expect is not made to allocate more.
  void set_limit(int32_t bytes) { limit_ = bytes; }

 private:
  // Grows in whole steps until n more bytes fit with two to spare.
  bool grow(int32_t n) {
    if (static_cast<int64_t>(length_) + n > limit_) return fail();
    int64_t new_capacity = capacity_;
    do {
      new_capacity += kBufferGrowthStep;
    } while (static_cast<int64_t>(length_) + n >= new_capacity - 2);
    // Room for the limit and the two spare bytes, no more.
    const int64_t most = static_cast<int64_t>(limit_) + 3;
    if (new_capacity > most) new_capacity = most;
    if (new_capacity > INT32_MAX) return fail();
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(buffer_, static_cast<size_t>(new_capacity)));
    if (grown == nullptr) return fail();
    buffer_ = grown;
    capacity_ = static_cast<int32_t>(new_capacity);
    return true;
  }
  bool fail() {
    std::free(buffer_);
    buffer_ = nullptr;
    error_ = true;
    return false;
  }

  bool error_ = false;
  uint8_t* buffer_ = nullptr;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
  int32_t limit_ = INT32_MAX;
  bool owns_buffer_ = true;
};

// Cursor over a byte array with an end flag.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, int32_t size)
      : end_(data == nullptr || size <= 0), data_(data), size_(data == nullptr || size < 0 ? 0 : size) {}

  // Reading the last byte does not set the end flag; only a read that finds nothing does, much
  // like feof.
  bool read_byte(uint8_t* out) {
    if (position_ >= size_) {
      position_ = size_;
      end_ = true;
      return false;
    }
    *out = data_[position_++];
    return true;
  }

  // Copies what is there, up to n bytes, and returns that number; a short read also sets the end
  // flag.
  int32_t read_bytes(void* destination, int32_t n) {
    if (n < 0) n = 0;
    int32_t available = size_ - position_;
    int32_t count = n < available ? n : available;
    if (count > 0) std::memcpy(destination, data_ + position_, static_cast<size_t>(count));
    position_ += count;
    if (count < n) {
      position_ = size_;
      end_ = true;
    }
    return count;
  }

  // Clamps p to the array. Unlike a read that stops exactly at the end, seeking there sets the end
  // flag at once, and seeking back clears it.
  void seek(int32_t p) {
    if (p < 0) p = 0;
    position_ = p < size_ ? p : size_;
    end_ = p >= size_;
  }

  int32_t position() const { return position_; }
  int32_t size() const { return size_; }
  bool at_end() const { return end_; }
  const uint8_t* data() const { return data_; }

 private:
  bool end_;
  const uint8_t* data_;
  int32_t size_;
  int32_t position_ = 0;
};

}  // namespace orrisk

#endif  // CORE_BIT_BUFFERS_H_
