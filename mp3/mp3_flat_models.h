// The symbol model of the coding core laid out for the main data's small
// alphabets (at most 16 symbols) and context ranges (at most 16, order at
// most 2): every context in one flat table, so a symbol costs no tree walk,
// and the common case (the symbol found in its top-order context) is one
// pass over 16 counts. It makes exactly the coder calls SymbolModel makes,
// through first uses, escapes, halvings and damaged input; only the
// lookup is cheaper. Escape steps that the core model codes with a scale
// of 1 leave the coder as it was and are skipped.
#ifndef MP3_MP3_FLAT_MODELS_H_
#define MP3_MP3_FLAT_MODELS_H_

#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/arithmetic_coder.h"

namespace orrisk {

template <int kRange, int kOrder>
class SondrelSymbolModel {
 public:
  static constexpr int32_t kMaxSymbols = 16;
  static_assert(kOrder >= 0 && kOrder <= 2, "orders 0 to 2");

  SondrelSymbolModel(int32_t symbol_count, int32_t count_limit)
      : symbols_(symbol_count), limit_(count_limit), tables_(kTables) {}
  SondrelSymbolModel(const SondrelSymbolModel&) = delete;
  SondrelSymbolModel& operator=(const SondrelSymbolModel&) = delete;

  inline void shift_context(int32_t v) {
    if (kOrder < 1 || v < 0 || v >= kRange) return;
    older_ = newer_;
    newer_ = v;
  }
  // shift_context(older), then shift_context(newer); both in range.
  inline void set_context(int32_t newer, int32_t older) {
    older_ = older;
    newer_ = newer;
  }

  __attribute__((always_inline)) inline void encode(ArithmeticCoder& coder, int32_t x) {
    Table& t = tables_[table(kOrder)];
    if (static_cast<uint32_t>(x) < static_cast<uint32_t>(kMaxSymbols)) {
      const uint32_t low = t.cum[x + 1], high = t.cum[x];
      if (low != high) {
        coder.encode(CodeInterval{low, high, t.total() + t.escape});
        count_counted(t, x, high - low + 1);
        return;
      }
    }
    encode_in_steps(coder, x);
  }

  // Returns the symbol, or -1 when damaged input escapes below order -1.
  // Forced inline, with the steps after an escape kept out of line: the
  // spectrum decodes a symbol per line.
  __attribute__((always_inline)) inline int32_t decode(ArithmeticCoder& coder) {
    Table& t = tables_[table(kOrder)];
    const uint32_t sum = t.total();
    if (sum == 0) {
      t.has_counts = 1;
      return decode_in_steps(coder, kOrder - 1);
    }
    const uint32_t scale = sum + t.escape;
    const uint64_t step = coder.decode_step(scale);
    const uint64_t target = coder.decode_offset();
    const uint64_t below = step * sum;
    if (target < below) {
      // Symbol 0 (in the spectrum the commonest by far) is told by a single
      // product, and the branch on it is the one that the caller's branch
      // on a zero value follows: where runs of zeros make it foreseeable,
      // the coder goes on without waiting for the full search.
      const uint32_t first = t.cum[1];
      if (target >= step * first) {
        coder.decode(CodeInterval{first, sum, scale});
        count_counted(t, 0, sum - first + 1);
        return 0;
      }
      // Symbol s owns [cum[s + 1], cum[s]); the sums fall from symbol to
      // symbol, so the symbol is the number of sums above s that exceed the
      // count. Each sum k is tested as target < step * k, which gives the
      // count's answers without its division.
      const int32_t s = symbol_for_offset(t, static_cast<uint32_t>(step), static_cast<uint32_t>(target), below);
      const uint32_t low = t.cum[s + 1], high = t.cum[s];
      coder.decode(CodeInterval{low, high, scale});
      count_counted(t, s, high - low + 1);
      return s;
    }
    mark_offered(t);
    if (scale > sum) coder.decode(CodeInterval{sum, scale, scale});
    return decode_in_steps(coder, kOrder - 1);
  }

  int32_t symbol_count() const { return symbols_; }

