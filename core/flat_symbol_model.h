// The SymbolModel of order 0 to 3 over a small alphabet and context range,
// for the format libraries' inner loops: every context's table in one flat
// array indexed by the context values, exclusion a bit mask, so a symbol
// costs a few table reads and no allocation. The counts, escapes,
// exclusions, halvings and rescales are those of the tree model, so every
// interval handed to the coder is the one it gives; only the lookup is
// cheaper.
#ifndef CORE_FLAT_SYMBOL_MODEL_H_
#define CORE_FLAT_SYMBOL_MODEL_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/always_inline.h"
#include "core/arithmetic_coder.h"

namespace orrisk {

// Masks over the counts of one 64-bit word, kept as counts so that they fit
// on either byte order: row j of up_to is all ones in the lanes 0 to j, row
// b of spread all ones in lane i where bit i of b is set.
template <typename Count>
struct FlatCountLanes {
  static constexpr int kPerWord = 8 / static_cast<int>(sizeof(Count));
  Count up_to[kPerWord][kPerWord];
  Count spread[1 << kPerWord][kPerWord];
};
template <typename Count>
constexpr FlatCountLanes<Count> make_flat_count_lanes() {
  constexpr int kPer = FlatCountLanes<Count>::kPerWord;
  constexpr Count kAll = std::numeric_limits<Count>::max();
  FlatCountLanes<Count> lanes{};
  for (int j = 0; j < kPer; ++j) {
    for (int i = 0; i < kPer; ++i) lanes.up_to[j][i] = i <= j ? kAll : 0;
  }
  for (int b = 0; b < (1 << kPer); ++b) {
    for (int i = 0; i < kPer; ++i) lanes.spread[b][i] = (b >> i) & 1 ? kAll : 0;
  }
  return lanes;
}
template <typename Count>
inline constexpr FlatCountLanes<Count> kFlatCountLanes = make_flat_count_lanes<Count>();

// What differs between the users is a template argument: the alphabet, in
// kWords 64-bit words of symbol mask (up to 64 * kWords symbols), and the
// width of a count, which bounds the count limit (bytes: 255; the
// narrower the counts, the more of them one word adds up). The context
// shape, range and order, is set per model.
template <int kWords, typename Count>
class FlatSymbolModel {
 public:
  static_assert(sizeof(Count) == 1 || sizeof(Count) == 2, "counts of 8 or 16 bits");
  static constexpr int32_t kMaxSymbols = 64 * kWords;
  static constexpr int32_t kMaxOrder = 3;

  FlatSymbolModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit)
      : symbol_count_(symbol_count), range_(context_range), max_order_(max_order), count_limit_(count_limit) {
    if (!fits(symbol_count, context_range, max_order, count_limit)) return;
    count_words_ = count_words(symbol_count);
    stride_ = table_bytes(symbol_count);
    size_t tables = 0;
    size_t per_order = 1;
    size_t first[kMaxOrder + 1] = {};
    for (int32_t k = 0; k <= max_order; ++k) {
      first[k] = tables;
      tables += per_order;
      per_order *= static_cast<size_t>(range_);
    }
    // Fresh zero bytes are empty tables, so the pages of contexts never met
    // are never touched. Tables start on a cache line, so that one that
    // fits in a line never straddles two.
    memory_ = static_cast<uint8_t*>(std::calloc(tables * static_cast<size_t>(stride_) + kLine, 1));
    if (memory_ == nullptr) return;
    tables_ = memory_ + (kLine - reinterpret_cast<uintptr_t>(memory_) % kLine);
    for (int32_t k = 0; k <= max_order; ++k) {
      first_[k] = tables_ + first[k] * static_cast<size_t>(stride_);
      current_[k] = first_[k];  // the context in which every earlier value was 0
    }
  }
  ~FlatSymbolModel() { std::free(memory_); }
  FlatSymbolModel(const FlatSymbolModel&) = delete;
  FlatSymbolModel& operator=(const FlatSymbolModel&) = delete;

  // False when the tables could not be allocated or the sizes are outside
  // what the model handles.
  bool valid() const { return tables_ != nullptr; }
  // Whether a model of these sizes is within what the model handles (its
  // tables may still fail to be allocated). A table's sum is 16 bits, so
  // the counts below the limit must add up to less than 2^16.
  static bool fits(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit) {
    if (symbol_count < 1 || symbol_count > kMaxSymbols || context_range < 1 || max_order < 0 || max_order > kMaxOrder ||
        count_limit < 2 || count_limit > std::numeric_limits<Count>::max() ||
        (count_limit - 1) * symbol_count > 0xFFFF) {
      return false;
    }
    // (The bound also keeps every table index within 32 bits.)
    const size_t most = kMaxTableBytes / table_bytes(symbol_count);
    size_t tables = 0;
    size_t per_order = 1;
    for (int32_t k = 0; k <= max_order; ++k) {
      tables += per_order;
      if (tables > most) return false;
      per_order *= static_cast<size_t>(context_range);
      if (k < max_order && per_order > most) return false;
    }
    return true;
  }
  int32_t symbol_count() const { return symbol_count_; }
  int32_t context_range() const { return range_; }

