// Adaptive binary context model.
#include "core/binary_model.h"

namespace orrisk {

// Starts the model with one chain of contexts, linked through child 0 and with children on the
// lower orders only, and scales down the counts of the pool's nodes on request.
BinaryModel::BinaryModel(int32_t context_range, int32_t max_order, int32_t count_limit)
    : context_range_(context_range < 1 ? 1 : context_range),
      max_order_(max_order < -1 ? -1 : max_order),
      count_limit_(count_limit),
      node_pool_(1),
      child_pool_(static_cast<uint32_t>(context_range_)),
      current_(static_cast<size_t>(max_order_ < 0 ? 0 : max_order_) + 2, nullptr) {
  current_[1] = new_node(true);
  for (int32_t k = 1; k <= max_order_; ++k) {
    Node* child = new_node(k < max_order_);
    current_[k]->children[0] = child;
    current_[k + 1] = child;
  }
}

void BinaryModel::rescale(uint32_t shift) {
  shift %= 32;
  node_pool_.for_each_block([shift](Node* n) {
    // halve never returns less than 1, so without this test an unused node would come out with
    // counts.
    if (n->count0 == 0) return;
    n->count0 = halve(n->count0, shift);
    n->count1 = halve(n->count1, shift);
  });
}

}  // namespace orrisk
