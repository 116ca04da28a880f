// The frame every compressor library presents: convert one named file into
// another, choosing the direction from the input, with one conversion state
// per call so that conversions may run side by side on several threads.
#ifndef CORE_LIBRARY_FRAME_H_
#define CORE_LIBRARY_FRAME_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "core/data_stream.h"

namespace orrisk {

enum class InputType { original = 1, compressed = 2, unknown = 3 };

constexpr int kLevelNone = 0;
constexpr int kLevelWarning = 1;
constexpr int kLevelError = 2;
constexpr int kMessageLimit = 127;

// A fixed message of the core itself; the libraries' message ids get their
// text from their own `message_text`, found through the id's namespace.
inline const char* message_text(const char* text) { return text; }

// What a message's printf fields take: an int at most, or a C string.
template <typename T>
constexpr bool kIsMessageArgument =
    (std::is_integral_v<T> && sizeof(T) <= sizeof(int)) || std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// The first failure of a conversion: its level and message. Every state
// that records failures holds one, so that all of them keep the same one.
struct FailureRecord {
  int error_level = kLevelNone;
  std::string message;  // the first failure of the highest level, at most 127 characters

  // Records a failure unless one of the same or a higher level is already
  // recorded, so the first failure stands while an error after an accepted
  // warning still fails. `fixed_message` is a library's message id or fixed
  // text; `args` fill the printf fields of its text, and a text without
  // arguments is taken as it is, never as a format. Returns false so a
  // step can end with `return state.set_error(...)`.
  template <typename Message, typename... Args>
  bool set_error(int level, Message fixed_message, Args... args) {
    static_assert((kIsMessageArgument<Args> && ...), "message arguments are ints or C strings");
    if (level <= error_level) return false;
    error_level = level;
    const char* text = message_text(fixed_message);
    if constexpr (sizeof...(Args) == 0) {
      message.assign(text, std::min(std::strlen(text), static_cast<size_t>(kMessageLimit)));
    } else {
      char formatted[kMessageLimit + 1];
      std::snprintf(formatted, sizeof formatted, text, args...);
      message = formatted;
    }
    return false;
  }
};

struct ConversionState : FailureRecord {
  std::unique_ptr<DataStream> input;
  std::unique_ptr<DataStream> output;
  InputType input_type = InputType::original;
  int32_t original_size = 0;
  int32_t compressed_size = 0;
  std::string original_name;
  std::string compressed_name;
  // Name written into a compressed header by formats that store one.
  std::string stored_name;
  // JPEG decompression only: rebuild the file without its meta-information.
  bool discard_metadata = false;

  void reset() {
    error_level = kLevelNone;
    message.clear();
    original_size = 0;
    compressed_size = 0;
  }
};

// A conversion step; `work` is the library's own per-conversion object.
// Returns false after raising the level.
using ConversionStepFn = bool (*)(ConversionState& state, void* work);

struct ConversionStep {
  const char* name;
  ConversionStepFn run;
};

struct LibraryFrame {
  // Sets state.input_type (and the level for a refused input); may leave
  // the input positioned as the library's steps expect.
  void (*recognise)(ConversionState& state, void* work);
  const ConversionStep* compress_steps;
  int compress_step_count;
  const ConversionStep* decompress_steps;
  int decompress_step_count;
  // Releases the library's working memory; may be null.
  void (*clear_work)(void* work);
  // Preset of the input type before recognition.
  InputType preset_input_type;
  // The per-conversion object the steps share, made fresh for every
  // conversion (make_work_of / free_work_of below).
  void* (*make_work)();
  void (*free_work)(void* work);
};

template <class Work>
void* make_work_of() {
  return new Work();
}
template <class Work>
void free_work_of(void* work) {
  delete static_cast<Work*>(work);
}

// `frame` with its own recognition and compression steps: the whole
// library's frame and its decompressing half's differ in nothing else.
constexpr LibraryFrame with_compression(LibraryFrame frame, void (*recognise)(ConversionState& state, void* work),
                                        const ConversionStep* compress_steps, int compress_step_count) {
  frame.recognise = recognise;
  frame.compress_steps = compress_steps;
  frame.compress_step_count = compress_step_count;
  return frame;
}

// Runs one conversion on the frame; see the library's convert_file.
// `message` (at least 256 bytes) receives the success text or the message.
bool convert_file(const LibraryFrame& frame, const char* input_path, const char* output_path, char* message);
// The same on a state the caller made (its options set), which keeps the
// outcome (level, message, input type, sizes) for the caller to read.
bool convert_file(const LibraryFrame& frame, const char* input_path, const char* output_path, char* message,
                  ConversionState& state);

// Converts between the two streams the caller put into `state`:
// recognition and the steps of the input's direction. The streams stay
// open, so that the caller can take a memory output or remove a file it
// opened after a failure. Returns true when the level stayed 0.
bool convert_streams(const LibraryFrame& frame, ConversionState& state);

// The texts of failures that the frame itself reports, for callers that
// tell failures apart.
extern const char kFrameInputOpenError[];
extern const char kFrameOutputOpenError[];
extern const char kOutOfMemoryError[];

// Runs a program's main. A failed allocation that nothing below it caught
// unwinds the program, so that its files are closed and its work files
// removed by their owners, and ends it with "out of memory error" on
// standard error and status 1, never with a signal.
int run_program(int (*program_main)(int argc, char** argv), int argc, char** argv);

// Process clock in milliseconds between two readings, -1 when negative.
int32_t elapsed_milliseconds(int64_t start_ticks, int64_t end_ticks);
int64_t process_clock_ticks();

// Formats "v%i.%i" style version numbers from a version byte.
inline int version_major(int version) { return version / 10; }
inline int version_minor(int version) { return version % 10; }

}  // namespace orrisk

#endif  // CORE_LIBRARY_FRAME_H_
