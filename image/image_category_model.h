// The residual-category model of the predictive coder: a SymbolModel over a
// small alphabet (at most 32 symbols, here at most 17) whose whole context
// is set before each symbol. The tables of every order lie in flat arrays
// indexed by the context values and exclusion is a bit mask, so a symbol
// costs a few table reads; the counts, escapes, exclusions and halvings are
// those of the SymbolModel, so every interval handed to the coder is the
// one the tree model gives.
#ifndef IMAGE_IMAGE_CATEGORY_MODEL_H_
#define IMAGE_IMAGE_CATEGORY_MODEL_H_

#include <cstdint>
#include <cstring>

#include "core/arithmetic_coder.h"

namespace orrisk {
namespace image {

// Row j: 0xFF in the bytes 0 to j, 0 in the others; written as bytes, so
// that the masks fit the counts on either byte order.
struct CategoryLanes {
  uint8_t up_to[8][8];
};
constexpr CategoryLanes make_category_lanes() {
  CategoryLanes lanes{};
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) lanes.up_to[j][i] = i <= j ? 0xFF : 0;
  }
  return lanes;
}
inline constexpr CategoryLanes kCategoryLanes = make_category_lanes();

class CategoryModel {
 public:
  static constexpr int32_t kMaxSymbols = 32;
  static constexpr int32_t kMaxOrder = 3;

  CategoryModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit);
  ~CategoryModel();
  CategoryModel(const CategoryModel&) = delete;
  CategoryModel& operator=(const CategoryModel&) = delete;

  // False when the tables could not be allocated or the sizes are outside
  // what the model handles.
  bool valid() const { return tables_ != nullptr; }

  // The context of the next symbol, values[0] the most recent, max_order
  // values each in 0 to context_range - 1: the tables that max_order calls
  // of SymbolModel::shift_context would reach.
  inline void set_context(const int32_t* values) {
    // Each order's tables are indexed by its context values as digits.
    int32_t index = 0;
    for (int32_t k = 1; k <= max_order_; ++k) {
      index = index * range_ + values[k - 1];
      current_[k] = first_[k] + static_cast<size_t>(index) * stride_;
    }
  }

  // The same for a model of order 2 or 3 whose values are at hand.
  inline void set_context(int32_t newest, int32_t older) {
    current_[1] = first_[1] + static_cast<size_t>(newest) * stride_;
    current_[2] = first_[2] + static_cast<size_t>(newest * range_ + older) * stride_;
  }
  inline void set_context(int32_t newest, int32_t older, int32_t oldest) {
    current_[1] = first_[1] + static_cast<size_t>(newest) * stride_;
    const int32_t pair = newest * range_ + older;
    current_[2] = first_[2] + static_cast<size_t>(pair) * stride_;
    current_[3] = first_[3] + static_cast<size_t>(pair * range_ + oldest) * stride_;
  }

  // Almost every symbol is found in the table of the longest context, where
  // nothing is excluded yet; that case is coded here without a loop over
  // the orders or a data-decided branch, the rest out of line.
  __attribute__((always_inline)) inline void encode(ArithmeticCoder& coder, int32_t x) {
    uint8_t* t = current_[max_order_];
    const uint32_t present = mask_of(t);
    const uint32_t sum = sum_of(t);
    const uint32_t escape = t[kEscape];
    if (((present >> x) & 1) == 0) {
      encode_after_escape(coder, x, sum, escape, present, t[kNumber]);
      return;
    }
    const uint32_t above = count_above(t, x);
    CodeInterval interval;
    interval.scale = sum + escape;
    interval.low_count = above;
    interval.high_count = above + t[kCounts + x];
    if (interval.scale != 1) coder.encode(interval);
    update(t, x);
  }

  // Returns -1 when a damaged stream escapes below the lowest order.
  __attribute__((always_inline)) inline int32_t decode(ArithmeticCoder& coder) {
    uint8_t* t = current_[max_order_];
    const uint32_t sum = sum_of(t);
    const uint32_t scale = sum + t[kEscape];
    // Nothing offered: the escape is certain and the coder untouched.
    if (sum == 0) return decode_below(coder, max_order_ - 1, 0, symbol_count_);
    // The count itself, a second division after the coder's step, is not
    // needed: count >= a holds exactly when code - low >= step * a, so the
    // escape test and the search compare against multiples of the step.
    if (!coder.decode_count_below(scale, sum)) {
      CodeInterval interval;
      interval.scale = scale;
      interval.low_count = sum;
      interval.high_count = scale;
      coder.decode(interval);
      return decode_below(coder, max_order_ - 1, mask_of(t), symbol_count_ - t[kNumber]);
    }
    uint32_t step = (coder.high() - coder.low() + 1) / scale;  // the coder's own step
    if (step == 0) step = 1;
    // Symbols own their ranges from the top down: the highest offered
    // symbol starts at 0, so the lowest ends at the sum. The search starts
    // there, at the common small categories.
    const uint8_t* c = t + kCounts;
    const uint64_t offset = coder.code() - coder.low();
    uint32_t above = sum;
    uint32_t rest = mask_of(t);
    int32_t x = 0;
    while (rest != 0) {
      x = __builtin_ctz(rest);
      above -= c[x];
      if (offset >= static_cast<uint64_t>(step) * above) break;
      rest &= rest - 1;
    }
    const uint32_t low_count = above;
    CodeInterval interval;
    interval.scale = scale;
    interval.low_count = low_count;
    interval.high_count = low_count + c[x];
    coder.decode(interval);
    update(t, x);
    return x;
  }

 private:
  // One table, in bytes: the sum of its counts (16 bits), the largest count
  // since the last halving, how many symbols have a count, the escape count
  // it gives with nothing excluded, the mask of the symbols with a count
  // (32 bits), then the
  // counts, one byte each (the limit keeps them below 256), padded to 16
  // or 32 so that sums over them take whole words.
  static constexpr int32_t kSum = 0;
  static constexpr int32_t kLargest = 2;
  static constexpr int32_t kNumber = 3;
  static constexpr int32_t kEscape = 4;
  static constexpr int32_t kMask = 8;
  static constexpr int32_t kCounts = 16;

  static uint32_t mask_of(const uint8_t* t) {
    uint32_t mask;
    std::memcpy(&mask, t + kMask, sizeof mask);
    return mask;
  }
  static void set_mask(uint8_t* t, uint32_t mask) { std::memcpy(t + kMask, &mask, sizeof mask); }
  static uint32_t sum_of(const uint8_t* t) {
    uint16_t sum;
    std::memcpy(&sum, t + kSum, sizeof sum);
    return sum;
  }
  static void set_sum(uint8_t* t, uint32_t sum) {
    const uint16_t v = static_cast<uint16_t>(sum);
    std::memcpy(t + kSum, &v, sizeof v);
  }

  // Sum of the counts of the symbols above x: the sum less the counts up
  // to x, eight counts to a word. The common small categories need only
  // the first word.
  inline uint32_t count_above(const uint8_t* t, int32_t x) const {
    const int32_t last = x >> 3;
    uint64_t pairs = 0;
    for (int32_t w = 0; w <= last; ++w) {
      uint64_t counts;
      std::memcpy(&counts, t + kCounts + 8 * w, sizeof counts);
      if (w == last) {
        uint64_t mask;
        std::memcpy(&mask, kCategoryLanes.up_to[x & 7], sizeof mask);
        counts &= mask;
      }
      // Byte pairs into 16-bit lanes: at most 4 * 510 each, no carries.
      pairs += (counts & 0x00FF00FF00FF00FFull) + ((counts >> 8) & 0x00FF00FF00FF00FFull);
    }
    return sum_of(t) - static_cast<uint32_t>((pairs * 0x0001000100010001ull) >> 48);
  }

  // The escape count of SymbolModel for a table of `number` symbols with a
  // count, `unexcluded` symbols not excluded.
  static inline uint32_t escape_count(uint32_t number, uint32_t unexcluded, uint32_t largest) {
    const uint32_t b = unexcluded;
    const uint32_t d = b - number;
    if (d == b) return 1;
    if (d == 0) return 0;
    // Mostly the largest count makes the quotient 0; the division is only
    // needed when it does not.
    const uint32_t numerator = (b - d) * d;
    const uint32_t denominator = b * largest;
    return numerator < denominator ? 1 : numerator / denominator + 1;
  }

  // escape_count with nothing excluded, for a table with at least one
  // count, without branches in the common case.
  inline uint32_t counted_escape(uint32_t number, uint32_t largest) const {
    const uint32_t b = static_cast<uint32_t>(symbol_count_);
    const uint32_t numerator = number * (b - number);  // 0 once every symbol has a count
    const uint32_t denominator = b * largest;
    if (__builtin_expect(numerator >= denominator, 0)) return numerator / denominator + 1;
    return number != b ? 1 : 0;
  }

  // Counts x in table t, halving its counts at the limit.
  __attribute__((always_inline)) inline void update(uint8_t* t, int32_t x) {
    const uint32_t n = t[kCounts + x] + 1u;
    t[kCounts + x] = static_cast<uint8_t>(n);
    const uint32_t largest = t[kLargest];
    t[kLargest] = static_cast<uint8_t>(n > largest ? n : largest);
    set_sum(t, sum_of(t) + 1);
    t[kNumber] = static_cast<uint8_t>(t[kNumber] + (n == 1));
    set_mask(t, mask_of(t) | 1u << x);
    if (n >= static_cast<uint32_t>(count_limit_)) halve(t);
    t[kEscape] = static_cast<uint8_t>(counted_escape(t[kNumber], t[kLargest]));
  }
  void halve(uint8_t* t);
  // The rest of a symbol after the escape from the longest context.
  void encode_after_escape(ArithmeticCoder& coder, int32_t x, uint32_t sum, uint32_t escape, uint32_t present,
                           int32_t number);
  // The orders from `order` down, with the symbols of `excluded` excluded.
  int32_t decode_below(ArithmeticCoder& coder, int32_t order, uint32_t excluded, int32_t unexcluded);
  // Sum, offered mask and escape count of table t with `excluded` masked.
  inline void totalize(const uint8_t* t, uint32_t excluded, int32_t unexcluded, uint32_t* sum, uint32_t* offered,
                       uint32_t* escape, int32_t* offered_number) const;

  int32_t symbol_count_;
  int32_t range_;
  int32_t max_order_;
  int32_t count_limit_;
  int32_t stride_ = 0;                     // bytes of one table
  uint8_t* first_[kMaxOrder + 1] = {};    // first table of each order
  uint8_t* current_[kMaxOrder + 1] = {};  // current table of each order
  uint8_t* tables_ = nullptr;              // every table, stride_ bytes each
};

}  // namespace image
}  // namespace orrisk

#endif  // IMAGE_IMAGE_CATEGORY_MODEL_H_