 private:
  static constexpr size_t kTables =
      1 + (kOrder >= 1 ? kRange : 0) + (kOrder >= 2 ? static_cast<size_t>(kRange) * kRange : 0);
  // One cache line per table: contexts jump around, so a table that
  // straddles two lines costs two misses. The counts are kept as sums from
  // each symbol up (cum[s] is the count of s and of every symbol above it,
  // cum[16] stays 0), so a symbol's interval is two loads, counting a symbol
  // adds 1 to a prefix of the sums, and the decoder finds a symbol by
  // comparing all sums at once.
  struct alignas(64) Table {
    uint16_t cum[kMaxSymbols + 1] = {};
    uint16_t largest = 0;  // largest count since the last halving
    uint16_t nonzero = 0;  // number of non-zero counts
    uint16_t has_counts = 0;
    // Escape count with nothing excluded, kept up to date by count().
    uint32_t escape = 0;
    uint32_t total() const { return cum[0]; }
    uint32_t c(int32_t i) const { return static_cast<uint32_t>(cum[i] - cum[i + 1]); }
  };

  inline size_t table(int32_t order) const {
    if (order <= 0) return 0;
    if (order == 1) return 1 + static_cast<size_t>(newer_);
    return 1 + kRange + static_cast<size_t>(older_) * kRange + static_cast<size_t>(newer_);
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
  // Exclusions are a bit set; a table's offered symbols are another, so the
  // steps after an escape visit only the symbols that have counts.
  inline void mark_offered(const Table& t) { marked_ |= counted(t); }
  // Bit i set when symbol i has a count: read off the sums where they are
  // needed, after escapes, rather than kept up to date by every count.
  static inline uint32_t counted(const Table& t) {
#if defined(__SSE2__)
    const __m128i* sums = reinterpret_cast<const __m128i*>(t.cum);
    const __m128i low =
        _mm_cmpeq_epi16(_mm_load_si128(sums), _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.cum + 1)));
    const __m128i high =
        _mm_cmpeq_epi16(_mm_load_si128(sums + 1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.cum + 9)));
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high))) & 0xFFFFu;
#else
    uint32_t m = 0;
    for (int32_t i = 0; i < kMaxSymbols; ++i) m |= static_cast<uint32_t>(t.cum[i] != t.cum[i + 1]) << i;
    return m;
#endif
  }
  inline uint32_t open_symbols() const { return static_cast<uint32_t>(symbols_) - popcount(marked_); }
  // Of a 16-bit set, without the library call a build for any x86-64 makes.
  static inline uint32_t popcount(uint32_t m) {
    m = m - ((m >> 1) & 0x5555u);
    m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
    m = (m + (m >> 4)) & 0x0F0Fu;
    return (m + (m >> 8)) & 0x1Fu;
  }
  // Sum of the counts not excluded, and of those above x.
  static inline void open_sums(const Table& t, uint32_t open, int32_t x, uint32_t* sum, uint32_t* above) {
#if defined(__SSE2__)
    // All sixteen counts at once: each lane's count where its bit of `open`
    // is set, added up once in all and once above x.
    const __m128i bits_low = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
    const __m128i bits_high = _mm_setr_epi16(256, 512, 1024, 2048, 4096, 8192, 16384, -32768);
    const __m128i open_lanes = _mm_set1_epi16(static_cast<int16_t>(open));
    const __m128i take_low = _mm_cmpeq_epi16(_mm_and_si128(open_lanes, bits_low), bits_low);
    const __m128i take_high = _mm_cmpeq_epi16(_mm_and_si128(open_lanes, bits_high), bits_high);
    const __m128i* sums = reinterpret_cast<const __m128i*>(t.cum);
    const __m128i count_low = _mm_and_si128(
        _mm_sub_epi16(_mm_load_si128(sums), _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.cum + 1))), take_low);
    const __m128i count_high = _mm_and_si128(
        _mm_sub_epi16(_mm_load_si128(sums + 1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.cum + 9))),
        take_high);
    const __m128i first = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i second = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i index = _mm_set1_epi16(static_cast<int16_t>(x));
    const __m128i ones = _mm_set1_epi16(1);
    // Pairs of lanes summed into 32-bit lanes: the low four hold all, the
    // high four those above x.
    const __m128i all = _mm_add_epi32(_mm_madd_epi16(count_low, ones), _mm_madd_epi16(count_high, ones));
    const __m128i upper =
        _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(count_low, _mm_cmpgt_epi16(first, index)), ones),
                      _mm_madd_epi16(_mm_and_si128(count_high, _mm_cmpgt_epi16(second, index)), ones));
    __m128i both = _mm_add_epi32(_mm_unpacklo_epi64(all, upper), _mm_unpackhi_epi64(all, upper));
    both = _mm_add_epi32(both, _mm_srli_epi64(both, 32));
    *sum = static_cast<uint32_t>(_mm_cvtsi128_si32(both));
    *above = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(both, both)));
    return;
