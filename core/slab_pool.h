// Fixed-size blocks handed out by 32-bit index from slabs that never move, so
// context trees can link by compact indices and grow without copying.
#ifndef CORE_SLAB_POOL_H_
#define CORE_SLAB_POOL_H_

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace orrisk {

// Ends the process with "out of memory error" and a failure status.
[[noreturn]] void fatal_out_of_memory();

template <class T>
class SlabPool {
 public:
  // Block 0 is reserved so that index 0 can mean "none".
  explicit SlabPool(uint32_t block_size) : block_size_(block_size == 0 ? 1 : block_size) {
    size_t block_bytes = sizeof(T) * block_size_;
    uint32_t shift = 0;
    while (shift < 20 && (block_bytes << (shift + 1)) <= (size_t{1} << 20)) ++shift;
    shift_ = shift;
    mask_ = (1u << shift_) - 1;
    allocate();
  }
  ~SlabPool() {
    for (T* slab : slabs_) std::free(slab);
  }
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;

  inline T* at(uint32_t index) { return slabs_[index >> shift_] + static_cast<size_t>(index & mask_) * block_size_; }
  inline const T* at(uint32_t index) const {
    return slabs_[index >> shift_] + static_cast<size_t>(index & mask_) * block_size_;
  }

  // Returns the index of a new zero-filled block.
  uint32_t allocate() {
    if ((next_ >> shift_) >= slabs_.size()) {
      if (next_ == UINT32_MAX) fatal_out_of_memory();
      T* slab = static_cast<T*>(std::calloc(static_cast<size_t>(mask_ + 1) * block_size_, sizeof(T)));
      if (slab == nullptr) fatal_out_of_memory();
      slabs_.push_back(slab);
    }
    return next_++;
  }

  // A new zero-filled block by address; blocks never move.
  T* allocate_block() { return at(allocate()); }

  uint32_t used() const { return next_; }
  uint32_t block_size() const { return block_size_; }

 private:
  std::vector<T*> slabs_;
  uint32_t block_size_;
  uint32_t shift_ = 0;
  uint32_t mask_ = 0;
  uint32_t next_ = 0;
};

}  // namespace orrisk

#endif  // CORE_SLAB_POOL_H_
