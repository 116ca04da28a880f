// The symbol models of the predictive and the index coder: a SymbolModel
// over a small alphabet (the residual categories, at most 17 symbols; the
// palette indices, mostly up to 257) whose whole context is set before each
// symbol. The tables of every order lie in flat arrays indexed by the
// context values and exclusion is a bit mask, so a symbol costs a few table
// reads; the counts, escapes, exclusions and halvings are those of the
// SymbolModel, so every interval handed to the coder is the one the tree
// model gives.
#ifndef IMAGE_IMAGE_CATEGORY_MODEL_H_
#define IMAGE_IMAGE_CATEGORY_MODEL_H_

#include <cstdint>
#include <cstring>

#include "core/arithmetic_coder.h"

namespace orrisk {
namespace image {

// Row j of up_to: 0xFF in the bytes 0 to j, 0 in the others; row b of
// spread: 0xFF in byte i where bit i of b is set. Written as bytes, so that
// the masks fit the counts on either byte order.
struct CategoryLanes {
  uint8_t up_to[8][8];
  uint8_t spread[256][8];
};
constexpr CategoryLanes make_category_lanes() {
  CategoryLanes lanes{};
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) lanes.up_to[j][i] = i <= j ? 0xFF : 0;
  }
  for (int b = 0; b < 256; ++b) {
    for (int i = 0; i < 8; ++i) lanes.spread[b][i] = (b >> i) & 1 ? 0xFF : 0;
  }
  return lanes;
}
inline constexpr CategoryLanes kCategoryLanes = make_category_lanes();

// kWords 64-bit words of symbol mask: up to 64 * kWords symbols.
template <int kWords>
class FlatSymbolModel {
 public:
  static constexpr int32_t kMaxSymbols = 64 * kWords;
  static constexpr int32_t kMaxOrder = 3;

  FlatSymbolModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit);
  ~FlatSymbolModel();
  FlatSymbolModel(const FlatSymbolModel&) = delete;
  FlatSymbolModel& operator=(const FlatSymbolModel&) = delete;

  // False when the tables could not be allocated or the sizes are outside
  // what the model handles.
  bool valid() const { return tables_ != nullptr; }
  // Whether a model of these sizes is within what the model handles (its
  // tables may still fail to be allocated).
  static bool fits(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit);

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

  // Where the tables of the longest context lie: the table of the context
  // (a, b) of a model of order 2 is at first + a * older + b * oldest, that
  // of (c, a, b) of a model of order 3 at first + c * newest + a * older +
  // b * oldest; for callers that keep these at hand and multiply them out
  // side by side.
  struct TopLayout {
    uint8_t* first;
    size_t newest;
    size_t older;
    size_t oldest;
  };
  TopLayout top_layout() const {
    const size_t stride = static_cast<size_t>(stride_);
    const size_t range = static_cast<size_t>(range_);
    return {first_[max_order_], range * range * stride, range * stride, stride};
  }

  // The table of the longest context (newest, older) of a model of order
  // 2, for encode_in and decode_in: only that table is needed unless the
  // symbol escapes from it.
  inline uint8_t* top_table(int32_t newest, int32_t older) const {
    return first_[2] + static_cast<size_t>(newest * range_ + older) * stride_;
  }

  // Almost every symbol is found in the table of the longest context, where
  // nothing is excluded yet; that case is coded here without a loop over
  // the orders or a data-decided branch, the rest out of line.
  // x must lie in 0 to symbol_count - 1.
  __attribute__((always_inline)) inline void encode(ArithmeticCoder& coder, int32_t x) {
    encode_top(coder, current_[max_order_], x, [] {});
  }
  // Returns -1 when a damaged stream escapes below the lowest order.
  __attribute__((always_inline)) inline int32_t decode(ArithmeticCoder& coder) {
    return decode_top(coder, current_[max_order_], [] {});
  }

  // A model of order 2: the symbol under the context (newest, older).
  __attribute__((always_inline)) inline void encode_at(ArithmeticCoder& coder, int32_t x, int32_t newest,
                                                       int32_t older) {
    encode_in(coder, top_table(newest, older), x, newest, older, 0);
  }
  __attribute__((always_inline)) inline int32_t decode_at(ArithmeticCoder& coder, int32_t newest, int32_t older) {
    return decode_in(coder, top_table(newest, older), newest, older, 0);
  }

  // The same under the context (newest, older, oldest) of a model of order
  // 2 (oldest unused) or 3, whose top table t is at hand: the tables of the
  // shorter contexts are only looked up after an escape.
  __attribute__((always_inline)) inline void encode_in(ArithmeticCoder& coder, uint8_t* t, int32_t x,
                                                       int32_t newest, int32_t older, int32_t oldest) {
    encode_top(coder, t, x, [&] { set_context_values(newest, older, oldest); });
  }
  __attribute__((always_inline)) inline int32_t decode_in(ArithmeticCoder& coder, uint8_t* t, int32_t newest,
                                                          int32_t older, int32_t oldest) {
    return decode_top(coder, t, [&] { set_context_values(newest, older, oldest); });
  }

 private:
  struct Mask {
    uint64_t word[kWords];
  };

  inline void set_context_values(int32_t newest, int32_t older, int32_t oldest) {
    if (max_order_ == 3) {
      set_context(newest, older, oldest);
    } else {
      set_context(newest, older);
    }
  }

  // `prepare` sets the context of every order before the out-of-line steps
  // after an escape, which need the shorter contexts' tables.
  template <typename Prepare>
  __attribute__((always_inline)) inline void encode_top(ArithmeticCoder& coder, uint8_t* t, int32_t x,
                                                        Prepare prepare) {
    if (((mask_of(t)[x >> 6] >> (x & 63)) & 1) == 0) {
      prepare();
      encode_after_escape(coder, x);
      return;
    }
    const uint32_t above = count_above(t, x);
    CodeInterval interval;
    interval.scale = sum_of(t) + escape_of(t);
    interval.low_count = above;
    interval.high_count = above + t[kCounts + x];
    if (interval.scale != 1) coder.encode(interval);
    update_counted(t, x);
  }

  template <typename Prepare>
  __attribute__((always_inline)) inline int32_t decode_top(ArithmeticCoder& coder, uint8_t* t, Prepare prepare) {
    const uint32_t sum = sum_of(t);
    const uint32_t scale = sum + escape_of(t);
    // Nothing offered: the escape is certain and the coder untouched.
    if (sum == 0) {
      prepare();
      return decode_after_escape(coder, false);
    }
    // The count itself, a second division after the coder's step, is not
    // needed: count >= a holds exactly when code - low >= step * a, so the
    // escape test and the search compare against multiples of the step.
    const uint32_t step = coder.decode_step(scale);
    const uint64_t offset = coder.decode_offset();
    if (offset >= static_cast<uint64_t>(step) * sum) {
      CodeInterval interval;
      interval.scale = scale;
      interval.low_count = sum;
      interval.high_count = scale;
      coder.decode(interval);
      prepare();
      return decode_after_escape(coder, true);
    }
    // Symbols own their ranges from the top down: the highest offered
    // symbol starts at 0, so the lowest ends at the sum. The search starts
    // there, at the common small categories.
    const uint8_t* c = t + kCounts;
    const uint64_t* present = mask_of(t);
    uint32_t above = sum;
    int32_t x = 0;
    for (int32_t w = 0; w < kWords; ++w) {
      bool found = false;
      for (uint64_t rest = present[w]; rest != 0; rest &= rest - 1) {
        x = 64 * w + __builtin_ctzll(rest);
        above -= c[x];
        if (offset >= static_cast<uint64_t>(step) * above) {
          found = true;
          break;
        }
      }
      if (found) break;
    }
    CodeInterval interval;
    interval.scale = scale;
    interval.low_count = above;
    interval.high_count = above + c[x];
    coder.decode(interval);
    update_counted(t, x);
    return x;
  }

  // One table, in bytes: the sum of its counts (16 bits), how many symbols
  // have a count (16 bits), the largest count since the last halving, the
  // escape count it gives with nothing excluded (kept xor 1, so that a
  // table fresh from calloc reads as empty), the mask of the symbols with a
  // count, whether that escape count has settled (see refresh_escape),
  // then the counts, one byte each (the limit keeps them below 256),
  // padded to whole words for the sums over them.
  static constexpr int32_t kSum = 0;
  static constexpr int32_t kNumber = 2;
  static constexpr int32_t kLargest = 4;
  static constexpr int32_t kEscape = 5;
  static constexpr int32_t kSettled = 6;
  static constexpr int32_t kMask = 8;
  static constexpr int32_t kCounts = kMask + 8 * kWords;

  static const uint64_t* mask_of(const uint8_t* t) { return reinterpret_cast<const uint64_t*>(t + kMask); }
  static uint64_t* mask_of(uint8_t* t) { return reinterpret_cast<uint64_t*>(t + kMask); }
  // The 16-bit fields of a table, unaligned.
  static uint32_t field_of(const uint8_t* t, int32_t at) {
    uint16_t v;
    std::memcpy(&v, t + at, sizeof v);
    return v;
  }
  static void set_field(uint8_t* t, int32_t at, uint32_t value) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(t + at, &v, sizeof v);
  }
  static uint32_t sum_of(const uint8_t* t) { return field_of(t, kSum); }
  static void set_sum(uint8_t* t, uint32_t sum) { set_field(t, kSum, sum); }
  static uint32_t number_of(const uint8_t* t) { return field_of(t, kNumber); }
  static void set_number(uint8_t* t, uint32_t number) { set_field(t, kNumber, number); }
  static uint32_t escape_of(const uint8_t* t) { return t[kEscape] ^ 1u; }

  static inline uint64_t count_word(const uint8_t* c, int32_t w) {
    uint64_t counts;
    std::memcpy(&counts, c + 8 * w, sizeof counts);
    return counts;
  }
  // Byte pairs into 16-bit lanes, at most 510 each: sixteen words of them
  // add up without carries.
  static inline uint64_t pair_lanes(uint64_t counts) {
    return (counts & 0x00FF00FF00FF00FFull) + ((counts >> 8) & 0x00FF00FF00FF00FFull);
  }
  static inline uint32_t lanes_sum(uint64_t pairs) { return static_cast<uint32_t>((pairs * 0x0001000100010001ull) >> 48); }

  // Sum of the counts of the symbols above x, eight counts to a word: the
  // sum less the counts up to x, which for the small categories is the
  // first word; the palettes take the shorter side.
  inline uint32_t count_above(const uint8_t* t, int32_t x) const {
    const uint8_t* c = t + kCounts;
    const int32_t last = x >> 3;
    uint64_t mask;
    std::memcpy(&mask, kCategoryLanes.up_to[x & 7], sizeof mask);
    const uint64_t part = count_word(c, last);
    if (kWords == 1 || 2 * last < count_words_) {
      uint64_t pairs = pair_lanes(part & mask);
      for (int32_t w = 0; w < last; ++w) pairs += pair_lanes(count_word(c, w));
      return sum_of(t) - lanes_sum(pairs);
    }
    uint64_t pairs = pair_lanes(part & ~mask);
    for (int32_t w = last + 1; w < count_words_; ++w) pairs += pair_lanes(count_word(c, w));
    return lanes_sum(pairs);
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
  // Stores the escape_count of table t (at least one count) with nothing
  // excluded. Once the largest count makes its quotient 0 the escape is the
  // least its number of symbols allows, and more counts of symbols already
  // in the table (a larger largest count) cannot change it: it has settled
  // until a new symbol or a halving.
  inline void refresh_escape(uint8_t* t) const {
    const uint32_t b = static_cast<uint32_t>(symbol_count_);
    const uint32_t number = number_of(t);
    const uint32_t numerator = number * (b - number);  // 0 once every symbol has a count
    const uint32_t denominator = b * t[kLargest];
    const bool settled = numerator < denominator;
    const uint32_t escape = settled ? (number != b ? 1 : 0) : numerator / denominator + 1;
    t[kEscape] = static_cast<uint8_t>(escape ^ 1u);
    t[kSettled] = settled ? 1 : 0;
  }

  // Adds 1 to x's count in table t and to its sum; returns the new count.
  __attribute__((always_inline)) static inline uint32_t add_count(uint8_t* t, int32_t x) {
    const uint32_t n = t[kCounts + x] + 1u;
    t[kCounts + x] = static_cast<uint8_t>(n);
    const uint32_t largest = t[kLargest];
    t[kLargest] = static_cast<uint8_t>(n > largest ? n : largest);
    set_sum(t, sum_of(t) + 1);
    return n;
  }

  // Counts x in table t, halving its counts at the limit.
  __attribute__((always_inline)) inline void update(uint8_t* t, int32_t x) {
    const uint32_t n = add_count(t, x);
    set_number(t, number_of(t) + (n == 1));
    mask_of(t)[x >> 6] |= uint64_t{1} << (x & 63);
    if (n >= static_cast<uint32_t>(count_limit_)) halve(t);
    refresh_escape(t);
  }
  // update for a symbol that already has a count in t: the mask and the
  // number of symbols stay as they are.
  __attribute__((always_inline)) inline void update_counted(uint8_t* t, int32_t x) {
    const uint32_t n = add_count(t, x);
    if (__builtin_expect(n >= static_cast<uint32_t>(count_limit_), 0)) {
      halve(t);
      refresh_escape(t);
    } else if (__builtin_expect(t[kSettled] == 0, 0)) {
      refresh_escape(t);
    }
  }
  void halve(uint8_t* t);
  // The rest of a symbol after the escape from the longest context.
  void encode_after_escape(ArithmeticCoder& coder, int32_t x);
  // The same for the decoder, after the escape was decoded (`coded`) or
  // known without coding.
  int32_t decode_after_escape(ArithmeticCoder& coder, bool coded);
  // Sum, offered mask and escape count of table t with `excluded` masked.
  inline void totalize(const uint8_t* t, const Mask& excluded, int32_t unexcluded, uint32_t* sum, Mask* offered,
                       uint32_t* escape, int32_t* offered_number) const;

  int32_t symbol_count_;
  int32_t range_;
  int32_t max_order_;
  int32_t count_limit_;
  int32_t count_words_ = 0;                // words of counts that hold symbols
  int32_t stride_ = 0;                     // bytes of one table
  uint8_t* first_[kMaxOrder + 1] = {};    // first table of each order
  uint8_t* current_[kMaxOrder + 1] = {};  // current table of each order
  uint8_t* tables_ = nullptr;              // every table, stride_ bytes each
};

// The residual categories: at most 64 symbols.
using CategoryModel = FlatSymbolModel<1>;
// Palette indices: up to a palette of 256 colours and one more (the
// alphabet is the declared colour count plus one).
using IndexModel = FlatSymbolModel<5>;

}  // namespace image
}  // namespace orrisk

#endif  // IMAGE_IMAGE_CATEGORY_MODEL_H_
