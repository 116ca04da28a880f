// The adaptive symbol and binary models of the coding core, laid out for
// the coefficient model's small alphabets and context ranges: every context
// of order up to 2 in one flat table, so a symbol costs no tree walk and no
// allocation. They make exactly the coder calls the core models make (the
// same intervals through first uses, escapes, exclusions, halvings and
// rescales); only the lookup is cheaper.
#ifndef JPEG_JPEG_FLAT_MODELS_H_
#define JPEG_JPEG_FLAT_MODELS_H_

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/arithmetic_coder.h"

namespace orrisk {

// The SymbolModel of the core for symbol_count <= kMaxSymbols and
// max_order 0 to 2.
//
// Exclusions are kept in two forms. Until a symbol escapes, the only ones
// are those of exclude_above, which are all symbols from cut_ up: no mark
// array is written or cleared, and a table's kept figures stand in for its
// counts wherever nothing below its bound is cut. An escape turns them
// into marks (marks_, marked_count_), which hold until the symbol is coded.
class FlatSymbolModel {
 public:
  static constexpr int32_t kMaxSymbols = 64;

  FlatSymbolModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit)
      : symbols_(symbol_count), range_(context_range), order_(max_order), limit_(count_limit) {
    // Small alphabets get rows of kWideRow counts, added up at once.
    wide_ = symbols_ <= kWideRow && limit_ <= kWideCountLimit;
    stride_ = wide_ ? kWideRow : (symbols_ + 7) & ~7;
    size_t tables = 1;
    if (order_ >= 1) tables += static_cast<size_t>(range_);
    if (order_ >= 2) tables += static_cast<size_t>(range_) * static_cast<size_t>(range_);
    counts_.assign(tables * static_cast<size_t>(stride_), 0);
    figures_.assign(tables, TableFigures{});
    std::memset(marks_, 0, sizeof marks_);
    cut_ = symbols_;
    update_top_table();
  }
  // It keeps pointers into its own tables.
  FlatSymbolModel(const FlatSymbolModel&) = delete;
  FlatSymbolModel& operator=(const FlatSymbolModel&) = delete;

  inline void shift_context(int32_t v) {
    if (order_ < 1 || v < 0 || v >= range_) return;
    older_ = newer_;
    newer_ = v;
    update_top_table();
  }
  // shift_context(older) then shift_context(newer), in one step when both
  // are in range.
  inline void shift_pair(int32_t older, int32_t newer) {
    if (order_ == 2 && static_cast<uint32_t>(older) < static_cast<uint32_t>(range_) &&
        static_cast<uint32_t>(newer) < static_cast<uint32_t>(range_)) {
      older_ = older;
      newer_ = newer;
      top_table_ = static_cast<size_t>(1 + range_ + older * range_ + newer);
      top_figures_ = figures_.data() + top_table_;
      top_counts_ = counts_.data() + top_table_ * static_cast<size_t>(stride_);
      return;
    }
    shift_context(older);
    shift_context(newer);
  }

  // Excludes every symbol above x until the next symbol is coded.
  inline void exclude_above(int32_t x) {
    const int32_t from = x + 1 < 0 ? 0 : x + 1;
    if (from >= cut_) return;
    if (irregular_) {
      for (int32_t i = from; i < cut_; ++i) mark(i);
    }
    cut_ = from;
  }

  // The common case inline: x found in the top table, nothing below its
  // bound excluded.
  __attribute__((always_inline)) inline void encode(ArithmeticCoder& coder, int32_t x) {
    const TableFigures& f = *top_figures_;
    const uint16_t* c = top_counts_;
    const int32_t n = f.bound;
    if (f.has_counts && n <= cut_ && x < n && c[x] != 0) {
      const uint32_t above = counts_above(c, n, x, f.total, wide_);
      const uint32_t scale = f.total + escape_count_inline(static_cast<uint32_t>(cut_), f.nonzero, f.largest);
      coder.encode(CodeInterval{above, above + c[x], scale});
      update_top(x);
      return;
    }
    encode_from(coder, x);
  }

