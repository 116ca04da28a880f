// The C interface's conversions on the library frame, and its calls that
// belong to no single library.
#include "core/c_interface.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace orrisk {

namespace {

constexpr size_t kLargestInput = INT32_MAX - 1;

void put_message(char* message, const char* text) {
  if (message != nullptr) std::snprintf(message, 256, "%s", text);
}

int fail(orrisk_status* status, orrisk_status why, char* message, const char* text) {
  if (status != nullptr) *status = why;
  put_message(message, text);
  return 0;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The libraries report by fixed texts and levels; what a caller branches on
// follows from the frame's own texts, the direction, and the few texts all
// libraries share. An empty input is refused, whatever its text says.
orrisk_status failure_status(const ConversionState& state, bool empty_input) {
  if (state.message == kFrameInputOpenError || state.message == kFrameOutputOpenError ||
      starts_with(state.message, "write error")) {
    return ORRISK_IO_ERROR;
  }
  if (state.message == kOutOfMemoryError && !empty_input) return ORRISK_OUT_OF_MEMORY;
  return state.input_type == InputType::compressed ? ORRISK_DAMAGED : ORRISK_REFUSED;
}

// Opening the output truncates it, so a call whose output is its input
// (by the same name, a link or another path) would destroy the input.
bool same_file(const char* a, const char* b) {
  struct stat first, second;
  return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Where an output starts when its estimate cannot be had.
constexpr int32_t kSmallReserve = 65536;

// The output rarely outgrows twice the input (a JPEG comes back about a
// third larger than its VLX); reserving that much up front saves the
// copies of growing step by step, and pages never written cost nothing.
int32_t output_reserve(size_t in_size) {
  const size_t wanted = 2 * in_size + kSmallReserve;
  return wanted > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(wanted);
}

}  // namespace

int c_convert_memory(const LibraryFrame& frame, unsigned accepted_flags, const unsigned char* in, size_t in_size,
                     unsigned char** out, size_t* out_size, unsigned flags, orrisk_status* status, char* message) {
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if (out == nullptr || out_size == nullptr || (in == nullptr && in_size > 0)) {
    return fail(status, ORRISK_INVALID_ARGUMENT, message, "no input or output buffer given");
  }
  if ((flags & ~accepted_flags) != 0) {
    return fail(status, ORRISK_INVALID_ARGUMENT, message, "flag not supported by this library");
  }
  if (in_size > kLargestInput) return fail(status, ORRISK_INVALID_ARGUMENT, message, "cannot handle files >= 2GB");
  static const unsigned char kNothing = 0;
  try {
    ConversionState state;
    state.discard_metadata = (flags & ORRISK_DISCARD_METADATA) != 0;
    state.input = std::make_unique<DataStream>(in != nullptr ? in : &kNothing, StreamKind::memory,
                                               static_cast<int32_t>(in_size), StreamMode::read);
    state.output =
        std::make_unique<DataStream>(nullptr, StreamKind::memory, output_reserve(in_size), StreamMode::write);
    // The reserve only saves copies: where that much is not to be had, a
    // small output that grows as it must may still fit.
    if (state.output->has_error()) {
      state.output = std::make_unique<DataStream>(nullptr, StreamKind::memory, kSmallReserve, StreamMode::write);
    }
    if (state.output->has_error()) return fail(status, ORRISK_OUT_OF_MEMORY, message, kOutOfMemoryError);
    const bool converted = convert_streams(frame, state);
    // A memory output fails only for want of memory (or room below 2 GB).
    if (state.output->has_error()) return fail(status, ORRISK_OUT_OF_MEMORY, message, kOutOfMemoryError);
    if (!converted) return fail(status, failure_status(state, in_size == 0), message, state.message.c_str());
    const int32_t length = state.output->size();
    uint8_t* buffer = state.output->take_buffer();
    if (buffer == nullptr) return fail(status, ORRISK_OUT_OF_MEMORY, message, kOutOfMemoryError);
    *out = buffer;
    *out_size = static_cast<size_t>(length);
  } catch (const std::bad_alloc&) {
    return fail(status, ORRISK_OUT_OF_MEMORY, message, kOutOfMemoryError);
  }
  if (status != nullptr) *status = ORRISK_OK;
  put_message(message, "");
  return 1;
}

int c_convert_file(const LibraryFrame& frame, unsigned accepted_flags, const char* in_path, const char* out_path,
                   unsigned flags, orrisk_status* status, char* message) {
  if (in_path == nullptr || out_path == nullptr) {
    return fail(status, ORRISK_INVALID_ARGUMENT, message, "no input or output file named");
  }
  if ((flags & ~accepted_flags) != 0) {
    return fail(status, ORRISK_INVALID_ARGUMENT, message, "flag not supported by this library");
  }
  if (same_file(in_path, out_path)) {
    return fail(status, ORRISK_INVALID_ARGUMENT, message, "input and output are the same file");
  }
  try {
    ConversionState state;
    state.discard_metadata = (flags & ORRISK_DISCARD_METADATA) != 0;
    if (!convert_file(frame, in_path, out_path, message, state)) {
      struct stat info;
      const bool empty = stat(in_path, &info) == 0 && info.st_size == 0;
      if (status != nullptr) *status = failure_status(state, empty);
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return fail(status, ORRISK_OUT_OF_MEMORY, message, kOutOfMemoryError);
  }
  if (status != nullptr) *status = ORRISK_OK;
  return 1;
}

}  // namespace orrisk

extern "C" {

unsigned orrisk_version_number(void) { return ORRISK_VERSION_NUMBER; }

const char* orrisk_version_string(void) { return ORRISK_VERSION_STRING; }

const char* orrisk_status_text(orrisk_status status) {
  switch (status) {
    case ORRISK_OK:
      return "no error";
    case ORRISK_REFUSED:
      return "input refused";
    case ORRISK_DAMAGED:
      return "damaged input";
    case ORRISK_OUT_OF_MEMORY:
      return "out of memory";
    case ORRISK_IO_ERROR:
      return "file error";
    case ORRISK_INVALID_ARGUMENT:
      return "invalid argument";
  }
  return "unknown status";
}

void orrisk_free(void* buffer) { std::free(buffer); }

}  // extern "C"