#endif
    uint32_t s = 0, a = 0;
    for (uint32_t m = open; m != 0; m &= m - 1) {
      const int32_t i = __builtin_ctz(m);
      s += t.c(i);
      a += i > x ? t.c(i) : 0u;
    }
    *sum = s;
    *above = a;
  }
  // Number of symbols s whose sum cum[s + 1] exceeds value; written as one
  // pass without branches, so that it vectorises.
  static inline int32_t symbol_below(const Table& t, uint32_t value) {
#if defined(__SSE2__)
    // The sums that exceed the count are a run from symbol 0, so the
    // symbol is the first clear bit of the comparison mask.
    const __m128i v = _mm_set1_epi16(static_cast<int16_t>(value));
    const __m128i low = _mm_cmpgt_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.cum + 1)), v);
    const __m128i high = _mm_cmpgt_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.cum + 9)), v);
    const uint32_t above = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
    return __builtin_ctz(~above);
#else
    const int16_t v = static_cast<int16_t>(value);
    int32_t n = 0;
    for (int32_t i = 1; i <= kMaxSymbols; ++i) n += static_cast<int16_t>(t.cum[i]) > v ? 1 : 0;
    return n;
#endif
  }
  // Number of sums cum[1..16] with target < step * sum, `below` being
  // step * cum[0]. The products never exceed the coder's range, so each fits
  // in 32 bits and is formed in 16-bit lanes from the halves of the step:
  // all sixteen tests at once, instead of a chain of sixteen 64-bit
  // products and additions on the way from one symbol to the next.
  static inline int32_t symbol_for_offset(const Table& t, uint32_t step, uint32_t target, uint64_t below) {
#if defined(__SSE2__)
    if (__builtin_expect((below >> 32) == 0, 1)) {
      const __m128i step_low = _mm_set1_epi16(static_cast<int16_t>(step & 0xFFFFu));
      const __m128i step_high = _mm_set1_epi16(static_cast<int16_t>(step >> 16));
      // Unsigned 16-bit halves compared as signed ones, the top bit flipped.
      const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
      const __m128i target_high = _mm_set1_epi16(static_cast<int16_t>((target >> 16) ^ 0x8000u));
      const __m128i target_low = _mm_set1_epi16(static_cast<int16_t>((target & 0xFFFFu) ^ 0x8000u));
      const auto exceeds = [&](__m128i sums) {
        // sum * step = sum * step_high * 2^16 + sum * step_low, below 2^32.
        const __m128i low = _mm_xor_si128(_mm_mullo_epi16(sums, step_low), flip);
        const __m128i high =
            _mm_xor_si128(_mm_add_epi16(_mm_mulhi_epu16(sums, step_low), _mm_mullo_epi16(sums, step_high)), flip);
        return _mm_or_si128(_mm_cmpgt_epi16(high, target_high),
                            _mm_and_si128(_mm_cmpeq_epi16(high, target_high), _mm_cmpgt_epi16(low, target_low)));
      };
      const __m128i first = exceeds(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.cum + 1)));
      const __m128i second = exceeds(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.cum + 9)));
      // The sums that pass are a run from symbol 0; cum[16] = 0 never does.
      const uint32_t passed = static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(first, second)));
      return __builtin_ctz(~passed);
    }
