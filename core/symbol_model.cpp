// Adaptive finite-context symbol model. Each table keeps its total, its
// number of non-zero counts, its largest count and its bound beside the
// counts, so that the common case (nothing excluded) needs no walk for the
// scale; the figures are exactly those a full walk of the counts gives.
#include "core/symbol_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orrisk {

// Turns symbols into count intervals for an arithmetic coder and learns their frequencies as it
// goes. Coding starts at the longest context; when a table lacks the symbol, an escape marks the
// symbols it offered as excluded and current_order_ drops by one, down to a uniform order -1. The
// encoder asks interval_for_symbol at each order, while the decoder calls decode_total and then
// symbol_for_count, which reuses the sum and scale just stored. update ends each symbol: it counts
// it, returns to the top order and clears the marks that all these steps share.
void fatal_out_of_memory() { throw std::bad_alloc(); }

namespace {
// Gives the next multiple of 8: 9 becomes 16, while 8 stays 8.
uint32_t round_up8(uint32_t n) { return (n + 7u) & ~7u; }
}  // namespace

SymbolModel::SymbolModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit)
    : symbol_count_(symbol_count < 1 ? 1 : symbol_count),
      context_range_(context_range < 1 ? 1 : context_range),
      max_order_(max_order < 0 ? 0 : max_order),
      count_limit_(count_limit),
      current_order_(max_order_),
      table_pool_(1),
      child_pool_(static_cast<uint32_t>(context_range_)),
      count_pool_(kHeaderWords + round_up8(static_cast<uint32_t>(symbol_count_))),
      current_(static_cast<size_t>(max_order_) + 2, nullptr),
      marks_(static_cast<size_t>(symbol_count_), 0) {
  // Slot 0 stands for the order -1 table, whose counts are all 1 and never change.
  current_[1] = new_table(max_order_ > 0);
  // Builds the path for a context of all zeros, so every order has a current table before any
  // context is set.
  for (int32_t k = 1; k <= max_order_; ++k) {
    Table* child = new_table(k < max_order_);
    current_[k]->children[0] = child;
    current_[k + 1] = child;
  }
}

SymbolModel::Table* SymbolModel::new_table(bool with_children) {
  Table* t = table_pool_.allocate_block();
  // A top-order table gets no children, since no longer context is ever looked up below it.
  if (with_children) t->children = child_pool_.allocate_block();
  return t;
}

// The stored pointer lies just past the header, which header() finds by stepping back
// kHeaderWords.
uint16_t* SymbolModel::ensure_counts(Table* t) {
  if (t->counts == nullptr) t->counts = count_pool_.allocate_block() + kHeaderWords;
  return t->counts;
}

void SymbolModel::shift_context(int32_t x) {
  if (max_order_ < 1 || x < 0 || x >= context_range_) return;
  // Goes from the top order down because the new table of order k is a child of the old table of
  // order k - 1. Going upwards would overwrite that parent before it was used.
  for (int32_t k = max_order_; k >= 1; --k) {
    Table** children = current_[k]->children;
    Table* child = children[x];
    if (child == nullptr) {
      child = new_table(k < max_order_);
      children[x] = child;
    }
    current_[k + 1] = child;
  }
}

void SymbolModel::set_context(const int32_t* values) {
  for (int32_t k = 1; k <= max_order_; ++k) {
    // The table of order k for (x1, ..., xk) lies at root -> xk -> ... -> x1.
    Table* t = current_[1];
    for (int32_t j = k - 1; j >= 0; --j) {
      Table** children = t->children;
      Table* child = children[values[j]];
      if (child == nullptr) {
        // The new table lies at depth k - j. With max_order_ 2 and k = 2, j = 1 makes a depth 1
        // table with children and j = 0 a depth 2 table without.
        child = new_table(k - j < max_order_);
        children[values[j]] = child;
      }
      t = child;
    }
    current_[k + 1] = t;
  }
}

// Weighs the escape by how many unexcluded symbols the table still lacks. With b = 10, 4 offered
// and largest 2, d is 6 and the result is 24 / 20 + 1 = 2; with largest 5 it is 0 + 1 = 1.
uint32_t SymbolModel::escape_count(uint32_t offered, uint32_t largest) const {
  uint32_t b = static_cast<uint32_t>(symbol_count_ - marked_count_);
  uint32_t d = b - offered;
  // Nothing offered leaves the escape as the only choice, so it needs a width of 1. This test
  // comes first so that b = 0, with every symbol excluded, also gives 1; it also keeps a largest
  // of 0 out of the division.
  if (d == b) return 1;
  // Every remaining symbol is offered, so the escape takes no room.
  if (d == 0) return 0;
  uint32_t numerator = (b - d) * d;
  uint32_t denominator = b * largest;
  return (numerator < denominator ? 0u : numerator / denominator) + 1;
}

