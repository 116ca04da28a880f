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

#include "core/arithmetic_coder.h"

namespace orrisk {

// The SymbolModel of the core for symbol_count <= kMaxSymbols and
// max_order 0 to 2.
class FlatSymbolModel {
 public:
  static constexpr int32_t kMaxSymbols = 64;

  FlatSymbolModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit)
      : symbols_(symbol_count), range_(context_range), order_(max_order), limit_(count_limit) {
    stride_ = (symbols_ + 7) & ~7;
    size_t tables = 1;
    if (order_ >= 1) tables += static_cast<size_t>(range_);
    if (order_ >= 2) tables += static_cast<size_t>(range_) * static_cast<size_t>(range_);
    counts_.assign(tables * static_cast<size_t>(stride_), 0);
    largest_.assign(tables, 0);
    bound_.assign(tables, 0);
    total_.assign(tables, 0);
    nonzero_.assign(tables, 0);
    has_counts_.assign(tables, 0);
    std::memset(marks_, 0, sizeof marks_);
  }

  inline void shift_context(int32_t v) {
    if (order_ < 1 || v < 0 || v >= range_) return;
    older_ = newer_;
    newer_ = v;
  }

  // Marks every symbol above x until the next symbol is coded.
  inline void exclude_above(int32_t x) {
    const int32_t from = x + 1 < 0 ? 0 : x + 1;
    for (int32_t i = from; i < symbols_; ++i) mark(i);
    if (from < suffix_from_) suffix_from_ = from;
  }

