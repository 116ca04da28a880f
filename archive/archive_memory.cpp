// Whole files and entries in memory, and the library calls over them.
#include "archive/archive_memory.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "core/data_stream.h"
#include "core/library_frame.h"

namespace orrisk {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void ByteBuffer::adopt(uint8_t* data, size_t size) {
  reset();
  data_ = data;
  size_ = data != nullptr ? size : 0;
}

bool ByteBuffer::allocate(size_t size) {
  reset();
  data_ = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  size_ = data_ != nullptr ? size : 0;
  return data_ != nullptr;
}

void ByteBuffer::reset() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

bool read_into(FILE* file, int64_t offset, int64_t size, ByteBuffer* out) {
  if (file == nullptr || size < 0 || !out->allocate(static_cast<size_t>(size))) return false;
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
      std::fread(out->data(), 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
    out->reset();
    return false;
  }
  return true;
}

bool read_whole_file(const std::string& path, int64_t size, ByteBuffer* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bool ok = read_into(f, 0, size, out);
  // A file that grew since it was measured is not the one planned.
  ok = ok && std::fgetc(f) == EOF;
  std::fclose(f);
  if (!ok) out->reset();
  return ok;
}

bool convert_in_memory(ConvertStreamsFn convert, const uint8_t* in, size_t in_size, size_t expected, ByteBuffer* out) {
  out->reset();
  if (convert == nullptr || in_size > static_cast<size_t>(kMemoryConversionLimit) ||
      expected > static_cast<size_t>(kMemoryConversionLimit)) {
    return false;
  }
  static const uint8_t kNothing = 0;
  try {
    ConversionState state;
    state.input = std::make_unique<DataStream>(in_size > 0 ? in : &kNothing, StreamKind::memory,
                                               static_cast<int32_t>(in_size), StreamMode::read);
    // The writer keeps two bytes spare behind what it holds, and one more
    // for the byte that shows an output too long.
    state.output = std::make_unique<DataStream>(nullptr, StreamKind::memory, static_cast<int32_t>(expected + 3),
                                                StreamMode::write);
    // Every caller knows the most a right result can take; a hostile entry
    // that decodes to more fails here rather than take gigabytes.
    state.output->limit_output(static_cast<int32_t>(expected));
    if (!convert(state) || state.output->has_error()) return false;
    const size_t length = static_cast<size_t>(state.output->size());
    out->adopt(state.output->take_buffer(), length);
    return !out->empty();
  } catch (const std::bad_alloc&) {
    out->reset();
    return false;
  }
}

bool HeldBudget::take(int64_t bytes) {
  int64_t held = held_.load();
  do {
    if (held + bytes > limit_) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

}  // namespace orrisk
