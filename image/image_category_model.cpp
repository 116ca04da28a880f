// The residual-category model on flat tables.
#include "image/image_category_model.h"

#include <cstdlib>

namespace orrisk {
namespace image {

CategoryModel::CategoryModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit)
    : symbol_count_(symbol_count), range_(context_range), max_order_(max_order), count_limit_(count_limit) {
  if (symbol_count < 1 || symbol_count > kMaxSymbols || context_range < 1 || context_range > 64 ||
      max_order < 0 || max_order > kMaxOrder || count_limit < 1 || symbol_count * count_limit > 65535) {
    // (A table's sum of counts is kept in 16 bits.)
    return;
  }
  int32_t tables = 0;
  int32_t per_order = 1;
  for (int32_t k = 0; k <= max_order; ++k) {
    first_[k] = tables;
    current_[k] = tables;  // the context in which every earlier value was 0
    tables += per_order;
    per_order *= range_;
  }
  stride_ = symbol_count_ + kHead;
  counts_ = static_cast<uint16_t*>(std::calloc(static_cast<size_t>(tables) * stride_, sizeof(uint16_t)));
}

CategoryModel::~CategoryModel() {
  std::free(counts_);
}

// The counts of the symbols already excluded are taken off the table's
// sum; the tables of the longer contexts offer few symbols, so this visits
// few counts.
inline void CategoryModel::totalize(int32_t t, uint32_t excluded, int32_t unexcluded, uint32_t* sum,
                                    uint32_t* offered, uint32_t* escape, int32_t* offered_number) const {
  const uint16_t* head = head_of(t);
  const uint16_t* c = head + kHead;
  const uint32_t present = mask_of(head);
  uint32_t s = head[2];
  uint32_t number = head[3];
  for (uint32_t hidden = present & excluded; hidden != 0; hidden &= hidden - 1) {
    s -= c[__builtin_ctz(hidden)];
    --number;
  }
  const uint32_t mask = present & ~excluded;
  const uint32_t b = static_cast<uint32_t>(unexcluded);
  const uint32_t d = b - number;
  uint32_t e;
  if (d == b) {
    e = 1;
  } else if (d == 0) {
    e = 0;
  } else {
    // Mostly the largest count makes the quotient 0; the division is only
    // needed when it does not.
    const uint32_t numerator = (b - d) * d;
    const uint32_t denominator = b * head[0];
    e = numerator < denominator ? 1 : numerator / denominator + 1;
  }
  *sum = s;
  *offered = mask;
  *escape = e;
  *offered_number = static_cast<int32_t>(number);
}

// Inlined into both coders, which call it once per symbol.
__attribute__((always_inline)) inline void CategoryModel::update(int32_t found_order, int32_t x) {
  for (int32_t k = found_order < 0 ? 0 : found_order; k <= max_order_; ++k) {
    uint16_t* head = head_of(current_[k]);
    uint16_t* c = head + kHead;
    const uint16_t n = static_cast<uint16_t>(c[x] + 1);
    c[x] = n;
    if (n > head[0]) head[0] = n;
    if (x >= head[1]) head[1] = static_cast<uint16_t>(x + 1);
    head[2] = static_cast<uint16_t>(head[2] + 1);
    head[3] = static_cast<uint16_t>(head[3] + (n == 1));
    set_mask(head, mask_of(head) | 1u << x);
    if (n >= count_limit_) {
      int32_t last = 0;
      uint32_t sum = 0;
      uint32_t present = 0;
      uint32_t number = 0;
      for (int32_t i = 0; i < head[1]; ++i) {
        c[i] = static_cast<uint16_t>(c[i] >> 1);
        if (c[i] != 0) {
          last = i + 1;
          present |= 1u << i;
          ++number;
        }
        sum += c[i];
      }
      head[3] = static_cast<uint16_t>(number);
      head[0] = static_cast<uint16_t>(head[0] >> 1);
      head[1] = static_cast<uint16_t>(last);
      head[2] = static_cast<uint16_t>(sum);
      set_mask(head, present);
    }
  }
}

// An interval of scale 1 leaves the coder as it was, in both directions, so
// it is not coded at all: the certain escape from a table that offers
// nothing, and the last symbol left below all orders.
__attribute__((always_inline)) inline void CategoryModel::code(ArithmeticCoder& coder, const CodeInterval& interval) {
  if (interval.scale != 1) coder.encode(interval);
}

void CategoryModel::encode(ArithmeticCoder& coder, int32_t x) {
  uint32_t excluded = 0;
  int32_t unexcluded = symbol_count_;
  for (int32_t k = max_order_; k >= 0; --k) {
    const int32_t t = current_[k];
    uint32_t sum, offered, escape;
    int32_t number;
    totalize(t, excluded, unexcluded, &sum, &offered, &escape, &number);
    CodeInterval interval;
    interval.scale = sum + escape;
    if ((offered >> x) & 1) {
      // The higher symbols' counts are the sum less the lower ones'; the
      // small categories are the common ones, so this visits few counts.
      const uint16_t* c = counts_of(t);
      uint32_t above = sum;
      for (uint32_t lower = offered & ((2u << x) - 1); lower != 0; lower &= lower - 1) {
        above -= c[__builtin_ctz(lower)];
      }
      interval.low_count = above;
      interval.high_count = above + c[x];
      code(coder, interval);
      update(k, x);
      return;
    }
    interval.low_count = sum;
    interval.high_count = sum + escape;
    code(coder, interval);
    excluded |= offered;
    unexcluded -= number;
  }
  // Order -1: every symbol not yet excluded has count 1.
  const uint32_t all = symbol_count_ == 32 ? 0xFFFFFFFFu : (1u << symbol_count_) - 1;
  const uint32_t left = all & ~excluded;
  CodeInterval interval;
  interval.scale = static_cast<uint32_t>(unexcluded) + (unexcluded == 0 ? 1 : 0);
  uint32_t above = 0;
  for (uint32_t rest = left & ~((2u << x) - 1); rest != 0; rest &= rest - 1) ++above;
  interval.low_count = above;
  interval.high_count = interval.low_count + 1;
  code(coder, interval);
  update(-1, x);
}

int32_t CategoryModel::decode(ArithmeticCoder& coder) {
  uint32_t excluded = 0;
  int32_t unexcluded = symbol_count_;
  for (int32_t k = max_order_; k >= 0; --k) {
    const int32_t t = current_[k];
    uint32_t sum, offered, escape;
    int32_t number;
    totalize(t, excluded, unexcluded, &sum, &offered, &escape, &number);
    CodeInterval interval;
    interval.scale = sum + escape;
    if (sum == 0) {
      // Nothing offered: the escape is certain and the coder untouched.
      excluded |= offered;
      unexcluded -= number;
      continue;
    }
    // The count itself, a second division after the coder's step, is not
    // needed: count >= a holds exactly when code - low >= step * a, so the
    // escape test and the search compare against multiples of the step.
    if (coder.decode_count_below(interval.scale, sum)) {
      uint32_t step = (coder.high() - coder.low() + 1) / interval.scale;  // the coder's own step
      if (step == 0) step = 1;
      const uint64_t offset = coder.code() - coder.low();
      // Symbols own their ranges from the top down: the highest offered
      // symbol starts at 0, so the lowest ends at the sum. The search
      // starts there, at the common small categories.
      const uint16_t* c = counts_of(t);
      uint32_t above = sum;
      uint32_t rest = offered;
      int32_t x = 0;
      while (rest != 0) {
        x = __builtin_ctz(rest);
        above -= c[x];
        if (offset >= static_cast<uint64_t>(step) * above) break;
        rest &= rest - 1;
      }
      interval.low_count = above;
      interval.high_count = above + c[x];
      coder.decode(interval);
      update(k, x);
      return x;
    }
    interval.low_count = sum;
    interval.high_count = interval.scale;
    coder.decode(interval);
    excluded |= offered;
    unexcluded -= number;
  }
  const uint32_t all = symbol_count_ == 32 ? 0xFFFFFFFFu : (1u << symbol_count_) - 1;
  uint32_t left = all & ~excluded;
  if (unexcluded == 1) {
    const int32_t x = __builtin_ctz(left);
    update(-1, x);
    return x;
  }
  CodeInterval interval;
  interval.scale = static_cast<uint32_t>(unexcluded) + (unexcluded == 0 ? 1 : 0);
  const uint32_t count = coder.decode_count(interval);
  if (count >= static_cast<uint32_t>(unexcluded)) return -1;
  // The count-th symbol not excluded, counting down from the top.
  for (uint32_t skipped = 0; skipped < count; ++skipped) left &= ~(1u << (31 - __builtin_clz(left)));
  const int32_t x = 31 - __builtin_clz(left);
  interval.low_count = count;
  interval.high_count = count + 1;
  coder.decode(interval);
  update(-1, x);
  return x;
}

}  // namespace image
}  // namespace orrisk