  void encode(ArithmeticCoder& coder, int32_t x) {
    int32_t order = order_;
    for (;;) {
      if (order < 0) {
        // Every symbol not excluded, each with count 1.
        const uint32_t b = static_cast<uint32_t>(symbols_ - marked_count_);
        uint32_t above = 0;
        for (int32_t i = x + 1; i < symbols_; ++i) above += 1u - marks_[i];
        coder.encode(CodeInterval{above, above + 1, b + escape_count(b, 1)});
        break;
      }
      const size_t t = table(order);
      if (!has_counts_[t]) {
        // A context never coded in offers nothing: an escape that costs no bits.
        has_counts_[t] = 1;
        coder.encode(CodeInterval{0, 1, 1});
        --order;
        continue;
      }
      const uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
      const int32_t n = bound_[t];
      uint32_t sum = 0;
      uint32_t offered = 0;
      uint32_t above = 0;
      if (unmasked(n)) {
        // Nothing below the bound is excluded: the kept figures hold.
        sum = total_[t];
        offered = nonzero_[t];
        uint32_t below = 0;
        for (int32_t i = 0; i <= x && i < n; ++i) below += c[i];
        above = sum - below;
      } else {
        for (int32_t i = 0; i < n; ++i) {
          const uint32_t width = marks_[i] ? 0u : c[i];
          sum += width;
          offered += width != 0;
          if (i > x) above += width;
        }
      }
      const uint32_t scale = sum + escape_count(offered, largest_[t]);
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

  // Returns the symbol, or -1 when damaged input escapes below order -1.
  int32_t decode(ArithmeticCoder& coder) {
    int32_t order = order_;
    for (;;) {
      if (order < 0) {
        const uint32_t b = static_cast<uint32_t>(symbols_ - marked_count_);
        const uint32_t scale = b + escape_count(b, 1);
        CodeInterval interval{0, 0, scale};
        const uint32_t count = coder.decode_count(interval);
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
      if (!has_counts_[t]) {
        has_counts_[t] = 1;
        CodeInterval interval{0, 1, 1};
        coder.decode_count(interval);
        coder.decode(interval);
        --order;
        continue;
      }
      const uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
      const int32_t n = bound_[t];
      const bool plain = unmasked(n);
      uint32_t sum = 0;
      uint32_t offered = 0;
      if (plain) {
        sum = total_[t];
        offered = nonzero_[t];
      } else {
        for (int32_t i = 0; i < n; ++i) {
          const uint32_t width = marks_[i] ? 0u : c[i];
          sum += width;
          offered += width != 0;
        }
      }
      const uint32_t scale = sum + escape_count(offered, largest_[t]);
      CodeInterval interval{0, 0, scale};
      const uint32_t count = coder.decode_count(interval);
      if (count < sum && plain) {
        // Symbol s owns [sum of the counts above s, that + c[s]); small
        // symbols are the common ones, so walk up from 0.
        uint32_t top = sum;
        for (int32_t s = 0; s < n; ++s) {
          const uint32_t low = top - c[s];
          if (count >= low && c[s] != 0) {
            coder.decode(CodeInterval{low, top, scale});
            update(s, order);
            return s;
          }
          top = low;
        }
      } else if (count < sum) {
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

  void rescale(uint32_t shift) {
    for (size_t t = 0; t < has_counts_.size(); ++t) {
      if (!has_counts_[t]) continue;
      uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
      for (int32_t i = 0; i < bound_[t]; ++i) c[i] = shift >= 16 ? 0 : static_cast<uint16_t>(c[i] >> shift);
      largest_[t] = shift >= 16 ? 0 : static_cast<uint16_t>(largest_[t] >> shift);
      recount(t);
    }
  }

 private:
  inline size_t table(int32_t order) const {
    if (order == 0) return 0;
    if (order == 1) return 1 + static_cast<size_t>(newer_);
    return 1 + static_cast<size_t>(range_) + static_cast<size_t>(older_) * static_cast<size_t>(range_) +
           static_cast<size_t>(newer_);
  }
  inline void mark(int32_t i) {
    if (!marks_[i]) {
      marks_[i] = 1;
      ++marked_count_;
    }
  }
  inline void mark_offered(const uint16_t* c, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      if (c[i] != 0) mark(i);
    }
    irregular_ = true;
  }
  inline uint32_t escape_count(uint32_t offered, uint32_t largest) const {
    const uint32_t b = static_cast<uint32_t>(symbols_ - marked_count_);
    const uint32_t d = b - offered;
    if (d == b) return 1;
    if (d == 0) return 0;
    const uint32_t numerator = (b - d) * d;
    const uint32_t denominator = b * largest;
    return (numerator < denominator ? 0u : numerator / denominator) + 1;
  }
  // Bound, total and non-zero count of table t from its counts.
  void recount(size_t t) {
    const uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
    int32_t bound = 0;
    uint32_t total = 0;
    uint16_t nonzero = 0;
    for (int32_t i = 0; i < bound_[t]; ++i) {
      total += c[i];
      if (c[i] != 0) {
        bound = i + 1;
        ++nonzero;
      }
    }
    bound_[t] = static_cast<uint16_t>(bound);
    total_[t] = total;
    nonzero_[t] = nonzero;
  }
  // Whether no symbol below n is excluded, so the kept figures can stand in
  // for a walk of the counts.
  inline bool unmasked(int32_t n) const { return marked_count_ == 0 || (!irregular_ && n <= suffix_from_); }
  // Counts x at the order where it was found and every longer one that
  // escaped; then the next symbol starts afresh.
  void update(int32_t x, int32_t found_order) {
    if (x >= 0) {
      for (int32_t k = found_order > 0 ? found_order : 0; k <= order_; ++k) {
        const size_t t = table(k);
        has_counts_[t] = 1;
        uint16_t* c = counts_.data() + t * static_cast<size_t>(stride_);
        const uint16_t value = static_cast<uint16_t>(c[x] + 1);
        c[x] = value;
        ++total_[t];
        if (value == 1) ++nonzero_[t];
        if (value > largest_[t]) largest_[t] = value;
        if (x >= bound_[t]) bound_[t] = static_cast<uint16_t>(x + 1);
        if (value >= limit_) {
          for (int32_t i = 0; i < bound_[t]; ++i) c[i] = static_cast<uint16_t>(c[i] >> 1);
          largest_[t] = static_cast<uint16_t>(largest_[t] >> 1);
          recount(t);
        }
      }
    }
    if (marked_count_ > 0) {
      std::memset(marks_, 0, sizeof marks_);
      marked_count_ = 0;
    }
    suffix_from_ = kMaxSymbols;
    irregular_ = false;
  }

  int32_t symbols_;
  int32_t range_;
  int32_t order_;
  int32_t limit_;
  int32_t stride_;
  int32_t newer_ = 0;  // the most recent context value
  int32_t older_ = 0;
  std::vector<uint16_t> counts_;
  std::vector<uint16_t> largest_;
  std::vector<uint16_t> bound_;
  std::vector<uint8_t> has_counts_;
  std::vector<uint32_t> total_;     // sum of the counts
  std::vector<uint16_t> nonzero_;   // number of non-zero counts
  uint8_t marks_[kMaxSymbols];
  int32_t marked_count_ = 0;
  // While only exclude_above has marked, the marks are exactly the symbols
  // from suffix_from_ up; an escape's marks make them irregular.
  int32_t suffix_from_ = kMaxSymbols;
  bool irregular_ = false;
};

// The BinaryModel of the core for max_order 0 to 2: the top-order contexts
// in one flat table (contexts never coded keep no counts).
class FlatBinaryModel {
 public:
  FlatBinaryModel(int32_t context_range, int32_t max_order, int32_t count_limit)
      : range_(context_range), order_(max_order), limit_(count_limit) {
    size_t contexts = 1;
    for (int i = 0; i < order_; ++i) contexts *= static_cast<size_t>(range_);
    counts_.assign(2 * contexts, 0);
  }
  inline void shift_context(int32_t v) {
    if (order_ < 1 || v < 0 || v >= range_) return;
    // The context of order 2 is (previous value, v); of order 1 just v.
    // The previous value is kept rather than taken back from the context,
    // which would cost a division per shift.
    context_ = order_ == 1 ? v : newer_ * range_ + v;
    newer_ = v;
  }
  inline CodeInterval interval_for_bit(int bit) {
    uint16_t* c = top();
    CodeInterval interval;
    interval.scale = static_cast<uint32_t>(c[0]) + c[1];
    interval.low_count = bit == 0 ? 0 : c[0];
    interval.high_count = bit == 0 ? c[0] : interval.scale;
    return interval;
  }
  inline uint32_t decode_total(CodeInterval* interval) {
    uint16_t* c = top();
    interval->scale = static_cast<uint32_t>(c[0]) + c[1];
    return interval->scale;
  }
  inline int bit_for_count(uint32_t count, CodeInterval* interval) {
    const uint16_t* c = counts_.data() + 2 * static_cast<size_t>(context_);
    if (count < c[0]) {
      interval->low_count = 0;
      interval->high_count = c[0];
      return 0;
    }
    interval->low_count = c[0];
    interval->high_count = interval->scale;
    return 1;
  }
  inline void update(int bit) {
    uint16_t* c = top();
    uint16_t& n = c[bit];
    n = static_cast<uint16_t>(n + 1);
    if (n >= limit_) {
      c[0] = halve(c[0], 1);
      c[1] = halve(c[1], 1);
    }
  }
  void rescale(uint32_t shift) {
    shift %= 32;
    for (size_t i = 0; i < counts_.size(); i += 2) {
      if (counts_[i] == 0) continue;
      counts_[i] = halve(counts_[i], shift);
      counts_[i + 1] = halve(counts_[i + 1], shift);
    }
  }

 private:
  static uint16_t halve(uint16_t c, uint32_t shift) {
    uint32_t v = static_cast<uint32_t>(c) >> shift;
    return static_cast<uint16_t>(v == 0 ? 1 : v);
  }
  // The current context's counts, made (1, 1) on first use.
  inline uint16_t* top() {
    uint16_t* c = counts_.data() + 2 * static_cast<size_t>(context_);
    if (c[0] == 0) {
      c[0] = 1;
      c[1] = 1;
    }
    return c;
  }
  int32_t range_;
  int32_t order_;
  int32_t limit_;
  int32_t context_ = 0;
  int32_t newer_ = 0;  // the most recent context value
  std::vector<uint16_t> counts_;
};

}  // namespace orrisk

#endif  // JPEG_JPEG_FLAT_MODELS_H_