  // The context of the next symbol, values[0] the most recent, max_order
  // values each in 0 to context_range - 1: the tables that max_order calls
  // of SymbolModel::shift_context would reach.
  inline void set_context(const int32_t* values) {
    for (int32_t k = 0; k < max_order_; ++k) values_[k] = values[k];
    point_at_values();
  }
  // The same for a model of order 1, 2 or 3 whose values are at hand.
  inline void set_context(int32_t newest) {
    values_[0] = newest;
    current_[1] = first_[1] + static_cast<size_t>(newest) * stride_;
  }
  inline void set_context(int32_t newest, int32_t older) {
    values_[0] = newest;
    values_[1] = older;
    current_[1] = first_[1] + static_cast<size_t>(newest) * stride_;
    current_[2] = first_[2] + static_cast<size_t>(newest * range_ + older) * stride_;
  }
  inline void set_context(int32_t newest, int32_t older, int32_t oldest) {
    values_[0] = newest;
    values_[1] = older;
    values_[2] = oldest;
    current_[1] = first_[1] + static_cast<size_t>(newest) * stride_;
    const int32_t pair = newest * range_ + older;
    current_[2] = first_[2] + static_cast<size_t>(pair) * stride_;
    current_[3] = first_[3] + static_cast<size_t>(pair * range_ + oldest) * stride_;
  }
  // SymbolModel::shift_context: v becomes the most recent value; a value
  // out of range leaves the context as it was.
  inline void shift_context(int32_t v) {
    if (max_order_ < 1 || v < 0 || v >= range_) return;
    values_[2] = values_[1];
    values_[1] = values_[0];
    values_[0] = v;
    point_at_values();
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
  // The table of the longest context of a model of order 1 or 2, for the
  // calls below: only that table is needed unless the symbol escapes.
  inline uint8_t* top_table(int32_t newest) const { return first_[1] + static_cast<size_t>(newest) * stride_; }
  inline uint8_t* top_table(int32_t newest, int32_t older) const {
    return first_[2] + static_cast<size_t>(newest * range_ + older) * stride_;
  }

  // Almost every symbol is found in the table of the longest context, where
  // nothing is excluded yet; that case is coded here without a loop over
  // the orders or a data-decided branch, the rest out of line.
  ORRISK_ALWAYS_INLINE void encode(ArithmeticCoder& coder, int32_t x) {
    encode_top<false>(coder, current_[max_order_], x, symbol_count_, [] {});
  }
  // Returns -1 when a damaged stream escapes below the lowest order.
  ORRISK_ALWAYS_INLINE int32_t decode(ArithmeticCoder& coder) {
    return decode_top<false>(coder, current_[max_order_], symbol_count_, [] {});
  }

  // A model of order 2: the symbol under the context (newest, older).
  ORRISK_ALWAYS_INLINE void encode_at(ArithmeticCoder& coder, int32_t x, int32_t newest, int32_t older) {
    encode_in(coder, top_table(newest, older), x, newest, older, 0);
  }
  ORRISK_ALWAYS_INLINE int32_t decode_at(ArithmeticCoder& coder, int32_t newest, int32_t older) {
    return decode_in(coder, top_table(newest, older), newest, older, 0);
  }

  // The same under the context (newest, older, oldest) of a model of order
  // 1 to 3 (values past the order unused), whose top table t is at hand:
  // the tables of the shorter contexts are only looked up after an escape.
  ORRISK_ALWAYS_INLINE void encode_in(ArithmeticCoder& coder, uint8_t* t, int32_t x, int32_t newest, int32_t older,
                                      int32_t oldest) {
    encode_top<false>(coder, t, x, symbol_count_, [&] { set_context_values(newest, older, oldest); });
  }
  ORRISK_ALWAYS_INLINE int32_t decode_in(ArithmeticCoder& coder, uint8_t* t, int32_t newest, int32_t older,
                                         int32_t oldest) {
    return decode_top<false>(coder, t, symbol_count_, [&] { set_context_values(newest, older, oldest); });
  }

  // The symbols from `cut` up excluded (SymbolModel's exclusion of every
  // symbol above cut - 1), x below cut: in the current context, and in top
  // table t of the context (newest, older).
  ORRISK_ALWAYS_INLINE void encode_below(ArithmeticCoder& coder, int32_t x, int32_t cut) {
    encode_top<true>(coder, current_[max_order_], x, cut, [] {});
  }
  ORRISK_ALWAYS_INLINE int32_t decode_below(ArithmeticCoder& coder, int32_t cut) {
    return decode_top<true>(coder, current_[max_order_], cut, [] {});
  }
  ORRISK_ALWAYS_INLINE void encode_in_below(ArithmeticCoder& coder, uint8_t* t, int32_t x, int32_t cut, int32_t newest,
                                            int32_t older) {
    encode_top<true>(coder, t, x, cut, [&] { set_context_values(newest, older, 0); });
  }
  ORRISK_ALWAYS_INLINE int32_t decode_in_below(ArithmeticCoder& coder, uint8_t* t, int32_t cut, int32_t newest,
                                               int32_t older) {
    return decode_top<true>(coder, t, cut, [&] { set_context_values(newest, older, 0); });
  }

  // SymbolModel::rescale: every count shifted down (those of 1 drop out).
  void rescale(uint32_t shift) {
    const size_t tables = static_cast<size_t>(first_[max_order_] - tables_) / stride_ + top_tables();
    for (size_t i = 0; i < tables; ++i) {
      uint8_t* t = tables_ + i * static_cast<size_t>(stride_);
      if (sum_of(t) == 0) continue;
      Count* c = counts_of(t);
      for (int32_t s = 0; s < symbol_count_; ++s) c[s] = shift >= 16 ? 0 : static_cast<Count>(c[s] >> shift);
      set_largest(t, shift >= 16 ? 0 : largest_of(t) >> shift);
      recount(t);
    }
  }

 private:
  static constexpr int kPerWord = FlatCountLanes<Count>::kPerWord;
  // Rows of up to sixteen 16-bit counts are padded to sixteen (the padding
  // stays 0), which the sums above a symbol take in two registers.
  static constexpr int32_t kWideWords = sizeof(Count) == 2 ? 4 : 0;
  static int32_t count_words(int32_t symbol_count) {
    const int32_t words = (symbol_count + kPerWord - 1) / kPerWord;
    return words < kWideWords ? kWideWords : words;
  }
  static constexpr uint32_t kLaneMask = (1u << kPerWord) - 1;
  static constexpr size_t kLine = 64;
  // Tables past this size are left to the tree model, which allocates only
  // the contexts met.
  static constexpr size_t kMaxTableBytes = size_t{1} << 25;

  struct Mask {
    uint64_t word[kWords];
  };

  // One table, in bytes: the sum of its counts, how many symbols have a
  // count and the largest count since the last halving (16 bits each), the
  // escape count it gives with nothing excluded (kept xor 1, so that a
  // table fresh from calloc reads as empty), whether that escape count has
  // settled (see refresh_escape), the mask of the symbols with a count,
  // then the counts, padded to whole words for the sums over them. A table
  // that fits in a cache line takes a power of two, so none straddles two.
  static constexpr int32_t kSum = 0;
  static constexpr int32_t kNumber = 2;
  static constexpr int32_t kLargest = 4;
  static constexpr int32_t kEscape = 6;
  static constexpr int32_t kSettled = 7;
  static constexpr int32_t kMask = 8;
  static constexpr int32_t kCounts = kMask + 8 * kWords;
  static size_t table_bytes(int32_t symbol_count) {
    const size_t bytes = kCounts + 8 * static_cast<size_t>(count_words(symbol_count));
    return bytes;
  }
  size_t top_tables() const {
    size_t n = 1;
    for (int32_t k = 0; k < max_order_; ++k) n *= static_cast<size_t>(range_);
    return n;
  }

  static const uint64_t* mask_of(const uint8_t* t) { return reinterpret_cast<const uint64_t*>(t + kMask); }
  static uint64_t* mask_of(uint8_t* t) { return reinterpret_cast<uint64_t*>(t + kMask); }
  static const Count* counts_of(const uint8_t* t) { return reinterpret_cast<const Count*>(t + kCounts); }
  static Count* counts_of(uint8_t* t) { return reinterpret_cast<Count*>(t + kCounts); }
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
  static uint32_t largest_of(const uint8_t* t) { return field_of(t, kLargest); }
  static void set_largest(uint8_t* t, uint32_t largest) { set_field(t, kLargest, largest); }
  static uint32_t escape_of(const uint8_t* t) { return t[kEscape] ^ 1u; }

  inline void point_at_values() {
    int32_t index = 0;
    for (int32_t k = 1; k <= max_order_; ++k) {
      index = index * range_ + values_[k - 1];
      current_[k] = first_[k] + static_cast<size_t>(index) * stride_;
    }
  }
  inline void set_context_values(int32_t newest, int32_t older, int32_t oldest) {
    values_[0] = newest;
    values_[1] = older;
    values_[2] = oldest;
    point_at_values();
  }

  // Whether table t offers a symbol from `cut` up.
  static inline bool offers_from(const uint8_t* t, int32_t cut) {
    const uint64_t* present = mask_of(t);
    const int32_t w = cut >> 6;
    if (w >= kWords) return false;
    uint64_t any = present[w] >> (cut & 63);
    for (int32_t i = w + 1; i < kWords; ++i) any |= present[i];
    return any != 0;
  }
  // The escape count of table t with the symbols from `cut` up excluded,
  // none of which it offers.
  // The division is rare (young tables only), and the common outcomes, 0
  // with every symbol left offered and 1 otherwise, come without a branch.
  inline uint32_t escape_below(const uint8_t* t, int32_t cut) const {
    if (cut == symbol_count_) return escape_of(t);
    const uint32_t b = static_cast<uint32_t>(cut);
    const uint32_t number = number_of(t);
    const uint32_t d = b - number;
    const uint32_t numerator = number * d;
    const uint32_t denominator = b * largest_of(t);
    if (__builtin_expect(numerator >= denominator && d != 0 && number != 0, 0)) return numerator / denominator + 1;
    return d != 0 ? 1u : 0u;
  }

  // `prepare` sets the context of every order before the out-of-line steps
  // after an escape, which need the shorter contexts' tables. With kCut,
  // the symbols from `cut` up are excluded; the common case needs the table
  // to offer none of them.
  template <bool kCut, typename Prepare>
  ORRISK_ALWAYS_INLINE void encode_top(ArithmeticCoder& coder, uint8_t* t, int32_t x, int32_t cut, Prepare prepare) {
    if (static_cast<uint32_t>(x) >= static_cast<uint32_t>(kMaxSymbols) || ((mask_of(t)[x >> 6] >> (x & 63)) & 1) == 0 ||
        (kCut && offers_from(t, cut))) {
      prepare();
      encode_after_escape(coder, x, cut);
      return;
    }
    const uint32_t sum = sum_of(t);
    const uint32_t above = count_above(t, x);
    CodeInterval interval;
    interval.scale = sum + (kCut ? escape_below(t, cut) : escape_of(t));
    interval.low_count = above;
    interval.high_count = above + counts_of(t)[x];
    // (A scale of 1, a lone symbol's, leaves the coder as it was.)
    coder.encode(interval);
    update_counted(t, x);
  }

  template <bool kCut, typename Prepare>
  ORRISK_ALWAYS_INLINE int32_t decode_top(ArithmeticCoder& coder, uint8_t* t, int32_t cut, Prepare prepare) {
    const uint32_t sum = sum_of(t);
    // Nothing offered: the escape is certain and the coder untouched.
    if (sum == 0 || (kCut && offers_from(t, cut))) {
      prepare();
      return decode_after_escape(coder, false, cut);
    }
    const uint32_t scale = sum + (kCut ? escape_below(t, cut) : escape_of(t));
    // The count itself, a second division after the coder's step, is not
    // needed: count >= a holds exactly when code - low >= step * a, so the
    // escape test and the search compare against multiples of the step.
    const uint32_t step = coder.decode_step(scale);
    const uint64_t offset = coder.decode_offset();
    if (offset >= static_cast<uint64_t>(step) * sum) {
      // (Only damaged input escapes from a table that leaves no escape.)
      if (scale > sum) coder.decode(CodeInterval{sum, scale, scale});
      prepare();
      return decode_after_escape(coder, true, cut);
    }
    // Symbols own their ranges from the top down: the highest offered
    // symbol starts at 0, so the lowest ends at the sum. The search starts
    // there, at the common small symbols.
    const Count* c = counts_of(t);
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
    coder.decode(CodeInterval{above, above + c[x], scale});
    update_counted(t, x);
    return x;
  }

  static inline uint64_t count_word(const Count* c, int32_t w) {
    uint64_t counts;
    std::memcpy(&counts, c + kPerWord * w, sizeof counts);
    return counts;
  }
  // Neighbouring counts added into lanes twice as wide (bytes into 16 bits,
  // at most 510; 16 bits into 32): the words of a table add up without
  // carries, and the lanes' sum is the sum of the counts.
  static inline uint64_t pair_lanes(uint64_t counts) {
    if constexpr (sizeof(Count) == 1) {
      return (counts & 0x00FF00FF00FF00FFull) + ((counts >> 8) & 0x00FF00FF00FF00FFull);
    } else {
      return (counts & 0x0000FFFF0000FFFFull) + ((counts >> 16) & 0x0000FFFF0000FFFFull);
    }
  }
  static inline uint32_t lanes_sum(uint64_t pairs) {
    if constexpr (sizeof(Count) == 1) {
      return static_cast<uint32_t>((pairs * 0x0001000100010001ull) >> 48);
    } else {
      return static_cast<uint32_t>((pairs * 0x0000000100000001ull) >> 32);
    }
  }
  static inline uint64_t lane_mask(const Count* lanes) {
    uint64_t mask;
    std::memcpy(&mask, lanes, sizeof mask);
    return mask;
  }

  // Sum of the counts of the symbols above x, a word of counts at a time:
  // the sum less the counts up to x, which for the small alphabets is the
  // first word; the larger ones take the shorter side.
  inline uint32_t count_above(const uint8_t* t, int32_t x) const {
    const Count* c = counts_of(t);
#if defined(__SSE2__)
    // Sixteen 16-bit counts (a row padded to sixteen) in two registers,
    // those above x kept and added up at once, without a branch on x.
    if constexpr (sizeof(Count) == 2) {
      if (count_words_ == kWideWords) {
        const __m128i index = _mm_set1_epi16(static_cast<int16_t>(x));
        const __m128i* row = reinterpret_cast<const __m128i*>(c);
        const __m128i low =
            _mm_and_si128(_mm_loadu_si128(row), _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), index));
        const __m128i high = _mm_and_si128(_mm_loadu_si128(row + 1),
                                           _mm_cmpgt_epi16(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15), index));
        // Two counts to a 16-bit lane, then lanes paired into 32 bits.
        const __m128i pairs = _mm_add_epi16(low, high);
        __m128i sum = _mm_add_epi32(_mm_srli_epi32(pairs, 16), _mm_and_si128(pairs, _mm_set1_epi32(0xFFFF)));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
      }
    }
