// The residual-category model on flat tables: the steps after an escape
// from the longest context.
#include "image/image_category_model.h"

#include <cstdlib>

namespace orrisk {
namespace image {

CategoryModel::CategoryModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit)
    : symbol_count_(symbol_count), range_(context_range), max_order_(max_order), count_limit_(count_limit) {
  if (symbol_count < 1 || symbol_count > kMaxSymbols || context_range < 1 || context_range > 64 ||
      max_order < 0 || max_order > kMaxOrder || count_limit < 1 || count_limit > 255) {
    // (Counts are kept in bytes.)
    return;
  }
  const int32_t lanes = symbol_count <= 16 ? 16 : 32;
  stride_ = kCounts + lanes;
  size_t tables = 0;
  size_t per_order = 1;
  size_t first[kMaxOrder + 1] = {};
  for (int32_t k = 0; k <= max_order; ++k) {
    first[k] = tables;
    tables += per_order;
    per_order *= static_cast<size_t>(range_);
  }
  tables_ = static_cast<uint8_t*>(std::calloc(tables, static_cast<size_t>(stride_)));
  if (tables_ == nullptr) return;
  for (int32_t k = 0; k <= max_order; ++k) {
    first_[k] = tables_ + first[k] * static_cast<size_t>(stride_);
    current_[k] = first_[k];  // the context in which every earlier value was 0
  }
  // An empty table escapes with count 1.
  for (size_t i = 0; i < tables; ++i) tables_[i * static_cast<size_t>(stride_) + kEscape] = 1;
}

CategoryModel::~CategoryModel() {
  std::free(tables_);
}

void CategoryModel::halve(uint8_t* t) {
  uint8_t* c = t + kCounts;
  uint32_t sum = 0;
  uint32_t present = 0;
  uint32_t number = 0;
  for (int32_t i = 0; i < symbol_count_; ++i) {
    c[i] = static_cast<uint8_t>(c[i] >> 1);
    if (c[i] != 0) {
      present |= 1u << i;
      ++number;
    }
    sum += c[i];
  }
  t[kNumber] = static_cast<uint8_t>(number);
  t[kLargest] = static_cast<uint8_t>(t[kLargest] >> 1);
  set_sum(t, sum);
  set_mask(t, present);
}

// The counts of the symbols already excluded are taken off the table's
// sum; the tables of the longer contexts offer few symbols, so this visits
// few counts.
inline void CategoryModel::totalize(const uint8_t* t, uint32_t excluded, int32_t unexcluded, uint32_t* sum,
                                    uint32_t* offered, uint32_t* escape, int32_t* offered_number) const {
  const uint8_t* c = t + kCounts;
  const uint32_t present = mask_of(t);
  uint32_t s = sum_of(t);
  uint32_t number = t[kNumber];
  for (uint32_t hidden = present & excluded; hidden != 0; hidden &= hidden - 1) {
    s -= c[__builtin_ctz(hidden)];
    --number;
  }
  *sum = s;
  *offered = present & ~excluded;
  *escape = escape_count(number, static_cast<uint32_t>(unexcluded), t[kLargest]);
  *offered_number = static_cast<int32_t>(number);
}

void CategoryModel::encode_after_escape(ArithmeticCoder& coder, int32_t x, uint32_t sum, uint32_t escape,
                                        uint32_t present, int32_t number) {
  // An interval of scale 1 leaves the coder as it was, in both directions,
  // so it is not coded at all: the certain escape from a table that offers
  // nothing, and the last symbol left below all orders.
  CodeInterval interval;
  interval.scale = sum + escape;
  interval.low_count = sum;
  interval.high_count = sum + escape;
  if (interval.scale != 1) coder.encode(interval);
  uint32_t excluded = present;
  int32_t unexcluded = symbol_count_ - number;
  int32_t found = -1;
  for (int32_t k = max_order_ - 1; k >= 0 && found < 0; --k) {
    const uint8_t* t = current_[k];
    uint32_t offered, e;
    int32_t n;
    totalize(t, excluded, unexcluded, &sum, &offered, &e, &n);
    interval.scale = sum + e;
    if ((offered >> x) & 1) {
      // The higher symbols' counts are the sum less the lower ones'.
      const uint8_t* c = t + kCounts;
      uint32_t above = sum;
      for (uint32_t lower = offered & ((2u << x) - 1); lower != 0; lower &= lower - 1) {
        above -= c[__builtin_ctz(lower)];
      }
      interval.low_count = above;
      interval.high_count = above + c[x];
      found = k;
    } else {
      interval.low_count = sum;
      interval.high_count = sum + e;
      excluded |= offered;
      unexcluded -= n;
    }
    if (interval.scale != 1) coder.encode(interval);
  }
  if (found < 0) {
    // Order -1: every symbol not yet excluded has count 1.
    const uint32_t all = symbol_count_ == 32 ? 0xFFFFFFFFu : (1u << symbol_count_) - 1;
    const uint32_t left = all & ~excluded;
    interval.scale = static_cast<uint32_t>(unexcluded) + (unexcluded == 0 ? 1 : 0);
    uint32_t above = 0;
    for (uint32_t rest = left & ~((2u << x) - 1); rest != 0; rest &= rest - 1) ++above;
    interval.low_count = above;
    interval.high_count = above + 1;
    if (interval.scale != 1) coder.encode(interval);
  }
  for (int32_t k = found < 0 ? 0 : found; k <= max_order_; ++k) update(current_[k], x);
}

int32_t CategoryModel::decode_below(ArithmeticCoder& coder, int32_t order, uint32_t excluded, int32_t unexcluded) {
  int32_t x = -1;
  int32_t found = -1;
  for (int32_t k = order; k >= 0 && found < 0; --k) {
    const uint8_t* t = current_[k];
    uint32_t sum, offered, escape;
    int32_t number;
    totalize(t, excluded, unexcluded, &sum, &offered, &escape, &number);
    CodeInterval interval;
    interval.scale = sum + escape;
    if (sum == 0) {
      excluded |= offered;
      unexcluded -= number;
      continue;
    }
    if (coder.decode_count_below(interval.scale, sum)) {
      uint32_t step = (coder.high() - coder.low() + 1) / interval.scale;
      if (step == 0) step = 1;
      const uint64_t offset = coder.code() - coder.low();
      const uint8_t* c = t + kCounts;
      uint32_t above = sum;
      uint32_t rest = offered;
      while (rest != 0) {
        x = __builtin_ctz(rest);
        above -= c[x];
        if (offset >= static_cast<uint64_t>(step) * above) break;
        rest &= rest - 1;
      }
      interval.low_count = above;
      interval.high_count = above + c[x];
      coder.decode(interval);
      found = k;
    } else {
      interval.low_count = sum;
      interval.high_count = interval.scale;
      coder.decode(interval);
      excluded |= offered;
      unexcluded -= number;
    }
  }
  if (found < 0) {
    const uint32_t all = symbol_count_ == 32 ? 0xFFFFFFFFu : (1u << symbol_count_) - 1;
    uint32_t left = all & ~excluded;
    if (unexcluded == 1) {
      x = __builtin_ctz(left);
    } else {
      CodeInterval interval;
      interval.scale = static_cast<uint32_t>(unexcluded) + (unexcluded == 0 ? 1 : 0);
      const uint32_t count = coder.decode_count(interval);
      if (count >= static_cast<uint32_t>(unexcluded)) return -1;
      // The count-th symbol not excluded, counting down from the top.
      for (uint32_t skipped = 0; skipped < count; ++skipped) left &= ~(1u << (31 - __builtin_clz(left)));
      x = 31 - __builtin_clz(left);
      interval.low_count = count;
      interval.high_count = count + 1;
      coder.decode(interval);
    }
  }
  for (int32_t k = found < 0 ? 0 : found; k <= max_order_; ++k) update(current_[k], x);
  return x;
}

}  // namespace image
}  // namespace orrisk
