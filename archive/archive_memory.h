// The archive tool's conversions in memory: a file or an entry's data read
// once into memory, converted there by a library's stream call and checked
// there, so that no work file holds a conversion. Files above a limit, and
// results that would take the run beyond its memory budget, go through
// work files instead.
#ifndef ARCHIVE_ARCHIVE_MEMORY_H_
#define ARCHIVE_ARCHIVE_MEMORY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/archive_methods.h"

namespace orrisk {

// Files (and entries) of at most this many bytes, on both sides, convert in
// memory: a worker then holds at most the original, the coded form and the
// check's copy, about three times this, beside the model's working set.
constexpr int64_t kMemoryConversionLimit = int64_t{32} << 20;
// Per worker, the bytes of finished results that may wait in memory for
// their turn to be written; beyond that a result waits in a work file.
constexpr int64_t kHeldBytesPerWorker = int64_t{64} << 20;

// Bytes a conversion handed over (malloc'd), or read from a file.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { reset(); }
  ByteBuffer(ByteBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Takes `data` (from malloc) of `size` bytes.
  void adopt(uint8_t* data, size_t size);
  // A buffer of `size` bytes; false when memory runs out.
  bool allocate(size_t size);
  void reset();
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The whole of `size` bytes from `file` at `offset`; false when it cannot
// be read whole or memory runs out.
bool read_into(FILE* file, int64_t offset, int64_t size, ByteBuffer* out);
// The whole file at `path`, which must hold exactly `size` bytes.
bool read_whole_file(const std::string& path, int64_t size, ByteBuffer* out);

// Runs a library's stream call from `in` into a new buffer of room for
// `expected` bytes, the most a right result can have; false when the
// library fails, memory runs out or the output would be longer, leaving
// `out` empty.
bool convert_in_memory(ConvertStreamsFn convert, const uint8_t* in, size_t in_size, size_t expected, ByteBuffer* out);

// The bytes all workers' waiting results may hold together.
class HeldBudget {
 public:
  explicit HeldBudget(int64_t limit) : limit_(limit) {}
  // True when `bytes` more fit (and they are counted from now on).
  bool take(int64_t bytes);
  void give_back(int64_t bytes) { held_.fetch_sub(bytes); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> held_{0};
};

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_MEMORY_H_
