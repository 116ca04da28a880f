// Adaptive finite-context symbol model with escapes, exclusion and update
// exclusion; hands the arithmetic coder the interval of each symbol.
#ifndef CORE_SYMBOL_MODEL_H_
#define CORE_SYMBOL_MODEL_H_

#include <cstdint>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/slab_pool.h"

namespace orrisk {

class SymbolModel {
 public:
  static constexpr int32_t kEscapeSymbol = 0x20000000;

  SymbolModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit);
  SymbolModel(const SymbolModel&) = delete;
  SymbolModel& operator=(const SymbolModel&) = delete;

  void shift_context(int32_t x);
  // Same tables as max_order calls of shift_context with values[max_order-1]
  // first and values[0] last (values[0] the most recent), reached directly
  // from the root; every value must lie in 0 to context_range - 1.
  void set_context(const int32_t* values);
  // Returns 1 when the interval is that of an escape.
  int interval_for_symbol(int32_t x, CodeInterval* interval);
  void decode_total(CodeInterval* interval);
  // Returns the symbol or kEscapeSymbol; tolerates counts at or past the scale.
  int32_t symbol_for_count(uint32_t count, CodeInterval* interval);
  void update(int32_t x);

  // The common case of a whole symbol in one step: nothing excluded, the
  // top-order table has counts and (encoding) holds x. They make exactly the
  // calls encode_symbol and decode_symbol would, and return false (encode)
  // or -2 (decode) without touching anything when the case does not apply.
  inline bool encode_in_top(ArithmeticCoder& coder, int32_t x);
  inline int32_t decode_in_top(ArithmeticCoder& coder, CodeInterval* interval, uint32_t* count);
  void exclude_symbols(char rule, int32_t x);
  void rescale(uint8_t shift);

  int32_t current_order() const { return current_order_; }
  int32_t symbol_count() const { return symbol_count_; }
  int32_t max_order() const { return max_order_; }
  int32_t unexcluded_count() const { return symbol_count_ - marked_count_; }

  // Inspection for tests: the count of symbol x in the current table of
  // order k (0 when the table has no counts), and that table's bound.
  int32_t count_in_order(int32_t order, int32_t x) const;
  int32_t bound_in_order(int32_t order) const;
  int32_t largest_in_order(int32_t order) const;

 private:
  // Per-table figures kept beside its counts so that totalizing need not
  // walk what it can know; they always equal what the counts imply.
  struct CountHeader {
    uint32_t total;    // sum of all counts
    uint16_t largest;  // largest count since the last halving
    uint16_t bound;    // one more than the highest non-zero symbol
    uint16_t nonzero;  // number of non-zero counts
    uint16_t reserved[3];
  };
  static constexpr uint32_t kHeaderWords = sizeof(CountHeader) / sizeof(uint16_t);

  struct Table {
    uint16_t* counts;  // header and counts, null until first used for coding
    Table** children;  // context_range entries, null on the top order
  };

  static CountHeader* header(uint16_t* counts) { return reinterpret_cast<CountHeader*>(counts - kHeaderWords); }
  static const CountHeader* header(const uint16_t* counts) {
    return reinterpret_cast<const CountHeader*>(counts - kHeaderWords);
  }
  Table* new_table(bool with_children);
  uint16_t* ensure_counts(Table* table);
  // Marks are cleared by range at the end of each symbol: dirty_end_ is one
  // past the highest symbol ever marked since then.
  void mark(int32_t x) {
    if (!marks_[x]) {
      marks_[x] = 1;
      ++marked_count_;
      if (x >= dirty_end_) dirty_end_ = x + 1;
    }
  }
  void mark_offered(const uint16_t* counts, int32_t bound);
  uint32_t escape_count(uint32_t offered, uint32_t largest) const;
  // Escape count with nothing excluded, as escape_count computes it.
  inline uint32_t plain_escape_count(uint32_t offered, uint32_t largest) const {
    const uint32_t b = static_cast<uint32_t>(symbol_count_);
    const uint32_t d = b - offered;
    if (d == b) return 1;
    if (d == 0) return 0;
    const uint32_t numerator = (b - d) * d;
    const uint32_t denominator = b * largest;
    return (numerator < denominator ? 0u : numerator / denominator) + 1;
  }
  // Counts x in the top-order table only (the symbol was found there).
  inline void count_in_top(uint16_t* c, int32_t x);
  void halve_table(uint16_t* c);
  static void recount(uint16_t* counts);
  // Figures of the current table over the symbols not yet excluded.
  void totalize(uint32_t* sum, uint32_t* offered, uint32_t* largest);
  int32_t find_symbol(const uint16_t* counts, int32_t bound, uint32_t count, uint32_t* acc) const;
  Table* current_table() const { return current_[current_order_ + 1]; }

