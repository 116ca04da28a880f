// The 31-bit integer arithmetic coder with bit-plus-follow underflow handling
// that every compressed format of the suite is coded with.
#ifndef CORE_ARITHMETIC_CODER_H_
#define CORE_ARITHMETIC_CODER_H_

#include <cstdint>

#include "core/always_inline.h"
#include "core/data_stream.h"

#if defined(ORRISK_CODER_TRACE)
#include <vector>
#endif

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
      offset_ = input_bits(31);
    }
  }
  // An encoder writes its termination here.
  ~ArithmeticCoder() { finish(); }
  ArithmeticCoder(const ArithmeticCoder&) = delete;
  ArithmeticCoder& operator=(const ArithmeticCoder&) = delete;

  // The renormalisation shifts out all settled leading bits, then all
  // straddling underflow steps, at once: the same bits, in the same order,
  // as shifting one bit at a time. It is written without branches on the
  // interval (they would be as unpredictable as the data): a step of no
  // bits shifts by zero.
  // Forced inline: every model's inner loop codes through these, and a
  // call per symbol costs more than the coding.
  ORRISK_ALWAYS_INLINE void encode(const CodeInterval& interval) {
    record(interval);
    step_ = range_ / interval.scale;
    const uint32_t high = low_ + step_ * interval.high_count - 1;
    const uint32_t low = low_ + step_ * interval.low_count;
    const int k = settled_bits(low, high);
    const int m = underflow_steps(low, high, k);
    // The first settled bit carries the owed follow bits, its complement:
    // "b, p times !b, the other k - 1 bits" is the settled bits plus
    // p ones shifted to just below the first.
    const int owed = pending_ & ((0 - k) >> 31);
    const int n = k + owed;
    if (__builtin_expect(n <= 32, 1)) {
      const uint64_t settled = static_cast<uint64_t>(low) >> (31 - k);
      put_bits(settled + ((((uint64_t{1} << owed) - 1) << k) >> 1), n);
    } else {
      put_settled_with_long_follow(low >> (31 - k), k);
    }
    pending_ += m - owed;
    renormalise(low, step_ * (interval.high_count - interval.low_count), k, m);
  }

  ORRISK_ALWAYS_INLINE uint32_t decode_count(const CodeInterval& interval) {
    step_ = range_ / interval.scale;
    // Only damaged input can collapse the interval; keep the division defined.
    if (step_ == 0) step_ = 1;
    return offset_ / step_;
  }

  // The step of decode_count without its second division: decode_count
  // would return c or more exactly when decode_offset() >= step * c, so a
  // model can find its symbol by comparisons. decode follows as after
  // decode_count.
  ORRISK_ALWAYS_INLINE uint32_t decode_step(uint32_t scale) {
    step_ = range_ / scale;
    if (step_ == 0) step_ = 1;
    return step_;
  }
  uint32_t decode_offset() const { return offset_; }

  // Whether decode_count for this scale would return less than `threshold`.
  ORRISK_ALWAYS_INLINE bool decode_count_below(uint32_t scale, uint32_t threshold) {
    return decode_offset() < static_cast<uint64_t>(decode_step(scale)) * threshold;
  }

  ORRISK_ALWAYS_INLINE void decode(const CodeInterval& interval) {
    record(interval);
    const uint32_t high = low_ + step_ * interval.high_count - 1;
    const uint32_t low = low_ + step_ * interval.low_count;
    const int k = settled_bits(low, high);
    const int m = underflow_steps(low, high, k);
    // Every step, settled or underflow, takes the same value off the code
    // and the low end and doubles both, then the code takes in one bit: the
    // code's distance from the low end just doubles and takes in the bits.
    // (Damaged input may put the code outside the interval; the distance
    // then wraps modulo 2^32, a defined value the models bound.)
    offset_ = static_cast<uint32_t>(static_cast<uint64_t>(offset_ - step_ * interval.low_count) << (k + m));
    renormalise(low, step_ * (interval.high_count - interval.low_count), k, m);
    offset_ |= input_bits(k + m);
  }

  // Writes the termination of an encoder once; later calls do nothing.
  void finish() {
    if (mode_ != StreamMode::write || finished_) return;
    finished_ = true;
    if (low_ < kQuarter) {
      put_bits(1, 2);
      for (; pending_ > 0; pending_ -= pending_ < 32 ? pending_ : 32) {
        const int n = pending_ < 32 ? pending_ : 32;
        put_bits((uint64_t{1} << n) - 1, n);
      }
    } else {
      put_bits(1, 1);
    }
    put_bits(0, (8 - out_count_ % 8) % 8);
    while (out_count_ >= 8) {
      out_count_ -= 8;
      stream_->put_byte(static_cast<uint8_t>(out_bits_ >> out_count_));
    }
  }

#if defined(ORRISK_CODER_TRACE)
  // A build that times the coder alone on a conversion's own intervals
  // collects them here while this is set; no library build has it.
  static inline std::vector<CodeInterval>* trace = nullptr;
  static inline void record(const CodeInterval& interval) {
    if (trace != nullptr) trace->push_back(interval);
  }
#else
  static inline void record(const CodeInterval&) {}