void SymbolModel::totalize(uint32_t* sum, uint32_t* offered, uint32_t* largest) {
  if (current_order_ < 0) {
    uint32_t b = static_cast<uint32_t>(symbol_count_ - marked_count_);
    *sum = b;
    *offered = b;
    *largest = 1;
    return;
  }
  Table* t = current_table();
  if (t->counts == nullptr) {
    // The callers read the header of this table next, so the counts must exist even though all
    // figures are zero. The escape then fills the whole scale of 1.
    ensure_counts(t);
    *sum = 0;
    *offered = 0;
    *largest = 0;
    return;
  }
  const uint16_t* c = t->counts;
  const CountHeader* h = header(c);
  uint32_t s = h->total;
  uint32_t o = h->nonzero;
  const int32_t n = h->bound;
  // The header covers excluded symbols too, so their share is taken off here. The largest count is
  // left as it is, even if its symbol is excluded.
  if (marked_count_ > 0) {
    const uint8_t* marks = marks_.data();
    uint32_t excluded_sum = 0, excluded_offered = 0;
    for (int32_t i = 0; i < n; ++i) {
      // Marks are only 0 or 1, so they serve as a factor and a bit mask in place of a branch.
      uint32_t hit = marks[i];
      uint32_t count = c[i];
      excluded_sum += count * hit;
      excluded_offered += hit & static_cast<uint32_t>(count != 0);
    }
    s -= excluded_sum;
    o -= excluded_offered;
  }
  *sum = s;
  *offered = o;
  *largest = h->largest;
}

void SymbolModel::mark_offered(const uint16_t* counts, int32_t bound) {
  uint8_t* marks = marks_.data();
  int32_t added = 0;
  for (int32_t i = 0; i < bound; ++i) {
    uint8_t offer = counts[i] != 0 ? 1 : 0;
    // Adds 1 only for a symbol that was not marked before, so one offered at several orders is
    // counted once in marked_count_.
    added += offer & (marks[i] ^ 1);
    marks[i] |= offer;
  }
  marked_count_ += added;
  if (bound > dirty_end_) dirty_end_ = bound;
}

// Ranges are stacked from the highest symbol down, with the escape on top. Counts {3, 0, 2} give
// symbol 2 the range 0 to 2, symbol 0 the range 2 to 5 and the escape 5 to 6, on a scale of 6.
int SymbolModel::interval_for_symbol(int32_t x, CodeInterval* interval) {
  uint32_t sum, offered, largest;
  totalize(&sum, &offered, &largest);
  uint32_t esc = escape_count(offered, largest);
  interval->scale = sum + esc;
  const bool valid_symbol = x >= 0 && x < symbol_count_;
  if (current_order_ < 0) {
    if (valid_symbol && !marks_[x]) {
      uint32_t above = static_cast<uint32_t>(symbol_count_ - 1 - x);
      if (marked_count_ > 0) {
        uint32_t marked_above = 0;
        // No mark is set at or past dirty_end_, so the walk can stop there.
        for (int32_t i = x + 1; i < dirty_end_; ++i) marked_above += marks_[i];
        above -= marked_above;
      }
      interval->low_count = above;
      interval->high_count = above + 1;
      return 0;
    }
    interval->low_count = sum;
    interval->high_count = sum + esc;
    // Leaves the order at -2, which tells encode_symbol_in_steps that there is no table left to
    // try.
    --current_order_;
    return 1;
  }
  const uint16_t* c = current_table()->counts;
  const int32_t n = header(c)->bound;
  if (valid_symbol && x < n && c[x] != 0) {
    uint32_t above = 0;
    if (marked_count_ == 0) {
      // The sum above x, from whichever side is shorter.
      if (n - x - 1 <= x + 1) {
        for (int32_t i = x + 1; i < n; ++i) above += c[i];
      } else {
        uint32_t below = 0;
        for (int32_t i = 0; i <= x; ++i) below += c[i];
        above = header(c)->total - below;
      }
    } else {
      const uint8_t* marks = marks_.data();
      for (int32_t i = x + 1; i < n; ++i) above += static_cast<uint32_t>(c[i]) * (1u - marks[i]);
    }
    interval->low_count = above;
    interval->high_count = above + (marks_[x] ? 0u : c[x]);
    return 0;
  }
  // Lower orders leave out what this table offered. The sum and escape were worked out before the
  // marking, so this interval is not affected by it.
  mark_offered(c, n);
  interval->low_count = sum;
  interval->high_count = sum + esc;
  --current_order_;
  return 1;
}

