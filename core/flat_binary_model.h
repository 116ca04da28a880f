// The BinaryModel of order 0 to 2 over a small context range, its top-order
// contexts in one flat table: the same counts, halvings and rescales, so
// every interval handed to the coder is the one the tree model gives; only
// the lookup is cheaper. The count limit is a template argument, so the
// hot loops compare against a constant.
#ifndef CORE_FLAT_BINARY_MODEL_H_
#define CORE_FLAT_BINARY_MODEL_H_

#include <cstdint>
#include <cstdlib>

#include "core/always_inline.h"
#include "core/arithmetic_coder.h"

namespace orrisk {

template <int32_t kCountLimit>
class FlatBinaryModel {
 public:
  static_assert(kCountLimit >= 2 && kCountLimit <= 65535, "counts are 16 bits");

  FlatBinaryModel(int32_t context_range, int32_t max_order)
      : range_(context_range < 1 ? 1 : context_range), order_(max_order < 0 ? 0 : max_order) {
    size_t contexts = 1;
    for (int32_t k = 0; k < order_; ++k) contexts *= static_cast<size_t>(range_);
    size_ = 2 * contexts;
    counts_ = static_cast<uint16_t*>(std::malloc(size_ * sizeof(uint16_t)));
    // Every context starts at (1, 1), the counts the tree model gives a
    // context on its first use; no count is read before that use, so the
    // intervals are the same and coding needs no first-use test. A rescale
    // leaves (1, 1) as it is, so contexts never coded need no mark either.
    if (counts_ != nullptr) {
      for (size_t i = 0; i < size_; ++i) counts_[i] = 1;
    }
  }
  ~FlatBinaryModel() { std::free(counts_); }
  FlatBinaryModel(const FlatBinaryModel&) = delete;
  FlatBinaryModel& operator=(const FlatBinaryModel&) = delete;

  // False when the table could not be allocated.
  bool valid() const { return counts_ != nullptr; }
  int32_t range() const { return range_; }

  inline void shift_context(int32_t v) {
    if (order_ < 1 || v < 0 || v >= range_) return;
    // Order 2 is (previous value, v), order 1 just v. The previous value
    // is kept rather than taken back from the context, which would cost a
    // division per shift.
    context_ = order_ == 1 ? v : newer_ * range_ + v;
    newer_ = v;
  }
  // shift_context(older) then shift_context(newer), in one step when both
  // are in range.
  inline void shift_pair(int32_t older, int32_t newer) {
    if (order_ == 2 && static_cast<uint32_t>(older) < static_cast<uint32_t>(range_) &&
        static_cast<uint32_t>(newer) < static_cast<uint32_t>(range_)) {
      context_ = older * range_ + newer;
      newer_ = newer;
      return;
    }
    shift_context(older);
    shift_context(newer);
  }

  // For callers whose contexts are always in range and who never shift:
  // the counts of the order-1 context v, and those of the order-2 contexts
  // (older, 0), (older, 1), ..., two apiece, which a loop over the newer
  // value steps through without setting the context.
  inline uint16_t* counts_of(int32_t v) { return counts_ + 2 * static_cast<size_t>(v); }
  inline uint16_t* counts_after(int32_t older) { return counts_ + 2 * static_cast<size_t>(older) * range_; }

  ORRISK_ALWAYS_INLINE void encode(ArithmeticCoder& coder, int bit) { encode_with(coder, top(), bit); }
  ORRISK_ALWAYS_INLINE int decode(ArithmeticCoder& coder) { return decode_with(coder, top()); }

  // A bit under the context whose counts are at c. The intervals are formed
  // with masks: a branch on the bit would go either way at random for most
  // of the bits coded.
  static ORRISK_ALWAYS_INLINE void encode_with(ArithmeticCoder& coder, uint16_t* c, int bit) {
    const uint32_t ones = 0u - static_cast<uint32_t>(bit);
    const uint32_t c0 = c[0];
    coder.encode(CodeInterval{c0 & ones, c0 + (c[1] & ones), c0 + c[1]});
    count(c, bit);
  }
  static ORRISK_ALWAYS_INLINE int decode_with(ArithmeticCoder& coder, uint16_t* c) {
    const uint32_t c0 = c[0];
    const uint32_t scale = c0 + c[1];
    // Only the comparison with the count of 0 matters, which the coder
    // answers without a second division.
    const int bit = coder.decode_count_below(scale, c0) ? 0 : 1;
    const uint32_t ones = 0u - static_cast<uint32_t>(bit);
    coder.decode(CodeInterval{c0 & ones, c0 + (c[1] & ones), scale});
    count(c, bit);
    return bit;
  }
  // The same decoding for contexts whose bits are mostly foreseeable (the
  // bilevel pixels): a branch on the bit lets the processor go on with the
  // coder before the comparison is done, which the masks would make wait.
  static ORRISK_ALWAYS_INLINE int decode_foreseeable(ArithmeticCoder& coder, uint16_t* c) {
    const uint32_t scale = static_cast<uint32_t>(c[0]) + c[1];
    if (coder.decode_count_below(scale, c[0])) {
      coder.decode(CodeInterval{0, c[0], scale});
      count(c, 0);
      return 0;
    }
    coder.decode(CodeInterval{c[0], scale, scale});
    count(c, 1);
    return 1;
  }

  void rescale(uint32_t shift) {
    shift %= 32;
    for (size_t i = 0; i < size_; ++i) counts_[i] = halve(counts_[i], shift);
  }

 private:
  static inline uint16_t halve(uint16_t c, uint32_t shift) {
    const uint32_t v = static_cast<uint32_t>(c) >> shift;
    return static_cast<uint16_t>(v == 0 ? 1 : v);
  }
  static inline void count(uint16_t* c, int bit) {
    const uint16_t n = static_cast<uint16_t>(c[bit] + 1);
    c[bit] = n;
    if (n >= kCountLimit) {
      c[0] = halve(c[0], 1);
      c[1] = halve(c[1], 1);
    }
  }
  inline uint16_t* top() { return counts_ + 2 * static_cast<size_t>(context_); }

  int32_t range_;
  int32_t order_;
  size_t size_ = 0;
  int32_t context_ = 0;
  int32_t newer_ = 0;  // the most recent context value
  uint16_t* counts_ = nullptr;
};

// The coding calls of the tree model's encode_bit and decode_bit, so that
// code over either model is written once.
template <int32_t kCountLimit>
ORRISK_ALWAYS_INLINE void encode_bit(FlatBinaryModel<kCountLimit>& model, ArithmeticCoder& coder, int bit) {
  model.encode(coder, bit);
}
template <int32_t kCountLimit>
ORRISK_ALWAYS_INLINE int decode_bit(FlatBinaryModel<kCountLimit>& model, ArithmeticCoder& coder) {
  return model.decode(coder);
}

}  // namespace orrisk

#endif  // CORE_FLAT_BINARY_MODEL_H_
