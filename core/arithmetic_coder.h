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
      for (int i = 0; i < 31; ++i) code_ = (code_ << 1) | input_bit();
    }
  }
  // An encoder writes its termination here.
  ~ArithmeticCoder() { finish(); }
  ArithmeticCoder(const ArithmeticCoder&) = delete;
  ArithmeticCoder& operator=(const ArithmeticCoder&) = delete;

  inline void encode(const CodeInterval& interval) {
    step_ = (high_ - low_ + 1) / interval.scale;
    high_ = low_ + step_ * interval.high_count - 1;
    low_ = low_ + step_ * interval.low_count;
    for (;;) {
      if (high_ < kHalf) {
        output_bit_with_follow(0);
      } else if (low_ >= kHalf) {
        output_bit_with_follow(1);
        low_ &= 0x3FFFFFFFu;
        high_ &= 0x3FFFFFFFu;
      } else {
        break;
      }
      low_ <<= 1;
      high_ = (high_ << 1) | 1;
    }
    while (low_ >= kQuarter && high_ < kThreeQuarters) {
      ++pending_;
      low_ = (low_ & 0x1FFFFFFFu) << 1;
      high_ = ((high_ ^ 0x60000000u) << 1) | 1;
    }
  }

  inline uint32_t decode_count(const CodeInterval& interval) {
    step_ = (high_ - low_ + 1) / interval.scale;
    // Only damaged input can collapse the interval; keep the division defined.
    if (step_ == 0) step_ = 1;
    return (code_ - low_) / step_;
  }

  inline void decode(const CodeInterval& interval) {
    high_ = low_ + step_ * interval.high_count - 1;
    low_ = low_ + step_ * interval.low_count;
    for (;;) {
      if (low_ >= kHalf) {
        low_ &= 0x3FFFFFFFu;
        high_ &= 0x3FFFFFFFu;
        code_ &= 0x3FFFFFFFu;
      } else if (high_ >= kHalf) {
        break;
      }
      low_ <<= 1;
      high_ = (high_ << 1) | 1;
      code_ = (code_ << 1) | input_bit();
    }
    while (low_ >= kQuarter && high_ < kThreeQuarters) {
      low_ = (low_ & 0x1FFFFFFFu) << 1;
      high_ = ((high_ ^ 0x60000000u) << 1) | 1;
      code_ = ((code_ - kQuarter) << 1) | input_bit();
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
  inline void output_bit(uint32_t bit) {
    bit_buffer_ = static_cast<uint8_t>((bit_buffer_ << 1) | bit);
    if (++bit_count_ == 8) {
      stream_->put_byte(bit_buffer_);
      bit_count_ = 0;
    }
  }
  inline void output_bit_with_follow(uint32_t bit) {
    output_bit(bit);
    for (; pending_ > 0; --pending_) output_bit(bit ^ 1);
  }
  inline uint32_t input_bit() {
    if (bit_count_ == 0) {
      int b = stream_->get_byte();
      if (b < 0) {
        // Past the end the input reads as zero bytes; they are counted so
        // that a decoder can tell a damaged body from a valid one, which
        // never needs more than a few.
        if (overrun_bytes_ != UINT32_MAX) ++overrun_bytes_;
        bit_buffer_ = 0;
        bit_count_ = 7;
        return 0;
      }
      bit_buffer_ = static_cast<uint8_t>(b);
      bit_count_ = 7;
      return (bit_buffer_ >> 7) & 1;
    }
    --bit_count_;
    return (bit_buffer_ >> bit_count_) & 1;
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