  // Returns the symbol, or -1 when damaged input escapes below order -1.
  __attribute__((always_inline)) inline int32_t decode(ArithmeticCoder& coder) {
    const TableFigures& f = *top_figures_;
    if (f.has_counts && f.bound <= cut_) {
      const uint16_t* c = top_counts_;
      const uint32_t sum = f.total;
      const uint32_t scale = sum + escape_count_inline(static_cast<uint32_t>(cut_), f.nonzero, f.largest);
      // Symbols are told apart by comparing the coder's offset with step
      // multiples of their bounds, not by the count's division.
      const uint32_t step = coder.decode_step(scale);
      const uint32_t offset = coder.decode_offset();
      if (offset < static_cast<uint64_t>(step) * sum) {
        uint32_t top = sum;
        for (int32_t s = 0;; ++s) {
          const uint32_t low = top - c[s];
          if (offset >= step * low) {
            coder.decode(CodeInterval{low, top, scale});
            update_top(s);
            return s;
          }
          top = low;
        }
      }
      regular_to_marks();
      mark_offered(c, f.bound);
      if (scale > sum) coder.decode(CodeInterval{sum, scale, scale});
      return decode_from(coder, order_ - 1);
    }
    return decode_from(coder, order_);
  }

  // The first symbol that exclude_above(x) leaves excluded, for callers
  // that hand the exclusion to encode_direct / decode_direct.
  inline int32_t cut_above(int32_t x) const {
    const int32_t from = x + 1 < 0 ? 0 : x + 1;
    return from < symbols_ ? from : symbols_;
  }

  // Figures kept beside each table's counts.
  struct TableFigures {
    uint32_t total = 0;    // sum of the counts
    uint16_t largest = 0;  // largest count since the last halving
    uint16_t bound = 0;    // one more than the highest non-zero symbol
    uint16_t nonzero = 0;  // number of non-zero counts
    uint16_t has_counts = 0;
  };

  // What a symbol of a model between symbols (no exclusion left over)
  // needs for the common case of encode and decode, taken out once so
  // that an inner loop keeps it in registers: the tables' places, the
  // row width, the count limit and the top table of a context pair.
  struct Direct {
    TableFigures* figures;
    uint16_t* counts;
    int32_t range;
    int32_t stride;
    int32_t limit;
    bool wide;
    // The top table after shift_pair(older, newer), both below range.
    inline size_t pair_table(int32_t older, int32_t newer) const {
      return static_cast<size_t>(1 + range + older * range + newer);
    }
    // The top table of order 1 after shift_context(v), v below range.
    inline size_t single_table(int32_t v) const { return static_cast<size_t>(1 + v); }
  };
  Direct direct() { return Direct{figures_.data(), counts_.data(), range_, stride_, limit_, wide_}; }

  // Codes x in top table t with the symbols from `cut` up excluded, when
  // the model can do so without an escape: then the same coder call and
  // update as encode after the shifts into t and exclude_above(cut - 1).
  // Otherwise returns false having done nothing; the caller then makes
  // those calls itself.
  __attribute__((always_inline)) inline bool encode_direct(ArithmeticCoder& coder, const Direct& d, size_t t,
                                                           int32_t cut, int32_t x) {
    TableFigures& f = d.figures[t];
    uint16_t* c = d.counts + t * static_cast<size_t>(d.stride);
    const int32_t n = f.bound;
    // A table never used has no counts and a bound of 0.
    if (!(n <= cut && x < n && c[x] != 0)) return false;
    const uint32_t above = counts_above(c, n, x, f.total, d.wide);
    const uint32_t scale = f.total + escape_count_inline(static_cast<uint32_t>(cut), f.nonzero, f.largest);
    coder.encode(CodeInterval{above, above + c[x], scale});
    count_direct(d, t, f, c, x);
    return true;
  }
  // The same for decode: the symbol, or -1 having taken nothing from the
  // coder when the symbol needs an escape (or the table is unused or cut).
  __attribute__((always_inline)) inline int32_t decode_direct(ArithmeticCoder& coder, const Direct& d, size_t t,
                                                              int32_t cut) {
    TableFigures& f = d.figures[t];
    // A table never used has no counts: it sends the symbol on below.
    if (f.bound > cut) return -1;
    uint16_t* c = d.counts + t * static_cast<size_t>(d.stride);
    const uint32_t sum = f.total;
    const uint32_t scale = sum + escape_count_inline(static_cast<uint32_t>(cut), f.nonzero, f.largest);
    const uint32_t step = coder.decode_step(scale);
    const uint32_t offset = coder.decode_offset();
    if (offset >= static_cast<uint64_t>(step) * sum) return -1;
    uint32_t top = sum;
    for (int32_t s = 0;; ++s) {
      const uint32_t low = top - c[s];
      if (offset >= step * low) {
        coder.decode(CodeInterval{low, top, scale});
        count_direct(d, t, f, c, s);
        return s;
      }
      top = low;
    }
  }