#endif

  uint32_t low() const { return low_; }
  uint32_t high() const { return low_ + range_ - 1; }
  uint32_t code() const { return low_ + offset_; }
  int32_t pending() const { return pending_; }
  // Bytes a decoder has taken from beyond the end of its input.
  uint32_t overrun_bytes() const {
    // Whole bytes still in the window were fetched ahead, not taken.
    const uint64_t ahead = static_cast<uint64_t>(in_count_ / 8);
    const uint64_t taken = zero_bytes_ > ahead ? zero_bytes_ - ahead : 0;
    return taken < UINT32_MAX ? static_cast<uint32_t>(taken) : UINT32_MAX;
  }

 private:
  // Leading bits that low and high share within the 31-bit window.
  static inline int settled_bits(uint32_t low, uint32_t high) {
    // Masked: a shift by -1 must stay impossible, however damaged the input.
    return __builtin_clz(((low ^ high) << 1) | 1u);
  }
  // Underflow steps after the k settled bits: from the bit after the
  // first that differs (where low has 0 and high 1, as low < high), the run
  // of bits where low has 1 and high 0. Bit 30 of low & ~high is always
  // clear (settled, or the first difference), so two places of shift lose
  // nothing; bits shifted in end the run.
  static inline int underflow_steps(uint32_t low, uint32_t high, int k) {
    return __builtin_clz(~(((low & ~high) << 2) << k));
  }
  // Both renormalisation steps at once on the interval [low, low + range):
  // settling k bits doubles the range k times, as does each underflow
  // step, which also takes the quarter off.
  inline void renormalise(uint32_t low, uint32_t range, int k, int m) {
    const int shift = k + m;
    const uint32_t keep = kTop >> (m != 0);
    low_ = static_cast<uint32_t>(static_cast<uint64_t>(low) << shift) & keep;
    // k + m never exceeds 31 while the interval is whole; the wide shift
    // keeps a garbled one (hostile input) defined.
    range_ = static_cast<uint32_t>(static_cast<uint64_t>(range) << shift);
  }

  // Appends the low n bits of value (n <= 32), most significant first;
  // whole 32-bit words go to the stream.
  ORRISK_ALWAYS_INLINE void put_bits(uint64_t value, int n) {
    out_bits_ = (out_bits_ << n) | value;
    out_count_ += n;
    if (out_count_ >= 32) {
      out_count_ -= 32;
      const uint32_t word = static_cast<uint32_t>(out_bits_ >> out_count_);
      stream_->put_byte(static_cast<uint8_t>(word >> 24));
      stream_->put_byte(static_cast<uint8_t>(word >> 16));
      stream_->put_byte(static_cast<uint8_t>(word >> 8));
      stream_->put_byte(static_cast<uint8_t>(word));
    }
  }
  // The k settled bits when the follow bits owed do not fit in one word.
  __attribute__((noinline)) void put_settled_with_long_follow(uint32_t bits, int k) {
    const uint32_t first = (bits >> (k - 1)) & 1;
    put_bits(first, 1);
    const uint64_t follow = first == 0 ? 0xFFFFFFFFu : 0u;
    for (int32_t left = pending_; left > 0;) {
      const int chunk = left < 32 ? left : 32;
      put_bits(follow >> (32 - chunk), chunk);
      left -= chunk;
    }
    put_bits(bits & ((1u << (k - 1)) - 1), k - 1);
  }
  // Next n input bits (n <= 32); past the end the input reads as zeros.
  ORRISK_ALWAYS_INLINE uint32_t input_bits(int n) {
    if (in_count_ < n) refill();
    const uint32_t result = static_cast<uint32_t>((in_bits_ >> 1) >> (63 - n));
    in_bits_ <<= n;
    in_count_ -= n;
    return result;
  }
  // Tops the window up to at least 57 bits, whole bytes at a time.
  __attribute__((noinline)) void refill() {
    uint8_t bytes[8];
    const int32_t want = (64 - in_count_) / 8;
    const int32_t got = stream_->read(bytes, 1, want);
    const int32_t have = got > 0 ? got : 0;
    for (int32_t i = 0; i < want; ++i) {
      const uint64_t b = i < have ? bytes[i] : 0;
      in_bits_ |= b << (56 - in_count_);
      in_count_ += 8;
    }
    // Past the end the input reads as zero bytes; they are counted so
    // that a decoder can tell a damaged body from a valid one, which
    // never needs more than a few.
    zero_bytes_ += static_cast<uint64_t>(want - have);
  }
  DataStream* stream_;
  StreamMode mode_;
  bool finished_ = false;
  // Decoder: the code less low, which is all that a symbol's count needs.
  uint32_t offset_ = 0;
  uint32_t low_ = 0;
  // high is low + range - 1.
  uint32_t range_ = kTop + 1u;
  uint32_t step_ = 0;
  int32_t pending_ = 0;
  // Encoder: bits not yet written, the newest lowest.
  uint64_t out_bits_ = 0;
  int out_count_ = 0;
  // Decoder: the look-ahead window, the next bit highest.
  uint64_t in_bits_ = 0;
  int in_count_ = 0;
  uint64_t zero_bytes_ = 0;
};

}  // namespace orrisk

#endif  // CORE_ARITHMETIC_CODER_H_
