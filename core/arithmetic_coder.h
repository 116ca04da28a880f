// The 31-bit integer arithmetic coder with bit-plus-follow underflow handling
// that every compressed format of the suite is coded with.
#ifndef CORE_ARITHMETIC_CODER_H_
#define CORE_ARITHMETIC_CODER_H_

#include <cstdint>

#include "core/data_stream.h"

namespace orrisk {

struct CodeInterval {
  uint32_t low_count = 0;
  uint32_t high_count = 0;
  uint32_t scale = 1;
};

class ArithmeticCoder {
 public:
  static constexpr uint32_t kTop = 0x7FFFFFFFu;
  static constexpr uint32_t kHalf = 0x40000000u;
  static constexpr uint32_t kQuarter = 0x20000000u;
  static constexpr uint32_t kThreeQuarters = 0x60000000u;

  // Mode write builds an encoder, mode read a decoder that primes itself.
  ArithmeticCoder(DataStream* stream, StreamMode mode) : stream_(stream), mode_(mode) {
    if (mode_ == StreamMode::read) {
      code_ = input_bits(31);
    }
  }
  // An encoder writes its termination here.
  ~ArithmeticCoder() { finish(); }
  ArithmeticCoder(const ArithmeticCoder&) = delete;
  ArithmeticCoder& operator=(const ArithmeticCoder&) = delete;

  // The renormalisation shifts out all settled leading bits, then all
  // straddling underflow steps, at once: the same bits, in the same order,
  // as shifting one bit at a time.
  // Forced inline: every model's inner loop codes through these, and a
  // call per symbol costs more than the coding.
  __attribute__((always_inline)) inline void encode(const CodeInterval& interval) {
    step_ = (high_ - low_ + 1) / interval.scale;
    high_ = low_ + step_ * interval.high_count - 1;
    low_ = low_ + step_ * interval.low_count;
    uint32_t differ = low_ ^ high_;
    if ((differ & kHalf) == 0) {
      int k = differ == 0 ? 31 : __builtin_clz(differ) - 1;
      uint32_t bits = low_ >> (31 - k);
      output_bits_with_follow(bits, k);
      low_ = (low_ << k) & kTop;
      high_ = ((high_ << k) | ((1u << k) - 1)) & kTop;
    }
    int m = underflow_steps();
    if (m > 0) {
      pending_ += m;
      low_ = (low_ << m) & 0x3FFFFFFFu;
      high_ = kHalf | ((high_ << m) & 0x3FFFFFFFu) | ((1u << m) - 1);
    }
  }

  __attribute__((always_inline)) inline uint32_t decode_count(const CodeInterval& interval) {
    step_ = (high_ - low_ + 1) / interval.scale;
    // Only damaged input can collapse the interval; keep the division defined.
    if (step_ == 0) step_ = 1;
    return (code_ - low_) / step_;
  }

  // Whether decode_count for this scale would return less than `threshold`,
  // without its second division; decode follows as after decode_count.
  __attribute__((always_inline)) inline bool decode_count_below(uint32_t scale, uint32_t threshold) {
    step_ = (high_ - low_ + 1) / scale;
    if (step_ == 0) step_ = 1;
    return code_ - low_ < static_cast<uint64_t>(step_) * threshold;
  }

  __attribute__((always_inline)) inline void decode(const CodeInterval& interval) {
    high_ = low_ + step_ * interval.high_count - 1;
    low_ = low_ + step_ * interval.low_count;
    uint32_t differ = low_ ^ high_;
    if ((differ & kHalf) == 0) {
      int k = differ == 0 ? 31 : __builtin_clz(differ) - 1;
      low_ = (low_ << k) & kTop;
      high_ = ((high_ << k) | ((1u << k) - 1)) & kTop;
      code_ = ((code_ << k) & kTop) | input_bits(k);
    }
    int m = underflow_steps();
    if (m > 0) {
      low_ = (low_ << m) & 0x3FFFFFFFu;
      high_ = kHalf | ((high_ << m) & 0x3FFFFFFFu) | ((1u << m) - 1);
      // m steps of code = (code - QUARTER) * 2 + bit, modulo 2^32.
      code_ = ((code_ - kHalf) << m) + kHalf + input_bits(m);
    }
  }