  void rescale(uint32_t shift) {
    for (size_t t = 0; t < figures_.size(); ++t) {
      if (!figures_[t].has_counts) continue;
      uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
      for (int32_t i = 0; i < figures_[t].bound; ++i) c[i] = shift >= 16 ? 0 : static_cast<uint16_t>(c[i] >> shift);
      figures_[t].largest = shift >= 16 ? 0 : static_cast<uint16_t>(figures_[t].largest >> shift);
      recount(t);
    }
  }

 private:
  // The whole of a symbol's coding, from the top order down.
  __attribute__((noinline)) void encode_from(ArithmeticCoder& coder, int32_t x) {
    int32_t order = order_;
    size_t t = top_table_;
    while (!irregular_) {
      if (order < 0) {
        regular_to_marks();
        break;
      }
      TableFigures& f = figures_[t];
      if (!f.has_counts) {
        // A context never coded in offers nothing: an escape that costs
        // no bits and leaves the coder as it was.
        f.has_counts = 1;
        --order;
        t = table(order);
        continue;
      }
      const uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
      const int32_t n = f.bound;
      const int32_t cut = cut_;
      uint32_t sum;
      uint32_t offered;
      uint32_t above = 0;
      if (n <= cut) {
        sum = f.total;
        offered = f.nonzero;
        above = counts_above(c, n, x, sum, wide_);
      } else {
        sum = 0;
        offered = 0;
        for (int32_t i = 0; i < cut; ++i) {
          sum += c[i];
          offered += c[i] != 0;
          if (i > x) above += c[i];
        }
      }
      const uint32_t scale = sum + escape_count(static_cast<uint32_t>(cut), offered, f.largest);
      if (x < n && c[x] != 0) {
        if (x < cut) coder.encode(CodeInterval{above, above + c[x], scale});
        update(x, order);
        return;
      }
      regular_to_marks();
      mark_offered(c, n);
      if (scale > sum) coder.encode(CodeInterval{sum, scale, scale});
      --order;
      t = table(order);
    }
    encode_marked(coder, x, order);
  }

  // The rest of a symbol's decoding from `order` down.
  __attribute__((noinline)) int32_t decode_from(ArithmeticCoder& coder, int32_t order) {
    size_t t = table(order);
    while (!irregular_) {
      if (order < 0) {
        regular_to_marks();
        break;
      }
      TableFigures& f = figures_[t];
      if (!f.has_counts) {
        f.has_counts = 1;
        --order;
        t = table(order);
        continue;
      }
      const uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
      const int32_t bound = f.bound;
      const int32_t cut = cut_;
      const int32_t n = bound <= cut ? bound : cut;
      uint32_t sum;
      uint32_t offered;
      if (bound <= cut) {
        sum = f.total;
        offered = f.nonzero;
      } else {
        sum = 0;
        offered = 0;
        for (int32_t i = 0; i < n; ++i) {
          sum += c[i];
          offered += c[i] != 0;
        }
      }
      const uint32_t scale = sum + escape_count(static_cast<uint32_t>(cut), offered, f.largest);
      const uint32_t count = coder.decode_count(CodeInterval{0, 0, scale});
      if (count < sum) {
        // Symbol s owns [sum of the counts above s, that + c[s]); small
        // symbols are the common ones, so walk up from 0.
        uint32_t top = sum;
        for (int32_t s = 0;; ++s) {
          const uint32_t low = top - c[s];
          if (count >= low) {
            coder.decode(CodeInterval{low, top, scale});
            update(s, order);
            return s;
          }
          top = low;
        }
      }
      regular_to_marks();
      mark_offered(c, bound);
      if (scale > sum) coder.decode(CodeInterval{sum, scale, scale});
      --order;
      t = table(order);
    }
    return decode_marked(coder, order);
  }

