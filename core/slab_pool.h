// Fixed-size zero-filled blocks carved from slabs that never move, so that
// context trees can link blocks by address and grow without copying. Slabs
// start small and double up to 1 MiB, so the many small models of a
// conversion cost little while large ones allocate rarely.
#ifndef CORE_SLAB_POOL_H_
#define CORE_SLAB_POOL_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace orrisk {

// Throws std::bad_alloc: a context tree that cannot grow ends its
// conversion with "out of memory error" (the library frame catches it),
// never the process that embeds the library.
[[noreturn]] void fatal_out_of_memory();

template <class T>
class SlabPool {
 public:
  explicit SlabPool(size_t block_size) : block_size_(block_size == 0 ? 1 : block_size) {
    size_t block_bytes = sizeof(T) * block_size_;
    next_capacity_ = block_bytes >= kFirstSlabBytes ? 1 : kFirstSlabBytes / block_bytes;
    max_capacity_ = block_bytes >= kMaxSlabBytes ? 1 : kMaxSlabBytes / block_bytes;
  }
  ~SlabPool() {
    for (Slab& slab : slabs_) std::free(slab.data);
  }
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;

  // A new zero-filled block.
  T* allocate_block() {
    if (slabs_.empty() || slabs_.back().used == slabs_.back().capacity) add_slab();
    Slab& slab = slabs_.back();
    return slab.data + (slab.used++) * block_size_;
  }

  // Calls f(block) for every block handed out, in allocation order.
  template <class F>
  void for_each_block(F f) {
    for (Slab& slab : slabs_) {
      for (size_t i = 0; i < slab.used; ++i) f(slab.data + i * block_size_);
    }
  }

  size_t block_size() const { return block_size_; }

 private:
  static constexpr size_t kFirstSlabBytes = 4096;
  static constexpr size_t kMaxSlabBytes = size_t{1} << 20;

  struct Slab {
    T* data;
    size_t capacity;
    size_t used;
  };

  void add_slab() {
    size_t capacity = next_capacity_;
    T* data = static_cast<T*>(std::calloc(capacity * block_size_, sizeof(T)));
    if (data == nullptr) fatal_out_of_memory();
    slabs_.push_back(Slab{data, capacity, 0});
    if (next_capacity_ < max_capacity_) next_capacity_ = next_capacity_ * 2 < max_capacity_ ? next_capacity_ * 2 : max_capacity_;
  }

  std::vector<Slab> slabs_;
  size_t block_size_;
  size_t next_capacity_ = 1;
  size_t max_capacity_ = 1;
};

}  // namespace orrisk

#endif  // CORE_SLAB_POOL_H_