  // Writes the termination of an encoder once; later calls do nothing.
  void finish() {
    if (mode_ != StreamMode::write || finished_) return;
    finished_ = true;
    if (low_ < kQuarter) {
      output_bit(0);
      output_bit(1);
      for (; pending_ > 0; --pending_) output_bit(1);
    } else {
      output_bit(1);
    }
    while (bit_count_ != 0) output_bit(0);
  }

  uint32_t low() const { return low_; }
  uint32_t high() const { return high_; }
  uint32_t code() const { return code_; }
  int32_t pending() const { return pending_; }
  // Bytes a decoder has taken from beyond the end of its input.
  uint32_t overrun_bytes() const { return overrun_bytes_; }

 private:
  // Consecutive underflow steps: low reads 01... and high 10... from bit 30.
  inline int underflow_steps() const {
    if ((low_ & kHalf) != 0 || (high_ & kHalf) == 0) return 0;
    uint32_t low_ones = ~(low_ << 2);
    uint32_t high_zeros = high_ << 2;
    int a = low_ones == 0 ? 32 : __builtin_clz(low_ones);
    int b = high_zeros == 0 ? 32 : __builtin_clz(high_zeros);
    return a < b ? a : b;
  }

  inline void output_bit(uint32_t bit) {
    bit_buffer_ = static_cast<uint8_t>((bit_buffer_ << 1) | bit);
    if (++bit_count_ == 8) {
      stream_->put_byte(bit_buffer_);
      bit_count_ = 0;
    }
  }
  // Appends the low n bits of value (n <= 31), most significant first.
  inline void output_bits(uint32_t value, int n) {
    while (n > 0) {
      int room = 8 - bit_count_;
      int take = n < room ? n : room;
      uint32_t part = (value >> (n - take)) & ((1u << take) - 1);
      bit_buffer_ = static_cast<uint8_t>((static_cast<uint32_t>(bit_buffer_) << take) | part);
      bit_count_ = static_cast<uint8_t>(bit_count_ + take);
      n -= take;
      if (bit_count_ == 8) {
        stream_->put_byte(bit_buffer_);
        bit_count_ = 0;
      }
    }
  }
  // The first of n settled bits carries the owed follow bits.
  inline void output_bits_with_follow(uint32_t bits, int n) {
    uint32_t first = (bits >> (n - 1)) & 1;
    output_bit(first);
    uint32_t follow = first == 0 ? 0xFFFFFFFFu : 0u;
    while (pending_ > 0) {
      int chunk = pending_ < 24 ? pending_ : 24;
      output_bits(follow, chunk);
      pending_ -= chunk;
    }
    if (n > 1) output_bits(bits, n - 1);
  }
  // Next n input bits (n <= 31); past the end the input reads as zeros.
  inline uint32_t input_bits(int n) {
    uint32_t result = 0;
    while (n > 0) {
      if (bit_count_ == 0) load_byte();
      int take = n < bit_count_ ? n : bit_count_;
      bit_count_ = static_cast<uint8_t>(bit_count_ - take);
      result = (result << take) | ((static_cast<uint32_t>(bit_buffer_) >> bit_count_) & ((1u << take) - 1));
      n -= take;
    }
    return result;
  }
  inline void load_byte() {
    int b = stream_->get_byte();
    if (b < 0) {
      // Past the end the input reads as zero bytes; they are counted so
      // that a decoder can tell a damaged body from a valid one, which
      // never needs more than a few.
      if (overrun_bytes_ != UINT32_MAX) ++overrun_bytes_;
      b = 0;
    }
    bit_buffer_ = static_cast<uint8_t>(b);
    bit_count_ = 8;
  }
  DataStream* stream_;
  StreamMode mode_;
  uint8_t bit_buffer_ = 0;
  uint8_t bit_count_ = 0;
  bool finished_ = false;
  uint32_t code_ = 0;
  uint32_t low_ = 0;
  uint32_t high_ = kTop;
  uint32_t step_ = 0;
  int32_t pending_ = 0;
  uint32_t overrun_bytes_ = 0;
};

}  // namespace orrisk

#endif  // CORE_ARITHMETIC_CODER_H_