#endif
    const int32_t last = x / kPerWord;
    const uint64_t mask = lane_mask(kFlatCountLanes<Count>.up_to[x % kPerWord]);
    const uint64_t part = count_word(c, last);
    if (2 * last < count_words_) {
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
    const uint32_t denominator = b * largest_of(t);
    const bool settled = numerator < denominator;
    const uint32_t escape = settled ? (number != b ? 1 : 0) : numerator / denominator + 1;
    t[kEscape] = static_cast<uint8_t>(escape ^ 1u);
    t[kSettled] = settled ? 1 : 0;
  }

  // Adds 1 to x's count in table t and to its sum; returns the new count.
  static ORRISK_ALWAYS_INLINE uint32_t add_count(uint8_t* t, int32_t x) {
    Count* c = counts_of(t);
    const uint32_t n = c[x] + 1u;
    c[x] = static_cast<Count>(n);
    const uint32_t largest = largest_of(t);
    set_largest(t, n > largest ? n : largest);
    set_sum(t, sum_of(t) + 1);
    return n;
  }
  // Counts x in table t, halving its counts at the limit.
  inline void update(uint8_t* t, int32_t x) {
    const uint32_t n = add_count(t, x);
    set_number(t, number_of(t) + (n == 1));
    mask_of(t)[x >> 6] |= uint64_t{1} << (x & 63);
    if (n >= static_cast<uint32_t>(count_limit_)) halve(t);
    refresh_escape(t);
  }
  // update for a symbol that already has a count in t: the mask and the
  // number of symbols stay as they are.
  ORRISK_ALWAYS_INLINE void update_counted(uint8_t* t, int32_t x) {
    const uint32_t n = add_count(t, x);
    if (__builtin_expect(n >= static_cast<uint32_t>(count_limit_), 0)) {
      halve(t);
      refresh_escape(t);
    } else if (__builtin_expect(t[kSettled] == 0, 0)) {
      refresh_escape(t);
    }
  }
  __attribute__((noinline)) void halve(uint8_t* t) {
    Count* c = counts_of(t);
    for (int32_t i = 0; i < symbol_count_; ++i) c[i] = static_cast<Count>(c[i] >> 1);
    set_largest(t, largest_of(t) >> 1);
    recount(t);
  }
  // Mask, number and sum of table t from its counts, and its escape count.
  void recount(uint8_t* t) {
    const Count* c = counts_of(t);
    uint64_t* present = mask_of(t);
    uint32_t sum = 0;
    uint32_t number = 0;
    for (int32_t w = 0; w < kWords; ++w) present[w] = 0;
    for (int32_t i = 0; i < symbol_count_; ++i) {
      if (c[i] != 0) {
        present[i >> 6] |= uint64_t{1} << (i & 63);
        ++number;
      }
      sum += c[i];
    }
    set_number(t, number);
    set_sum(t, sum);
    // A table left without counts reads as empty whatever its escape count.
    if (number != 0) refresh_escape(t);
  }

  // Sum, offered mask and escape count of table t with `excluded` masked.
  // The counts of the symbols already excluded are taken off the table's
  // sum; the tables of the longer contexts offer few symbols, so this visits
  // few counts.
  inline void totalize(const uint8_t* t, const Mask& excluded, int32_t unexcluded, uint32_t* sum, Mask* offered,
                       uint32_t* escape, int32_t* offered_number) const {
    const Count* c = counts_of(t);
    const uint64_t* present = mask_of(t);
#if defined(__SSE2__)
    if (sizeof(Count) == 2 && count_words_ == kWideWords) {
      for (int32_t w = 0; w < kWords; ++w) offered->word[w] = present[w] & ~excluded.word[w];
      uint32_t above;
      wide_sums(c, static_cast<uint32_t>(offered->word[0]), kMaxSymbols, sum, &above);
      const uint32_t number = static_cast<uint32_t>(__builtin_popcountll(offered->word[0]));
      *escape = escape_count(number, static_cast<uint32_t>(unexcluded), largest_of(t));
      *offered_number = static_cast<int32_t>(number);
      return;
    }
#endif
    uint32_t s = sum_of(t);
    uint32_t number = number_of(t);
    for (int32_t w = 0; w < kWords; ++w) {
      for (uint64_t hidden = present[w] & excluded.word[w]; hidden != 0; hidden &= hidden - 1) {
        s -= c[64 * w + __builtin_ctzll(hidden)];
        --number;
      }
      offered->word[w] = present[w] & ~excluded.word[w];
    }
    *sum = s;
    *escape = escape_count(number, static_cast<uint32_t>(unexcluded), largest_of(t));
    *offered_number = static_cast<int32_t>(number);
  }
  // Sum of the counts of the symbols above x in `offered`, those of table t
  // not excluded.
  inline uint32_t offered_above(const uint8_t* t, const Mask& offered, int32_t x) const {
    const Count* c = counts_of(t);
#if defined(__SSE2__)
    if (sizeof(Count) == 2 && count_words_ == kWideWords) {
      uint32_t sum, above;
      wide_sums(c, static_cast<uint32_t>(offered.word[0]), x, &sum, &above);
      return above;
    }
#endif
    // The counts above x less those of the excluded symbols above it.
    uint32_t above = count_above(t, x);
    const uint64_t* present = mask_of(t);
    const int32_t xw = x >> 6;
    const uint64_t x_bit = uint64_t{1} << (x & 63);
    for (int32_t w = xw; w < kWords; ++w) {
      uint64_t hidden = present[w] & ~offered.word[w];
      if (w == xw) hidden &= ~((x_bit << 1) - 1);  // (none for bit 63, where x_bit << 1 is 0)
      for (; hidden != 0; hidden &= hidden - 1) above -= c[64 * w + __builtin_ctzll(hidden)];
    }
    return above;
  }