  int32_t symbol_count_;
  int32_t context_range_;
  int32_t max_order_;
  int32_t count_limit_;
  int32_t current_order_;
  SlabPool<Table> table_pool_;
  SlabPool<Table*> child_pool_;
  SlabPool<uint16_t> count_pool_;
  std::vector<Table*> current_;  // index k + 1 holds the table of order k; 0 stands for order -1
  std::vector<uint8_t> marks_;
  int32_t marked_count_ = 0;
  int32_t dirty_end_ = 0;
  // Figures of the last totalize, reused by symbol_for_count.
  uint32_t last_sum_ = 0;
  uint32_t last_scale_ = 1;
};

inline bool SymbolModel::encode_in_top(ArithmeticCoder& coder, int32_t x) {
  if (current_order_ != max_order_ || marked_count_ != 0) return false;
  uint16_t* c = current_[max_order_ + 1]->counts;
  if (c == nullptr) return false;
  const CountHeader* h = header(c);
  const int32_t n = h->bound;
  if (x < 0 || x >= n || c[x] == 0) return false;
  uint32_t above = 0;
  if (n - x - 1 <= x + 1) {
    for (int32_t i = x + 1; i < n; ++i) above += c[i];
  } else {
    uint32_t below = 0;
    for (int32_t i = 0; i <= x; ++i) below += c[i];
    above = h->total - below;
  }
  CodeInterval interval;
  interval.scale = h->total + plain_escape_count(h->nonzero, h->largest);
  interval.low_count = above;
  interval.high_count = above + c[x];
  coder.encode(interval);
  count_in_top(c, x);
  return true;
}

inline int32_t SymbolModel::decode_in_top(ArithmeticCoder& coder, CodeInterval* interval, uint32_t* count) {
  if (current_order_ != max_order_ || marked_count_ != 0) return -2;
  uint16_t* c = current_[max_order_ + 1]->counts;
  if (c == nullptr) return -2;
  const CountHeader* h = header(c);
  last_sum_ = h->total;
  last_scale_ = h->total + plain_escape_count(h->nonzero, h->largest);
  interval->scale = last_scale_;
  *count = coder.decode_count(*interval);
  if (*count >= last_sum_) return -1;  // an escape: the caller goes on from symbol_for_count
  uint32_t acc = 0;
  int32_t s = find_symbol(c, h->bound, *count, &acc);
  interval->low_count = acc;
  interval->high_count = acc + c[s];
  coder.decode(*interval);
  count_in_top(c, s);
  return s;
}

inline void SymbolModel::count_in_top(uint16_t* c, int32_t x) {
  CountHeader* h = header(c);
  uint16_t value = static_cast<uint16_t>(c[x] + 1);
  c[x] = value;
  ++h->total;
  if (value == 1) ++h->nonzero;
  if (value > h->largest) h->largest = value;
  if (x >= h->bound) h->bound = static_cast<uint16_t>(x + 1);
  if (value >= count_limit_) halve_table(c);
}

// Codes x, with as many escapes as the model needs, then counts it.
void encode_symbol_in_steps(ArithmeticCoder& coder, SymbolModel& model, int32_t x);
inline void encode_symbol(ArithmeticCoder& coder, SymbolModel& model, int32_t x) {
  if (!model.encode_in_top(coder, x)) encode_symbol_in_steps(coder, model, x);
}

// Decodes one symbol and counts it. Damaged input that escapes below order -1
// yields -1 (and resets the model's per-symbol state); valid input never does.
int32_t decode_symbol_after_escape(ArithmeticCoder& coder, SymbolModel& model, CodeInterval* interval, uint32_t count);
int32_t decode_symbol_in_steps(ArithmeticCoder& coder, SymbolModel& model);
inline int32_t decode_symbol(ArithmeticCoder& coder, SymbolModel& model) {
  CodeInterval interval;
  uint32_t count = 0;
  int32_t s = model.decode_in_top(coder, &interval, &count);
  if (s >= 0) return s;
  if (s == -1) return decode_symbol_after_escape(coder, model, &interval, count);
  return decode_symbol_in_steps(coder, model);
}

}  // namespace orrisk

#endif  // CORE_SYMBOL_MODEL_H_
