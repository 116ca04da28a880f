// Adaptive binary context model: a tree of contexts over the last appended
// values, with two counts in each top-order context.
#ifndef CORE_BINARY_MODEL_H_
#define CORE_BINARY_MODEL_H_

#include <cstdint>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/slab_pool.h"

namespace orrisk {

class BinaryModel {
 public:
  BinaryModel(int32_t context_range, int32_t max_order, int32_t count_limit);
  BinaryModel(const BinaryModel&) = delete;
  BinaryModel& operator=(const BinaryModel&) = delete;

  inline void shift_context(int32_t v) {
    if (max_order_ < 1 || v < 0 || v >= context_range_) return;
    for (int32_t k = max_order_; k >= 1; --k) {
      Node** children = current_[k]->children;
      Node* child = children[v];
      if (child == nullptr) {
        child = new_node(k < max_order_);
        children[v] = child;
      }
      current_[k + 1] = child;
    }
  }

  inline CodeInterval interval_for_bit(int bit) {
    Node& n = top();
    if (n.count0 == 0) {
      n.count0 = 1;
      n.count1 = 1;
    }
    CodeInterval interval;
    interval.scale = static_cast<uint32_t>(n.count0) + n.count1;
    if (bit == 0) {
      interval.low_count = 0;
      interval.high_count = n.count0;
    } else {
      interval.low_count = n.count0;
      interval.high_count = interval.scale;
    }
    return interval;
  }

  inline uint32_t decode_total(CodeInterval* interval) {
    Node& n = top();
    if (n.count0 == 0) {
      n.count0 = 1;
      n.count1 = 1;
    }
    interval->scale = static_cast<uint32_t>(n.count0) + n.count1;
    return interval->scale;
  }

  inline int bit_for_count(uint32_t count, CodeInterval* interval) {
    const Node& n = top();
    if (count < n.count0) {
      interval->low_count = 0;
      interval->high_count = n.count0;
      return 0;
    }
    interval->low_count = n.count0;
    interval->high_count = interval->scale;
    return 1;
  }

  inline void update(int bit) {
    if (bit < 0 || max_order_ < 0) return;
    Node& n = top();
    if (n.count0 == 0) {
      n.count0 = 1;
      n.count1 = 1;
    }
    uint16_t& c = bit == 0 ? n.count0 : n.count1;
    c = static_cast<uint16_t>(c + 1);
    if (c >= count_limit_) {
      n.count0 = halve(n.count0, 1);
      n.count1 = halve(n.count1, 1);
    }
  }

  void rescale(uint32_t shift);

  // Counts of the current top-order context, (0, 0) while it has none.
  uint32_t count0() const { return top_const().count0; }
  uint32_t count1() const { return top_const().count1; }
  uint32_t total() const { return static_cast<uint32_t>(top_const().count0) + top_const().count1; }

 private:
  struct Node {
    uint16_t count0;   // 0 while the node has no counts; otherwise at least 1
    uint16_t count1;
    Node** children;   // context_range entries, null on the top order
  };
  static uint16_t halve(uint16_t c, uint32_t shift) {
    uint32_t v = static_cast<uint32_t>(c) >> shift;
    return static_cast<uint16_t>(v == 0 ? 1 : v);
  }
  Node& top() { return max_order_ < 0 ? fixed_ : *current_[max_order_ + 1]; }
  const Node& top_const() const { return max_order_ < 0 ? fixed_ : *current_[max_order_ + 1]; }
  Node* new_node(bool with_children) {
    Node* n = node_pool_.allocate_block();
    if (with_children) n->children = child_pool_.allocate_block();
    return n;
  }

  int32_t context_range_;
  int32_t max_order_;
  int32_t count_limit_;
  Node fixed_{1, 1, nullptr};  // the order -1 context: never adapts
  SlabPool<Node> node_pool_;
  SlabPool<Node*> child_pool_;
  std::vector<Node*> current_;  // index k + 1 holds the context of order k
};

inline void encode_bit(BinaryModel& model, ArithmeticCoder& coder, int bit) {
  coder.encode(model.interval_for_bit(bit));
  model.update(bit);
}

// The count is only compared with the count of 0, so the coder answers
// that comparison without computing the count.
inline int decode_bit(BinaryModel& model, ArithmeticCoder& coder) {
  CodeInterval interval;
  model.decode_total(&interval);
  const uint32_t count0 = model.count0();
  int bit = coder.decode_count_below(interval.scale, count0) ? 0 : 1;
  interval.low_count = bit == 0 ? 0 : count0;
  interval.high_count = bit == 0 ? count0 : interval.scale;
  coder.decode(interval);
  model.update(bit);
  return bit;
}

}  // namespace orrisk

#endif  // CORE_BINARY_MODEL_H_