#if defined(__SSE2__)
  // A padded row of sixteen 16-bit counts: the sum of those whose bit of
  // `open` is set, and of those of them above x, all lanes at once. After
  // escapes which symbols are left is as hard to foresee as the symbol, so
  // a loop over them would mispredict.
  static inline void wide_sums(const Count* c, uint32_t open, int32_t x, uint32_t* sum, uint32_t* above) {
    const __m128i bits_low = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
    const __m128i bits_high = _mm_setr_epi16(256, 512, 1024, 2048, 4096, 8192, 16384, -32768);
    const __m128i open_lanes = _mm_set1_epi16(static_cast<int16_t>(open & 0xFFFFu));
    const __m128i* row = reinterpret_cast<const __m128i*>(c);
    const __m128i low =
        _mm_and_si128(_mm_loadu_si128(row), _mm_cmpeq_epi16(_mm_and_si128(open_lanes, bits_low), bits_low));
    const __m128i high =
        _mm_and_si128(_mm_loadu_si128(row + 1), _mm_cmpeq_epi16(_mm_and_si128(open_lanes, bits_high), bits_high));
    const __m128i index = _mm_set1_epi16(static_cast<int16_t>(x));
    const __m128i upper_low = _mm_and_si128(low, _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), index));
    const __m128i upper_high =
        _mm_and_si128(high, _mm_cmpgt_epi16(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15), index));
    // Two counts to a 16-bit lane (their sum below 2^16), then the lanes
    // paired into 32 bits: the low half holds all, the high half those above.
    const __m128i all = _mm_add_epi16(low, high);
    const __m128i upper = _mm_add_epi16(upper_low, upper_high);
    const __m128i word = _mm_set1_epi32(0xFFFF);
    const __m128i all32 = _mm_add_epi32(_mm_srli_epi32(all, 16), _mm_and_si128(all, word));
    const __m128i upper32 = _mm_add_epi32(_mm_srli_epi32(upper, 16), _mm_and_si128(upper, word));
    __m128i both = _mm_add_epi32(_mm_unpacklo_epi64(all32, upper32), _mm_unpackhi_epi64(all32, upper32));
    both = _mm_add_epi32(both, _mm_srli_epi64(both, 32));
    *sum = static_cast<uint32_t>(_mm_cvtsi128_si32(both));
    *above = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(both, both)));
  }
