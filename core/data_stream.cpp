// Byte streams over files, memory and the standard streams.
#include "core/data_stream.h"

#include <cstdlib>
#include <cstring>

namespace orrisk {

namespace {
// Gives files, memory and the standard streams one set of read, write and position calls. A file
// goes straight through its FILE handle, while the other kinds work on a ByteReader or ByteWriter
// in memory. Standard input is therefore read to its end during construction, and standard output
// is collected before it is sent on. Most calls test the file handle first, then the writer, then
// the reader. switch_mode lets written data be read back through the same object.
constexpr int32_t kStandardChunk = 1048576;
}

DataStream::DataStream(const void* source, StreamKind kind, int32_t source_size, StreamMode mode)
    : source_(source), mode_(mode), kind_(kind), source_size_(source_size) {
  if (!valid()) return;
  switch (kind_) {
    case StreamKind::file:
      open_file();
      break;
    case StreamKind::memory:
      if (mode_ == StreamMode::write) {
        make_writer();
      } else {
        reader_ = new ByteReader(static_cast<const uint8_t*>(source_), source_size_);
      }
      break;
    case StreamKind::standard:
      if (mode_ == StreamMode::write) {
        make_writer();
      } else {
        capture_standard_input();
      }
      break;
  }
}

// For files source_ is the path, and opening for writing empties an existing file. A failed open
// leaves file_ null, which has_error reports.
void DataStream::open_file() {
  if (source_ == nullptr) return;
  file_ = std::fopen(static_cast<const char*>(source_), mode_ == StreamMode::read ? "rb" : "wb");
}

void DataStream::make_writer() {
  // In write mode the source size serves only as the starting capacity.
  writer_ = new ByteWriter(source_size_ < 1 ? kBufferGrowthStep : source_size_);
}

// Collects stdin until fread returns nothing. If memory runs out, the stream gets an empty reader
// instead of part of the input.
void DataStream::capture_standard_input() {
  ByteWriter collected(kBufferGrowthStep);
  uint8_t* chunk = static_cast<uint8_t*>(std::calloc(kStandardChunk, 1));
  if (chunk != nullptr) {
    for (;;) {
      size_t got = std::fread(chunk, 1, kStandardChunk, stdin);
      if (got == 0) break;
      collected.write_bytes(chunk, static_cast<int32_t>(got));
    }
    std::free(chunk);
  }
  uint8_t* buffer = nullptr;
  int32_t length = 0;
  if (chunk != nullptr && !collected.has_error()) {
    length = collected.length();
    buffer = collected.take_buffer();
  }
  source_ = buffer;
  source_size_ = buffer != nullptr ? length : 0;
  // The collected block came from take_buffer, so the destructor has to free it.
  owns_source_ = true;
  reader_ = new ByteReader(buffer, source_size_);
}

void DataStream::emit_standard_output() {
  if (kind_ != StreamKind::standard || mode_ != StreamMode::write || writer_ == nullptr || writer_->has_error()) return;
  if (writer_->length() > 0) std::fwrite(writer_->data(), 1, static_cast<size_t>(writer_->length()), stdout);
  std::fflush(stdout);
}

DataStream::~DataStream() {
  if (file_ != nullptr) {
    if (mode_ == StreamMode::write) std::fflush(file_);
    std::fclose(file_);
  }
  if (kind_ == StreamKind::standard && mode_ == StreamMode::write && writer_ != nullptr &&
      !writer_->has_error()) {
    int32_t length = writer_->length();
    if (length > 0) {
      std::fwrite(writer_->data(), 1, static_cast<size_t>(length), stdout);
      std::fflush(stdout);
    }
  }
  delete writer_;
  delete reader_;
  if (owns_source_) std::free(const_cast<void*>(source_));
}

int32_t DataStream::read(void* buffer, int32_t item_size, int32_t count) {
  if (item_size <= 0 || count <= 0) return 0;
  if (file_ != nullptr) {
    return static_cast<int32_t>(std::fread(buffer, static_cast<size_t>(item_size), static_cast<size_t>(count), file_));
  }
  if (reader_ == nullptr) return 0;
  int64_t wanted = static_cast<int64_t>(item_size) * count;
  if (wanted > INT32_MAX) wanted = INT32_MAX;
  int32_t got = reader_->read_bytes(buffer, static_cast<int32_t>(wanted));
  // Only whole items count, though a partial one is consumed: with 10 bytes left, 3 items of 4
  // bytes return 2 and leave the position at the end.
  return got / item_size;
}

int32_t DataStream::write(const void* data, int32_t item_size, int32_t count) {
  if (item_size <= 0 || count <= 0) return 0;
  if (file_ != nullptr) {
    return static_cast<int32_t>(std::fwrite(data, static_cast<size_t>(item_size), static_cast<size_t>(count), file_));
  }
  if (writer_ == nullptr || writer_->has_error()) return 0;
  int64_t bytes = static_cast<int64_t>(item_size) * count;
  if (bytes > INT32_MAX) return 0;
  writer_->write_bytes(data, static_cast<int32_t>(bytes));
  // Memory writes are all or nothing, whereas fwrite on a file may report fewer items.
  return writer_->has_error() ? 0 : count;
}

int32_t DataStream::rewind() {
  if (file_ != nullptr) {
    std::fseek(file_, 0, SEEK_SET);
    std::clearerr(file_);
  } else if (writer_ != nullptr) {
    // Rewinding a memory writer discards its content but keeps its capacity; a file keeps its
    // bytes until they are overwritten.
    writer_->clear();
  } else if (reader_ != nullptr) {
    reader_->seek(0);
  }
  return 0;
}

int32_t DataStream::position() {
  if (file_ != nullptr) return static_cast<int32_t>(ftello(file_));
  if (writer_ != nullptr) return writer_->length();
  if (reader_ != nullptr) return reader_->position();
  return 0;
}

int32_t DataStream::size() {
  if (file_ != nullptr) {
    if (mode_ == StreamMode::write) return static_cast<int32_t>(ftello(file_));
    // The length is found by seeking to the end, so the old position is saved and restored around
    // it.
    off_t here = ftello(file_);
    fseeko(file_, 0, SEEK_END);
    off_t end = ftello(file_);
    fseeko(file_, here, SEEK_SET);
    return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
  }
  if (writer_ != nullptr) return writer_->length();
  if (reader_ != nullptr) return reader_->size();
  return 0;
}

uint8_t* DataStream::take_buffer() {
  if (kind_ != StreamKind::memory) return nullptr;
  // Reading streams return the source itself without giving up ownership: a block the stream owns
  // is still freed by its destructor. In write mode the caller receives the block and must free
  // it.
  if (mode_ == StreamMode::read) return static_cast<uint8_t*>(const_cast<void*>(source_));
  if (writer_ == nullptr || writer_->has_error()) return nullptr;
  return writer_->take_buffer();
}

bool DataStream::has_error() {
  if (!valid()) return true;
  if (kind_ == StreamKind::file) return file_ == nullptr || std::ferror(file_) != 0;
  if (mode_ == StreamMode::write) return writer_ == nullptr || writer_->has_error();
  return reader_ == nullptr;
}

bool DataStream::at_end() {
  if (!valid() || mode_ == StreamMode::write) return false;
  if (file_ != nullptr) return std::feof(file_) != 0;
  return reader_ == nullptr || reader_->at_end();
}

// A file is closed and reopened by its path, so the caller's path string must still exist, and
// switching to write empties the file. In memory, written bytes become the source to read, while
// switching back to write drops the source and starts empty.
void DataStream::switch_mode() {
  if (has_error()) return;
  if (kind_ == StreamKind::file) {
    if (mode_ == StreamMode::write) std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
    mode_ = mode_ == StreamMode::write ? StreamMode::read : StreamMode::write;
    open_file();
    return;
  }
  if (mode_ == StreamMode::write) {
    uint8_t* buffer = nullptr;
    int32_t length = 0;
    if (writer_ != nullptr && !writer_->has_error()) {
      length = writer_->length();
      // Taking the buffer first keeps the bytes alive when the writer is deleted.
      buffer = writer_->take_buffer();
    }
    delete writer_;
    writer_ = nullptr;
    if (owns_source_) std::free(const_cast<void*>(source_));
    source_ = buffer;
    source_size_ = buffer != nullptr ? length : 0;
    owns_source_ = true;
    reader_ = new ByteReader(buffer, source_size_);
    mode_ = StreamMode::read;
  } else {
    delete reader_;
    reader_ = nullptr;
    if (owns_source_) std::free(const_cast<void*>(source_));
    owns_source_ = false;
    source_ = nullptr;
    // A size of 0 makes make_writer fall back to the default capacity.
    source_size_ = 0;
    mode_ = StreamMode::write;
    make_writer();
  }
}

}  // namespace orrisk
