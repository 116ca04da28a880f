// The residual-category model of the predictive coder: a SymbolModel over a
// small alphabet (at most 32 symbols, here at most 17) whose whole context
// is set before each symbol. The tables of every order lie in flat arrays
// indexed by the context values and exclusion is a bit mask, so a symbol
// costs a few table reads; the counts, escapes, exclusions and halvings are
// those of the SymbolModel, so every interval handed to the coder is the
// one the tree model gives.
#ifndef IMAGE_IMAGE_CATEGORY_MODEL_H_
#define IMAGE_IMAGE_CATEGORY_MODEL_H_

#include <cstdint>
#include <cstring>

#include "core/arithmetic_coder.h"

namespace orrisk {
namespace image {

class CategoryModel {
 public:
  static constexpr int32_t kMaxSymbols = 32;
  static constexpr int32_t kMaxOrder = 3;

  CategoryModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit);
  ~CategoryModel();
  CategoryModel(const CategoryModel&) = delete;
  CategoryModel& operator=(const CategoryModel&) = delete;

  // False when the tables could not be allocated or the sizes are outside
  // what the model handles.
  bool valid() const { return counts_ != nullptr; }

  // The context of the next symbol, values[0] the most recent, max_order
  // values each in 0 to context_range - 1: the tables that max_order calls
  // of SymbolModel::shift_context would reach.
  inline void set_context(const int32_t* values) {
    // Each order's tables are indexed by its context values as digits.
    int32_t index = 0;
    for (int32_t k = 1; k <= max_order_; ++k) {
      index = index * range_ + values[k - 1];
      current_[k] = first_[k] + index;
    }
  }

  // The same for a model of order 2 or 3 whose values are at hand.
  inline void set_context(int32_t newest, int32_t older) {
    current_[1] = first_[1] + newest;
    current_[2] = first_[2] + newest * range_ + older;
  }
  inline void set_context(int32_t newest, int32_t older, int32_t oldest) {
    current_[1] = first_[1] + newest;
    const int32_t pair = newest * range_ + older;
    current_[2] = first_[2] + pair;
    current_[3] = first_[3] + pair * range_ + oldest;
  }

  void encode(ArithmeticCoder& coder, int32_t x);
  // Returns -1 when a damaged stream escapes below the lowest order.
  int32_t decode(ArithmeticCoder& coder);

 private:
  // Sum, offered mask and escape count of table t with `excluded` masked.
  inline void totalize(int32_t t, uint32_t excluded, int32_t unexcluded, uint32_t* sum, uint32_t* offered,
                       uint32_t* escape, int32_t* offered_number) const;
  void update(int32_t found_order, int32_t x);
  // A table's head sits right before its counts, so that one table is one
  // memory access: largest count, bound, sum of the counts, how many
  // symbols have a count that is not 0, and the mask of those symbols.
  static constexpr int32_t kHead = 6;
  uint16_t* head_of(int32_t t) const { return counts_ + static_cast<size_t>(t) * stride_; }
  uint16_t* counts_of(int32_t t) const { return head_of(t) + kHead; }
  static uint32_t mask_of(const uint16_t* head) {
    uint32_t mask;
    std::memcpy(&mask, head + 4, sizeof mask);
    return mask;
  }
  static void set_mask(uint16_t* head, uint32_t mask) { std::memcpy(head + 4, &mask, sizeof mask); }
  inline void code(ArithmeticCoder& coder, const CodeInterval& interval);

  int32_t symbol_count_;
  int32_t range_;
  int32_t max_order_;
  int32_t count_limit_;
  int32_t first_[kMaxOrder + 1] = {};    // first table of each order
  int32_t current_[kMaxOrder + 1] = {};  // current table of each order
  uint16_t* counts_ = nullptr;           // every table: its head, then symbol_count_ counts
  int32_t stride_ = 0;                   // head and counts of one table, in counts
};

}  // namespace image
}  // namespace orrisk

#endif  // IMAGE_IMAGE_CATEGORY_MODEL_H_