#endif
  // The symbols from `cut` up, which SymbolModel's exclusion above cut - 1
  // leaves out before the first table is looked at.
  static inline Mask mask_from(int32_t cut) {
    Mask m{};
    for (int32_t w = 0; w < kWords; ++w) {
      const int32_t from = cut - 64 * w;
      m.word[w] = from <= 0 ? ~uint64_t{0} : from >= 64 ? 0 : ~uint64_t{0} << from;
    }
    return m;
  }
  // The symbols of the alphabet.
  inline uint64_t alphabet_word(int32_t w) const {
    const int32_t end = symbol_count_ - 64 * w;
    return end >= 64 ? ~uint64_t{0} : end <= 0 ? 0 : (uint64_t{1} << end) - 1;
  }

  // The rest of a symbol after the escape from the longest context. An
  // interval of scale 1 leaves the coder as it was, in both directions, so
  // it is not coded at all: the certain escape from a table that offers
  // nothing, and the last symbol left below all orders. A symbol outside
  // the alphabet (or excluded) is never found: it escapes through every
  // order and codes nothing below them, and nothing is counted.
  __attribute__((noinline)) void encode_after_escape(ArithmeticCoder& coder, int32_t x, int32_t cut) {
    Mask excluded = mask_from(cut);
    int32_t unexcluded = cut;
    int32_t found = -1;
    const bool in_alphabet = x >= 0 && x < symbol_count_;
    const int32_t xw = in_alphabet ? x >> 6 : 0;
    const uint64_t x_bit = in_alphabet ? uint64_t{1} << (x & 63) : 0;
    for (int32_t k = max_order_; k >= 0 && found < 0; --k) {
      const uint8_t* t = current_[k];
      uint32_t sum, e;
      Mask offered;
      int32_t n;
      totalize(t, excluded, unexcluded, &sum, &offered, &e, &n);
      CodeInterval interval;
      interval.scale = sum + e;
      if (offered.word[xw] & x_bit) {
        const Count* c = counts_of(t);
        const uint32_t above = offered_above(t, offered, x);
        interval.low_count = above;
        interval.high_count = above + c[x];
        found = k;
      } else {
        // (No escape is left when every symbol not excluded is offered:
        // only a symbol that cannot be found meets that.)
        if (e == 0) interval.scale = 1;
        interval.low_count = sum;
        interval.high_count = sum + e;
        for (int32_t w = 0; w < kWords; ++w) excluded.word[w] |= offered.word[w];
        unexcluded -= n;
      }
      if (interval.scale != 1) coder.encode(interval);
    }
    if (found < 0) {
      if (!in_alphabet || (excluded.word[xw] & x_bit) != 0) return;
      // Order -1: every symbol not yet excluded has count 1.
      uint32_t above = 0;
      for (int32_t w = xw; w < kWords; ++w) {
        uint64_t left = alphabet_word(w) & ~excluded.word[w];
        if (w == xw) left &= ~((x_bit << 1) - 1);
        above += static_cast<uint32_t>(__builtin_popcountll(left));
      }
      CodeInterval interval;
      interval.scale = static_cast<uint32_t>(unexcluded) + (unexcluded == 0 ? 1 : 0);
      interval.low_count = above;
      interval.high_count = above + 1;
      if (interval.scale != 1) coder.encode(interval);
    }
    for (int32_t k = found < 0 ? 0 : found; k <= max_order_; ++k) update(current_[k], x);
  }

  // The same for the decoder, after the escape from the longest context was
  // decoded (`coded`) or known without coding.
  __attribute__((noinline)) int32_t decode_after_escape(ArithmeticCoder& coder, bool coded, int32_t cut) {
    Mask excluded = mask_from(cut);
    int32_t unexcluded = cut;
    if (coded) {
      // The longest context, whose escape is decoded already; it offers
      // nothing from the cut up.
      const uint8_t* t = current_[max_order_];
      for (int32_t w = 0; w < kWords; ++w) excluded.word[w] |= mask_of(t)[w];
      unexcluded -= static_cast<int32_t>(number_of(t));
    }
    int32_t x = -1;
    int32_t found = -1;
    for (int32_t k = coded ? max_order_ - 1 : max_order_; k >= 0 && found < 0; --k) {
      const uint8_t* t = current_[k];
      uint32_t sum, escape;
      Mask offered;
      int32_t number;
      totalize(t, excluded, unexcluded, &sum, &offered, &escape, &number);
      CodeInterval interval;
      interval.scale = sum + escape;
      if (sum == 0) {
        for (int32_t w = 0; w < kWords; ++w) excluded.word[w] |= offered.word[w];
        unexcluded -= number;
        continue;
      }
      const uint32_t step = coder.decode_step(interval.scale);
      const uint64_t offset = coder.decode_offset();
      if (offset < static_cast<uint64_t>(step) * sum) {
        const Count* c = counts_of(t);
        // A word of counts at a time: a block whose offered counts leave the
        // offset below is passed whole, and blocks that offer nothing are
        // not visited at all (the mask's next set lane is the next block).
        uint32_t above = sum;
        for (int32_t w = 0; w < kWords && x < 0; ++w) {
          for (uint64_t rest = offered.word[w]; rest != 0 && x < 0;) {
            const int32_t at = __builtin_ctzll(rest) & ~(kPerWord - 1);
            const int32_t b = (64 / kPerWord) * w + at / kPerWord;
            const uint32_t bits = static_cast<uint32_t>(rest >> at) & kLaneMask;
            rest &= ~(uint64_t{kLaneMask} << at);
            const uint64_t lanes = lane_mask(kFlatCountLanes<Count>.spread[bits]);
            const uint32_t block = lanes_sum(pair_lanes(count_word(c, b) & lanes));
            if (offset < static_cast<uint64_t>(step) * (above - block)) {
              above -= block;
              continue;
            }
            for (uint32_t left = bits; left != 0; left &= left - 1) {
              const int32_t i = kPerWord * b + __builtin_ctz(left);
              above -= c[i];
              if (offset >= static_cast<uint64_t>(step) * above) {
                x = i;
                break;
              }
            }
          }
        }
        interval.low_count = above;
        interval.high_count = above + c[x];
        coder.decode(interval);
        found = k;
      } else {
        interval.low_count = sum;
        interval.high_count = interval.scale;
        if (escape != 0) coder.decode(interval);
        for (int32_t w = 0; w < kWords; ++w) excluded.word[w] |= offered.word[w];
        unexcluded -= number;
      }
    }
    if (found < 0) {
      Mask left;
      for (int32_t w = 0; w < kWords; ++w) left.word[w] = alphabet_word(w) & ~excluded.word[w];
      if (unexcluded == 1) {
        for (int32_t w = 0; w < kWords && x < 0; ++w) {
          if (left.word[w] != 0) x = 64 * w + __builtin_ctzll(left.word[w]);
        }
      } else {
        CodeInterval interval;
        interval.scale = static_cast<uint32_t>(unexcluded) + (unexcluded == 0 ? 1 : 0);
        const uint32_t count = coder.decode_count(interval);
        if (count >= static_cast<uint32_t>(unexcluded)) return -1;
        // The count-th symbol not excluded, counting down from the top.
        uint32_t skip = count;
        for (int32_t w = kWords - 1; w >= 0 && x < 0; --w) {
          uint64_t bits = left.word[w];
          const uint32_t here = static_cast<uint32_t>(__builtin_popcountll(bits));
          if (skip >= here) {
            skip -= here;
            continue;
          }
          for (; skip > 0; --skip) bits &= ~(uint64_t{1} << (63 - __builtin_clzll(bits)));
          x = 64 * w + 63 - __builtin_clzll(bits);
        }
        interval.low_count = count;
        interval.high_count = count + 1;
        coder.decode(interval);
      }
    }
    if (x < 0) return -1;
    for (int32_t k = found < 0 ? 0 : found; k <= max_order_; ++k) update(current_[k], x);
    return x;
  }

  int32_t symbol_count_;
  int32_t range_;
  int32_t max_order_;
  int32_t count_limit_;
  int32_t count_words_ = 0;               // words of counts that hold symbols
  int32_t stride_ = 0;                    // bytes of one table
  int32_t values_[kMaxOrder] = {};        // the context values, values_[0] the most recent
  uint8_t* first_[kMaxOrder + 1] = {};    // first table of each order
  uint8_t* current_[kMaxOrder + 1] = {};  // current table of each order
  uint8_t* tables_ = nullptr;             // every table, stride_ bytes each
  uint8_t* memory_ = nullptr;             // what tables_ lies in
};

}  // namespace orrisk

#endif  // CORE_FLAT_SYMBOL_MODEL_H_
