// The flat symbol models: the steps after an escape from the longest
// context.
#include "image/image_category_model.h"

#include <cstdlib>

namespace orrisk {
namespace image {

namespace {

// Tables past this size are left to the tree model, which allocates only
// the contexts met.
constexpr size_t kMaxTableBytes = size_t{1} << 25;

inline int popcount(uint64_t v) { return __builtin_popcountll(v); }

}  // namespace

template <int kWords>
bool FlatSymbolModel<kWords>::fits(int32_t symbol_count, int32_t context_range, int32_t max_order,
                                   int32_t count_limit) {
  if (symbol_count < 1 || symbol_count > kMaxSymbols || context_range < 1 || context_range > kMaxSymbols ||
      max_order < 0 || max_order > kMaxOrder || count_limit < 1 || count_limit > 255) {
    // (Counts are kept in bytes.)
    return false;
  }
  const size_t stride = kCounts + 8 * static_cast<size_t>((symbol_count + 7) / 8);
  size_t tables = 0;
  size_t per_order = 1;
  for (int32_t k = 0; k <= max_order; ++k) {
    tables += per_order;
    per_order *= static_cast<size_t>(context_range);
  }
  return tables <= kMaxTableBytes / stride;
}

template <int kWords>
FlatSymbolModel<kWords>::FlatSymbolModel(int32_t symbol_count, int32_t context_range, int32_t max_order,
                                         int32_t count_limit)
    : symbol_count_(symbol_count), range_(context_range), max_order_(max_order), count_limit_(count_limit) {
  if (!fits(symbol_count, context_range, max_order, count_limit)) return;
  count_words_ = (symbol_count + 7) / 8;
  stride_ = kCounts + 8 * count_words_;
  size_t tables = 0;
  size_t per_order = 1;
  size_t first[kMaxOrder + 1] = {};
  for (int32_t k = 0; k <= max_order; ++k) {
    first[k] = tables;
    tables += per_order;
    per_order *= static_cast<size_t>(range_);
  }
  // Fresh zero bytes are empty tables, so the pages of the contexts never
  // met are never touched.
  tables_ = static_cast<uint8_t*>(std::calloc(tables, static_cast<size_t>(stride_)));
  if (tables_ == nullptr) return;
  for (int32_t k = 0; k <= max_order; ++k) {
    first_[k] = tables_ + first[k] * static_cast<size_t>(stride_);
    current_[k] = first_[k];  // the context in which every earlier value was 0
  }
}

template <int kWords>
FlatSymbolModel<kWords>::~FlatSymbolModel() {
  std::free(tables_);
}

template <int kWords>
void FlatSymbolModel<kWords>::halve(uint8_t* t) {
  uint8_t* c = t + kCounts;
  uint64_t* present = mask_of(t);
  uint32_t sum = 0;
  uint32_t number = 0;
  for (int32_t w = 0; w < kWords; ++w) present[w] = 0;
  for (int32_t i = 0; i < symbol_count_; ++i) {
    c[i] = static_cast<uint8_t>(c[i] >> 1);
    if (c[i] != 0) {
      present[i >> 6] |= uint64_t{1} << (i & 63);
      ++number;
    }
    sum += c[i];
  }
  set_number(t, number);
  t[kLargest] = static_cast<uint8_t>(t[kLargest] >> 1);
  set_sum(t, sum);
}

// The counts of the symbols already excluded are taken off the table's
// sum; the tables of the longer contexts offer few symbols, so this visits
// few counts.
template <int kWords>
inline void FlatSymbolModel<kWords>::totalize(const uint8_t* t, const Mask& excluded, int32_t unexcluded,
                                              uint32_t* sum, Mask* offered, uint32_t* escape,
                                              int32_t* offered_number) const {
  const uint8_t* c = t + kCounts;
  const uint64_t* present = mask_of(t);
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
  *escape = escape_count(number, static_cast<uint32_t>(unexcluded), t[kLargest]);
  *offered_number = static_cast<int32_t>(number);
}

template <int kWords>
void FlatSymbolModel<kWords>::encode_after_escape(ArithmeticCoder& coder, int32_t x) {
  // An interval of scale 1 leaves the coder as it was, in both directions,
  // so it is not coded at all: the certain escape from a table that offers
  // nothing, and the last symbol left below all orders.
  Mask excluded{};
  int32_t unexcluded = symbol_count_;
  int32_t found = -1;
  const int32_t xw = x >> 6;
  const uint64_t x_bit = uint64_t{1} << (x & 63);
  for (int32_t k = max_order_; k >= 0 && found < 0; --k) {
    const uint8_t* t = current_[k];
    uint32_t sum, e;
    Mask offered;
    int32_t n;
    totalize(t, excluded, unexcluded, &sum, &offered, &e, &n);
    CodeInterval interval;
    interval.scale = sum + e;
    if (offered.word[xw] & x_bit) {
      // The counts above x less those of the excluded symbols above it.
      const uint8_t* c = t + kCounts;
      uint32_t above = count_above(t, x);
      const uint64_t* present = mask_of(t);
      for (int32_t w = xw; w < kWords; ++w) {
        uint64_t hidden = present[w] & excluded.word[w];
        if (w == xw) hidden &= ~((x_bit << 1) - 1);  // (none for bit 63, where x_bit << 1 is 0)
        for (; hidden != 0; hidden &= hidden - 1) above -= c[64 * w + __builtin_ctzll(hidden)];
      }
      interval.low_count = above;
      interval.high_count = above + c[x];
      found = k;
    } else {
      interval.low_count = sum;
      interval.high_count = sum + e;
      for (int32_t w = 0; w < kWords; ++w) excluded.word[w] |= offered.word[w];
      unexcluded -= n;
    }
    if (interval.scale != 1) coder.encode(interval);
  }
  if (found < 0) {
    // Order -1: every symbol not yet excluded has count 1.
    uint32_t above = 0;
    for (int32_t w = xw; w < kWords; ++w) {
      const int32_t first = 64 * w;
      const int32_t end = symbol_count_ - first;
      uint64_t all = end >= 64 ? ~uint64_t{0} : end <= 0 ? 0 : (uint64_t{1} << end) - 1;
      uint64_t left = all & ~excluded.word[w];
      if (w == xw) left &= ~((x_bit << 1) - 1);
      above += static_cast<uint32_t>(popcount(left));
    }
    CodeInterval interval;
    interval.scale = static_cast<uint32_t>(unexcluded) + (unexcluded == 0 ? 1 : 0);
    interval.low_count = above;
    interval.high_count = above + 1;
    if (interval.scale != 1) coder.encode(interval);
  }
  for (int32_t k = found < 0 ? 0 : found; k <= max_order_; ++k) update(current_[k], x);
}

template <int kWords>
int32_t FlatSymbolModel<kWords>::decode_after_escape(ArithmeticCoder& coder, bool coded) {
  Mask excluded{};
  int32_t unexcluded = symbol_count_;
  {
    // The longest context, whose escape is decoded already.
    const uint8_t* t = current_[max_order_];
    if (coded) {
      for (int32_t w = 0; w < kWords; ++w) excluded.word[w] = mask_of(t)[w];
      unexcluded -= static_cast<int32_t>(number_of(t));
    }
  }
  int32_t x = -1;
  int32_t found = -1;
  for (int32_t k = max_order_ - 1; k >= 0 && found < 0; --k) {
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
      const uint8_t* c = t + kCounts;
      // Eight symbols at a time: a block whose offered counts leave the
      // offset below is passed whole, and blocks that offer nothing are
      // not visited at all (the mask's next set byte is the next block).
      uint32_t above = sum;
      for (int32_t w = 0; w < kWords && x < 0; ++w) {
        for (uint64_t rest = offered.word[w]; rest != 0 && x < 0;) {
          const int32_t at = __builtin_ctzll(rest) & ~7;
          const int32_t b = 8 * w + (at >> 3);
          const uint32_t bits = static_cast<uint32_t>(rest >> at) & 0xFF;
          rest &= ~(uint64_t{0xFF} << at);
          uint64_t lanes;
          std::memcpy(&lanes, kCategoryLanes.spread[bits], sizeof lanes);
          const uint32_t block = lanes_sum(pair_lanes(count_word(c, b) & lanes));
          if (offset < static_cast<uint64_t>(step) * (above - block)) {
            above -= block;
            continue;
          }
          for (uint32_t left = bits; left != 0; left &= left - 1) {
            const int32_t i = 8 * b + __builtin_ctz(left);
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
      coder.decode(interval);
      for (int32_t w = 0; w < kWords; ++w) excluded.word[w] |= offered.word[w];
      unexcluded -= number;
    }
  }
  if (found < 0) {
    Mask left;
    for (int32_t w = 0; w < kWords; ++w) {
      const int32_t end = symbol_count_ - 64 * w;
      const uint64_t all = end >= 64 ? ~uint64_t{0} : end <= 0 ? 0 : (uint64_t{1} << end) - 1;
      left.word[w] = all & ~excluded.word[w];
    }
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
        const uint32_t here = static_cast<uint32_t>(popcount(bits));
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

template class FlatSymbolModel<1>;
template class FlatSymbolModel<5>;

}  // namespace image
}  // namespace orrisk