// Must run before symbol_for_count at each order, which tells symbols from escapes by the sum and
// scale kept here.
void SymbolModel::decode_total(CodeInterval* interval) {
  uint32_t sum, offered, largest;
  totalize(&sum, &offered, &largest);
  last_sum_ = sum;
  last_scale_ = sum + escape_count(offered, largest);
  interval->scale = last_scale_;
}

// Walks down from the bound to the symbol whose range holds the count, in
// blocks of 16 so that most of the walk is a vector sum; *acc ends as the sum
// of the ranges above the symbol. Returns -1 when the count lies above them all.
int32_t SymbolModel::find_symbol(const uint16_t* c, int32_t n, uint32_t count, uint32_t* acc) const {
  const uint8_t* marks = marks_.data();
  const bool masked = marked_count_ > 0;
  uint32_t sum_above = 0;
  // With n = 37 this is 32: symbols 36 to 32 are walked singly, then blocks 31 to 16 and 15 to 0.
  int32_t aligned = n & ~15;
  for (int32_t s = n - 1; s >= aligned; --s) {
    uint32_t width = masked && marks[s] ? 0u : c[s];
    // The count is never below sum_above here, so a symbol of width 0 cannot match.
    if (count < sum_above + width) {
      *acc = sum_above;
      return s;
    }
    sum_above += width;
  }
  for (int32_t b = aligned - 16; b >= 0; b -= 16) {
    uint32_t block = 0;
    if (masked) {
      for (int j = 0; j < 16; ++j) block += static_cast<uint32_t>(c[b + j]) * (1u - marks[b + j]);
    } else {
      for (int j = 0; j < 16; ++j) block += c[b + j];
    }
    if (count < sum_above + block) {
      for (int32_t s = b + 15; s >= b; --s) {
        uint32_t width = masked && marks[s] ? 0u : c[s];
        if (count < sum_above + width) {
          *acc = sum_above;
          return s;
        }
        sum_above += width;
      }
    }
    sum_above += block;
  }
  *acc = sum_above;
  return -1;
}

int32_t SymbolModel::symbol_for_count(uint32_t count, CodeInterval* interval) {
  if (count < last_sum_) {
    uint32_t acc = 0;
    if (current_order_ < 0) {
      if (marked_count_ == 0) {
        interval->low_count = count;
        interval->high_count = count + 1;
        // Each symbol has width 1 from the top down: of 5 symbols, count 1 is symbol 3.
        return symbol_count_ - 1 - static_cast<int32_t>(count);
      }
      for (int32_t s = symbol_count_ - 1; s >= 0; --s) {
        if (marks_[s]) continue;
        if (count < acc + 1) {
          interval->low_count = acc;
          interval->high_count = acc + 1;
          return s;
        }
        ++acc;
      }
    } else {
      const uint16_t* c = current_table()->counts;
      const int32_t n = header(c)->bound;
      int32_t s = find_symbol(c, n, count, &acc);
      if (s >= 0) {
        interval->low_count = acc;
        interval->high_count = acc + (marks_[s] ? 0u : c[s]);
        return s;
      }
    }
  }
  // Reached for any count at or past the sum, which means an escape. Order -1 has no counts to
  // mark from.
  if (current_order_ >= 0) {
    const uint16_t* c = current_table()->counts;
    mark_offered(c, header(c)->bound);
  }
  interval->low_count = last_sum_;
  interval->high_count = last_scale_;
  --current_order_;
  return kEscapeSymbol;
}

// Rebuilds all figures but the largest, which the callers shift themselves. The old bound is
// enough for the walk, as counts past it are zero, and the new one may be lower.
void SymbolModel::recount(uint16_t* c) {
  CountHeader* h = header(c);
  uint32_t total = 0, nonzero = 0;
  int32_t bound = 0;
  for (int32_t i = 0; i < h->bound; ++i) {
    total += c[i];
    if (c[i] != 0) {
      ++nonzero;
      bound = i + 1;
    }
  }
  h->total = total;
  h->nonzero = static_cast<uint16_t>(nonzero);
  h->bound = static_cast<uint16_t>(bound);
}

void SymbolModel::halve_table(uint16_t* c) {
  CountHeader* h = header(c);
  // A count of 1 drops to 0 and is no longer offered: {5, 1, 2} becomes {2, 0, 1}, with total 3
  // and largest 2.
  for (int32_t i = 0; i < h->bound; ++i) c[i] = static_cast<uint16_t>(c[i] >> 1);
  h->largest = static_cast<uint16_t>(h->largest >> 1);
  recount(c);
}