  inline size_t table(int32_t order) const {
    if (order <= 0) return 0;
    if (order == 1) return 1 + static_cast<size_t>(newer_);
    return top_table_;
  }
  inline void update_top_table() {
    if (order_ <= 0) {
      top_table_ = 0;
    } else if (order_ == 1) {
      top_table_ = 1 + static_cast<size_t>(newer_);
    } else {
      top_table_ = 1 + static_cast<size_t>(range_) + static_cast<size_t>(older_) * static_cast<size_t>(range_) +
                   static_cast<size_t>(newer_);
    }
    top_figures_ = figures_.data() + top_table_;
    top_counts_ = counts_.data() + top_table_ * static_cast<size_t>(stride_);
  }
  inline void mark(int32_t i) {
    if (!marks_[i]) {
      marks_[i] = 1;
      ++marked_count_;
    }
  }
  // Writes the exclusions of exclude_above as marks.
  inline void regular_to_marks() {
    if (irregular_) return;
    for (int32_t i = cut_; i < symbols_; ++i) marks_[i] = 1;
    marked_count_ = symbols_ - cut_;
    irregular_ = true;
  }
  inline void mark_offered(const uint16_t* c, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      if (c[i] != 0) mark(i);
    }
  }
  // b is the number of symbols not excluded.
  static inline uint32_t escape_count(uint32_t b, uint32_t offered, uint32_t largest) {
    const uint32_t d = b - offered;
    if (d == b) return 1;
    if (d == 0) return 0;
    const uint32_t numerator = (b - d) * d;
    const uint32_t denominator = b * largest;
    return (numerator < denominator ? 0u : numerator / denominator) + 1;
  }
  // The same, for the inline steps: the division is rare (young tables
  // only), and the common outcomes, 0 with every symbol offered and 1
  // otherwise, come without a branch.
  static inline uint32_t escape_count_inline(uint32_t b, uint32_t offered, uint32_t largest) {
    const uint32_t d = b - offered;
    const uint32_t numerator = offered * d;
    const uint32_t denominator = b * largest;
    if (__builtin_expect(numerator >= denominator && d != 0 && offered != 0, 0)) return numerator / denominator + 1;
    return d != 0 ? 1u : 0u;
  }

  // The rest of a symbol once exclusions are marks.
  void encode_marked(ArithmeticCoder& coder, int32_t x, int32_t order) {
    for (;;) {
      if (order < 0) {
        // Every symbol not excluded, each with count 1.
        const uint32_t b = static_cast<uint32_t>(symbols_ - marked_count_);
        uint32_t above = 0;
        for (int32_t i = x + 1; i < symbols_; ++i) above += 1u - marks_[i];
        coder.encode(CodeInterval{above, above + 1, b + escape_count(b, b, 1)});
        break;
      }
      const size_t t = table(order);
      TableFigures& f = figures_[t];
      if (!f.has_counts) {
        f.has_counts = 1;
        --order;
        continue;
      }
      const uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
      const int32_t n = f.bound;
      uint32_t sum = 0;
      uint32_t offered = 0;
      uint32_t above = 0;
      for (int32_t i = 0; i < n; ++i) {
        const uint32_t width = marks_[i] ? 0u : c[i];
        sum += width;
        offered += width != 0;
        if (i > x) above += width;
      }
      const uint32_t b = static_cast<uint32_t>(symbols_ - marked_count_);
      const uint32_t scale = sum + escape_count(b, offered, f.largest);
      if (x < n && c[x] != 0) {
        const uint32_t high = above + (marks_[x] ? 0u : c[x]);
        if (high > above) coder.encode(CodeInterval{above, high, scale});
        break;
      }
      mark_offered(c, n);
      if (scale > sum) coder.encode(CodeInterval{sum, scale, scale});
      --order;
    }
    update(x, order);
  }

  int32_t decode_marked(ArithmeticCoder& coder, int32_t order) {
    for (;;) {
      if (order < 0) {
        const uint32_t b = static_cast<uint32_t>(symbols_ - marked_count_);
        const uint32_t scale = b + escape_count(b, b, 1);
        const uint32_t count = coder.decode_count(CodeInterval{0, 0, scale});
        if (count >= b) {
          update(-1, order);
          return -1;
        }
        uint32_t seen = 0;
        for (int32_t s = symbols_ - 1; s >= 0; --s) {
          if (marks_[s]) continue;
          if (count == seen) {
            coder.decode(CodeInterval{seen, seen + 1, scale});
            update(s, order);
            return s;
          }
          ++seen;
        }
      }
      const size_t t = table(order);
      TableFigures& f = figures_[t];
      if (!f.has_counts) {
        f.has_counts = 1;
        --order;
        continue;
      }
      const uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
      const int32_t n = f.bound;
      uint32_t sum = 0;
      uint32_t offered = 0;
      for (int32_t i = 0; i < n; ++i) {
        const uint32_t width = marks_[i] ? 0u : c[i];
        sum += width;
        offered += width != 0;
      }
      const uint32_t b = static_cast<uint32_t>(symbols_ - marked_count_);
      const uint32_t scale = sum + escape_count(b, offered, f.largest);
      const uint32_t count = coder.decode_count(CodeInterval{0, 0, scale});
      if (count < sum) {
        uint32_t acc = 0;
        for (int32_t s = n - 1; s >= 0; --s) {
          const uint32_t width = marks_[s] ? 0u : c[s];
          if (count < acc + width) {
            coder.decode(CodeInterval{acc, acc + width, scale});
            update(s, order);
            return s;
          }
          acc += width;
        }
      }
      mark_offered(c, n);
      if (scale > sum) coder.decode(CodeInterval{sum, scale, scale});
      --order;
    }
  }

  // Bound, total and non-zero count of table t from its counts.
  void recount(size_t t) {
    const uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
    TableFigures& f = figures_[t];
    int32_t bound = 0;
    uint32_t total = 0;
    uint16_t nonzero = 0;
    for (int32_t i = 0; i < f.bound; ++i) {
      total += c[i];
      if (c[i] != 0) {
        bound = i + 1;
        ++nonzero;
      }
    }
    f.bound = static_cast<uint16_t>(bound);
    f.total = total;
    f.nonzero = nonzero;
  }
  // update_top of table t for the direct calls, which leave cut_ as it
  // was between symbols.
  __attribute__((always_inline)) inline void count_direct(const Direct& d, size_t t, TableFigures& f, uint16_t* c,
                                                          int32_t x) {
    const uint16_t value = static_cast<uint16_t>(c[x] + 1);
    c[x] = value;
    ++f.total;
    f.largest = value > f.largest ? value : f.largest;
    if (__builtin_expect(value >= d.limit, 0)) halve_table(t);
  }
  __attribute__((noinline)) void halve_table(size_t t) {
    TableFigures& f = figures_[t];
    uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
    for (int32_t i = 0; i < f.bound; ++i) c[i] = static_cast<uint16_t>(c[i] >> 1);
    f.largest = static_cast<uint16_t>(f.largest >> 1);
    recount(t);
  }
  // update(x, order_) of a symbol found without an escape.
  __attribute__((always_inline)) inline void update_top(int32_t x) {
    TableFigures& f = *top_figures_;
    uint16_t* c = top_counts_;
    const uint16_t value = static_cast<uint16_t>(c[x] + 1);
    c[x] = value;
    ++f.total;
    f.largest = value > f.largest ? value : f.largest;
    if (value >= limit_) {
      for (int32_t i = 0; i < f.bound; ++i) c[i] = static_cast<uint16_t>(c[i] >> 1);
      f.largest = static_cast<uint16_t>(f.largest >> 1);
      recount(top_table_);
    }
    cut_ = symbols_;
  }
  // Counts x at the order where it was found and every longer one that
  // escaped; then the next symbol starts afresh.
  inline void update(int32_t x, int32_t found_order) {
    if (x >= 0) {
      for (int32_t k = found_order > 0 ? found_order : 0; k <= order_; ++k) {
        const size_t t = table(k);
        TableFigures& f = figures_[t];
        f.has_counts = 1;
        uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
        const uint16_t value = static_cast<uint16_t>(c[x] + 1);
        c[x] = value;
        ++f.total;
        if (value == 1) ++f.nonzero;
        if (value > f.largest) f.largest = value;
        if (x >= f.bound) f.bound = static_cast<uint16_t>(x + 1);
        if (value >= limit_) {
          for (int32_t i = 0; i < f.bound; ++i) c[i] = static_cast<uint16_t>(c[i] >> 1);
          f.largest = static_cast<uint16_t>(f.largest >> 1);
          recount(t);
        }
      }
    }
    if (irregular_) {
      std::memset(marks_, 0, sizeof marks_);
      marked_count_ = 0;
      irregular_ = false;
    }
    cut_ = symbols_;
  }

  // The row width of small alphabets, and the count limit below which a
  // row sums to less than 2^15 (counts past a table's bound are 0).
  static constexpr int32_t kWideRow = 16;
  static constexpr int32_t kWideCountLimit = 2048;

  // The sum of the counts above x of the n in a row that adds up to total.
  static inline uint32_t counts_above(const uint16_t* c, int32_t n, int32_t x, uint32_t total, bool wide) {
    if (wide) return x == 0 ? total - c[0] : sum_above(c, x);
    uint32_t above = 0;
    if (2 * x + 2 <= n) {
      // Whichever side of x is shorter to add up.
      uint32_t below = 0;
      for (int32_t i = 0; i <= x; ++i) below += c[i];
      above = total - below;
    } else {
      for (int32_t i = x + 1; i < n; ++i) above += c[i];
    }
    return above;
  }

  // The sum of the counts above x in a row of kWideRow, without a branch.
  static inline uint32_t sum_above(const uint16_t* c, int32_t x) {
#if defined(__SSE2__)
    const __m128i above = _mm_set1_epi16(static_cast<int16_t>(x));
    const __m128i* row = reinterpret_cast<const __m128i*>(c);
    const __m128i low =
        _mm_and_si128(_mm_loadu_si128(row), _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), above));
    const __m128i high =
        _mm_and_si128(_mm_loadu_si128(row + 1), _mm_cmpgt_epi16(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15), above));
    __m128i sum = _mm_madd_epi16(_mm_add_epi16(low, high), _mm_set1_epi16(1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
#else
    uint32_t sum = 0;
    for (int32_t i = x + 1; i < kWideRow; ++i) sum += c[i];
    return sum;
#endif
  }

  int32_t symbols_;
  int32_t range_;
  int32_t order_;
  int32_t limit_;
  bool wide_ = false;
  int32_t stride_;
  int32_t newer_ = 0;  // the most recent context value
  int32_t older_ = 0;
  size_t top_table_ = 0;                 // the table of the highest order
  TableFigures* top_figures_ = nullptr;  // its figures and counts
  uint16_t* top_counts_ = nullptr;
  std::vector<uint16_t> counts_;
  std::vector<TableFigures> figures_;
  // Symbols from cut_ up are excluded; while irregular_, marks_ holds
  // every exclusion instead.
  int32_t cut_ = 0;
  bool irregular_ = false;
  uint8_t marks_[kMaxSymbols];
  int32_t marked_count_ = 0;
};

}  // namespace orrisk

#endif  // JPEG_JPEG_FLAT_MODELS_H_
