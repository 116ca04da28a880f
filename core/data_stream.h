// Byte streams over a file, a memory block or the standard streams; the only
// way the compressors touch data.
#ifndef CORE_DATA_STREAM_H_
#define CORE_DATA_STREAM_H_

#include <cstdint>
#include <cstdio>

#include "core/bit_buffers.h"

namespace orrisk {

enum class StreamKind : uint32_t { file = 0, memory = 1, standard = 2 };
enum class StreamMode : uint32_t { read = 0, write = 1 };

class DataStream {
 public:
  // kind file: source is the path (kept, not copied). kind memory, read:
  // source is the caller's buffer of source_size bytes. write: source_size
  // is the initial capacity wanted (0 or less means the default).
  DataStream(const void* source, StreamKind kind, int32_t source_size, StreamMode mode);
  ~DataStream();
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;

  int32_t read(void* buffer, int32_t item_size, int32_t count);
  int32_t write(const void* data, int32_t item_size, int32_t count);
  int32_t rewind();
  int32_t position();
  int32_t size();
  // Kind memory only: the input's source, or the output buffer handed over
  // to the caller (release it with free).
  uint8_t* take_buffer();
  bool has_error();
  bool at_end();
  void switch_mode();
  // Kind standard, mode write: writes what was collected to standard output
  // now (the stream keeps it, e.g. to read it back after switch_mode).
  void emit_standard_output();
  // Kind memory or standard, mode write: the stream fails (has_error) once
  // more than `bytes` are written to it, instead of growing on.
  void limit_output(int32_t bytes) {
    if (writer_ != nullptr) writer_->set_limit(bytes);
  }

  // Single-byte fast paths for the coder; same effect as read/write of one byte.
  inline int get_byte() {
    if (reader_ != nullptr) {
      uint8_t b;
      return reader_->read_byte(&b) ? b : -1;
    }
    if (file_ != nullptr) return getc_unlocked(file_);
    return -1;
  }
  inline void put_byte(uint8_t b) {
    if (writer_ != nullptr) {
      writer_->append_byte(b);
    } else if (file_ != nullptr) {
      putc_unlocked(b, file_);
    }
  }

  StreamKind kind() const { return kind_; }
  StreamMode mode() const { return mode_; }

 private:
  bool valid() const {
    return static_cast<uint32_t>(kind_) <= 2 && static_cast<uint32_t>(mode_) <= 1;
  }
  void open_file();
  void make_writer();
  void capture_standard_input();

  FILE* file_ = nullptr;
  ByteWriter* writer_ = nullptr;
  ByteReader* reader_ = nullptr;
  bool owns_source_ = false;
  const void* source_;
  StreamMode mode_;
  StreamKind kind_;
  int32_t source_size_;
};

}  // namespace orrisk

#endif  // CORE_DATA_STREAM_H_