void SymbolModel::update(int32_t x) {
  if (x >= 0 && x < symbol_count_) {
    // Only the order that held the symbol and those above it are counted. Found at order 1 of 2,
    // it is counted in orders 1 and 2; found at order -1, in all from 0 up.
    int32_t from = current_order_ > 0 ? current_order_ : 0;
    for (int32_t k = from; k <= max_order_; ++k) {
      uint16_t* c = ensure_counts(current_[k + 1]);
      CountHeader* h = header(c);
      uint16_t value = static_cast<uint16_t>(c[x] + 1);
      c[x] = value;
      ++h->total;
      if (value == 1) ++h->nonzero;
      if (value > h->largest) h->largest = value;
      if (x >= h->bound) h->bound = static_cast<uint16_t>(x + 1);
      // Comes last because halving rewrites the header. Under a limit of 255, a count that reaches
      // 255 becomes 127 at once.
      if (value >= count_limit_) halve_table(c);
    }
  }
  current_order_ = max_order_;
  if (dirty_end_ > 0) {
    // Clears only the range touched since the last update, which keeps this cheap for large
    // alphabets.
    std::memset(marks_.data(), 0, static_cast<size_t>(dirty_end_));
    dirty_end_ = 0;
  }
  marked_count_ = 0;
}

// Rule 'a' excludes the symbols above x, 'b' those below it and 'e' x itself; any other rule does
// nothing. The marks hold until the next update.
void SymbolModel::exclude_symbols(char rule, int32_t x) {
  switch (rule) {
    case 'a':
      for (int32_t i = x + 1 < 0 ? 0 : x + 1; i < symbol_count_; ++i) mark(i);
      break;
    case 'b':
      for (int32_t i = (x - 1 < symbol_count_ ? x - 1 : symbol_count_ - 1); i >= 0; --i) mark(i);
      break;
    case 'e':
      if (x >= 0 && x < symbol_count_) mark(x);
      break;
    default:
      break;
  }
}

void SymbolModel::rescale(uint8_t shift) {
  table_pool_.for_each_block([shift](Table* t) {
    uint16_t* c = t->counts;
    if (c == nullptr) return;
    CountHeader* h = header(c);
    // Shifts of 16 or more are answered with 0 directly, since shifting an int by its full width
    // or more is undefined.
    for (int32_t i = 0; i < h->bound; ++i) c[i] = shift >= 16 ? 0 : static_cast<uint16_t>(c[i] >> shift);
    h->largest = shift >= 16 ? 0 : static_cast<uint16_t>(h->largest >> shift);
    recount(c);
  });
}

int32_t SymbolModel::count_in_order(int32_t order, int32_t x) const {
  if (order < 0) return 1;
  if (order > max_order_ || x < 0 || x >= symbol_count_) return 0;
  const uint16_t* c = current_[order + 1]->counts;
  return c == nullptr ? 0 : c[x];
}

int32_t SymbolModel::bound_in_order(int32_t order) const {
  if (order < 0) return symbol_count_;
  if (order > max_order_) return 0;
  const uint16_t* c = current_[order + 1]->counts;
  return c == nullptr ? 0 : header(c)->bound;
}

int32_t SymbolModel::largest_in_order(int32_t order) const {
  if (order < 0) return 1;
  if (order > max_order_) return 0;
  const uint16_t* c = current_[order + 1]->counts;
  return c == nullptr ? 0 : header(c)->largest;
}

void encode_symbol_in_steps(ArithmeticCoder& coder, SymbolModel& model, int32_t x) {
  CodeInterval interval;
  for (;;) {
    int escaped = model.interval_for_symbol(x, &interval);
    // An empty interval carries nothing and is not coded, as with an escape from order -1 while
    // unexcluded symbols remain.
    if (interval.high_count > interval.low_count) coder.encode(interval);
    if (!escaped || model.current_order() < -1) break;
  }
  model.update(x);
}

// Goes on from a count that decode_total and decode_count produced.
int32_t decode_symbol_after_escape(ArithmeticCoder& coder, SymbolModel& model, CodeInterval* interval, uint32_t count) {
  for (;;) {
    int32_t symbol = model.symbol_for_count(count, interval);
    // Tested before the coder consumes the interval, since no lower order exists. update(-1)
    // counts nothing but restores the order and the marks.
    if (symbol == SymbolModel::kEscapeSymbol && model.current_order() < -1) {
      model.update(-1);
      return -1;
    }
    if (interval->high_count > interval->low_count) coder.decode(*interval);
    if (symbol != SymbolModel::kEscapeSymbol) {
      model.update(symbol);
      return symbol;
    }
    // The order has dropped and more symbols are excluded, so the scale must be worked out anew
    // before the coder can give a count for it.
    model.decode_total(interval);
    count = coder.decode_count(*interval);
  }
}

int32_t decode_symbol_in_steps(ArithmeticCoder& coder, SymbolModel& model) {
  CodeInterval interval;
  model.decode_total(&interval);
  uint32_t count = coder.decode_count(interval);
  return decode_symbol_after_escape(coder, model, &interval, count);
}

}  // namespace orrisk