#endif
    (void)below;
    int32_t s = 0;
    for (int32_t i = 1; i <= kMaxSymbols; ++i) s += target < static_cast<uint64_t>(step) * t.cum[i] ? 1 : 0;
    return s;
  }
  // Adds 1 to the sums of symbols 0 to x.
  static inline void add_to_sums(Table& t, int32_t x) {
#if defined(__SSE2__)
    const __m128i limit = _mm_set1_epi16(static_cast<int16_t>(x + 1));
    const __m128i first = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i second = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    __m128i* sums = reinterpret_cast<__m128i*>(t.cum);
    // A lane below the limit compares as all ones, -1: subtracting adds 1.
    _mm_store_si128(sums, _mm_sub_epi16(_mm_load_si128(sums), _mm_cmpgt_epi16(limit, first)));
    _mm_store_si128(sums + 1, _mm_sub_epi16(_mm_load_si128(sums + 1), _mm_cmpgt_epi16(limit, second)));
#else
    for (int32_t i = 0; i < kMaxSymbols; ++i) t.cum[i] = static_cast<uint16_t>(t.cum[i] + (i <= x ? 1 : 0));
#endif
  }
  inline void count(Table& t, int32_t x) {
    t.has_counts = 1;
    count_counted(t, x, t.c(x) + 1);
  }
  // count() for a table known to have counts, so already marked as having
  // them; `value` is the symbol's count after it, from the sums the coder
  // was given, rather than read back from the sums just stored, which
  // would make the count wait for those wide stores.
  inline void count_counted(Table& t, int32_t x, uint32_t value) {
    add_to_sums(t, x);
    // Without branches on the data: which symbol comes and whether it is
    // new or the largest is as hard to foresee as the symbol itself.
    t.nonzero = static_cast<uint16_t>(t.nonzero + (value == 1 ? 1 : 0));
    const uint32_t largest = t.largest;
    t.largest = static_cast<uint16_t>(value > largest ? value : largest);
    if (__builtin_expect(value >= static_cast<uint32_t>(limit_), 0)) halve(t);
    // A counted table offers at least one symbol, so the count is 0 when it
    // offers all and the quotient plus 1 otherwise; computed here rather
    // than when the table codes. The quotient is almost always 0 (the
    // largest count soon passes nonzero * d / b), so the division is skipped.
    const uint32_t b = static_cast<uint32_t>(symbols_);
    const uint32_t d = b - t.nonzero;
    const uint32_t numerator = t.nonzero * d;
    const uint32_t denominator = b * t.largest;
    uint32_t quotient = 0;
    if (__builtin_expect(numerator >= denominator, 0)) quotient = numerator / denominator;
    t.escape = (quotient + 1) & (0u - static_cast<uint32_t>(d != 0));
  }
  __attribute__((noinline)) void halve(Table& t) {
    uint16_t c[kMaxSymbols + 1] = {};
    for (int32_t i = 0; i < kMaxSymbols; ++i) c[i] = static_cast<uint16_t>(t.c(i) >> 1);
    uint16_t nonzero = 0;
    for (int32_t i = kMaxSymbols - 1; i >= 0; --i) {
      t.cum[i] = static_cast<uint16_t>(t.cum[i + 1] + c[i]);
      nonzero = static_cast<uint16_t>(nonzero + (c[i] != 0 ? 1 : 0));
    }
    t.largest = static_cast<uint16_t>(t.largest >> 1);
    t.nonzero = nonzero;
  }
  // Counts x at the order where it was found and every longer one that
  // escaped; then the next symbol starts afresh.
  void finish(int32_t x, int32_t found_order) {
    if (x >= 0 && x < symbols_) {
      for (int32_t k = found_order > 0 ? found_order : 0; k <= kOrder; ++k) count(tables_[table(k)], x);
    }
    marked_ = 0;
  }

  __attribute__((noinline)) void encode_in_steps(ArithmeticCoder& coder, int32_t x) {
    const bool valid = x >= 0 && x < symbols_;
    int32_t order = kOrder;
    for (;; --order) {
      const uint32_t b = open_symbols();
      if (order < 0) {
        // Every symbol not excluded, each with count 1; an invalid symbol
        // escapes with an empty interval, which codes nothing.
        if (valid && ((marked_ >> x) & 1) == 0) {
          const uint32_t all = (1u << symbols_) - 1;
          const uint32_t above = popcount(all & ~marked_ & ~((2u << x) - 1));
          coder.encode(CodeInterval{above, above + 1, b + escape_count(b, b, 1)});
        }
        break;
      }
      Table& t = tables_[table(order)];
      if (!t.has_counts) {
        t.has_counts = 1;
        continue;
      }
      if (marked_ == 0) {
        // Nothing excluded yet (the longer contexts were new): the table's
        // own sums and escape count hold, as in the first step.
        const uint32_t total = t.total();
        // No counts: an escape of scale 1, which codes nothing.
        if (total == 0) continue;
        const uint32_t whole = total + t.escape;
        if (valid && t.cum[x] != t.cum[x + 1]) {
          coder.encode(CodeInterval{t.cum[x + 1], t.cum[x], whole});
          break;
        }
        mark_offered(t);
        if (whole > total) coder.encode(CodeInterval{total, whole, whole});
        continue;
      }
      const uint32_t mask = counted(t);
      const uint32_t open = mask & ~marked_;
      uint32_t sum, above;
      open_sums(t, open, x, &sum, &above);
      const uint32_t scale = sum + escape_count(b, popcount(open), t.largest);
      if (valid && ((mask >> x) & 1) != 0) {
        const uint32_t high = above + (((marked_ >> x) & 1) != 0 ? 0u : t.c(x));
        if (high > above) coder.encode(CodeInterval{above, high, scale});
        break;
      }
      marked_ |= mask;
      if (scale > sum) coder.encode(CodeInterval{sum, scale, scale});
    }
    finish(x, order);
  }

  __attribute__((noinline)) int32_t decode_in_steps(ArithmeticCoder& coder, int32_t order) {
    for (;; --order) {
      const uint32_t b = open_symbols();
      if (order < 0) {
        const uint32_t scale = b + escape_count(b, b, 1);
        const uint32_t value = coder.decode_count(CodeInterval{0, 0, scale});
        if (value >= b) {
          finish(-1, order);
          return -1;
        }
        // The symbols not excluded from the top down, one count each.
        uint32_t open = ((1u << symbols_) - 1) & ~marked_;
        for (uint32_t seen = 0;; ++seen) {
          const int32_t s = 31 - __builtin_clz(open);
          if (value == seen) {
            coder.decode(CodeInterval{seen, seen + 1, scale});
            finish(s, order);
            return s;
          }
          open &= ~(1u << s);
        }
      }
      Table& t = tables_[table(order)];
      if (!t.has_counts) {
        t.has_counts = 1;
        continue;
      }
      if (marked_ == 0) {
        const uint32_t total = t.total();
        if (total == 0) continue;
        const uint32_t whole = total + t.escape;
        const uint32_t value = coder.decode_count(CodeInterval{0, 0, whole});
        if (value < total) {
          const int32_t s = symbol_below(t, value);
          coder.decode(CodeInterval{t.cum[s + 1], t.cum[s], whole});
          finish(s, order);
          return s;
        }
        mark_offered(t);
        if (whole > total) coder.decode(CodeInterval{total, whole, whole});
        continue;
      }
      const uint32_t mask = counted(t);
      const uint32_t open = mask & ~marked_;
      uint32_t sum, above;
      open_sums(t, open, kMaxSymbols, &sum, &above);
      const uint32_t scale = sum + escape_count(b, popcount(open), t.largest);
      const uint32_t value = coder.decode_count(CodeInterval{0, 0, scale});
      if (value < sum) {
        uint32_t acc = 0;
        for (uint32_t m = open;;) {
          const int32_t s = 31 - __builtin_clz(m);
          const uint32_t width = t.c(s);
          if (value < acc + width) {
            coder.decode(CodeInterval{acc, acc + width, scale});
            finish(s, order);
            return s;
          }
          acc += width;
          m &= ~(1u << s);
        }
      }
      marked_ |= mask;
      if (scale > sum) coder.decode(CodeInterval{sum, scale, scale});
    }
  }

  int32_t symbols_;
  int32_t limit_;
  int32_t newer_ = 0;  // the most recent context value
  int32_t older_ = 0;
  std::vector<Table> tables_;
  uint32_t marked_ = 0;  // bit i set when symbol i is excluded
};

}  // namespace orrisk

#endif  // MP3_MP3_FLAT_MODELS_H_
