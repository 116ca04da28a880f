// The conversion flow shared by the compressor libraries.
#include "core/library_frame.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace orrisk {

// Drives one conversion through the function pointers and step tables of a LibraryFrame. Both
// entry points make a fresh work object, reset the state, let the frame recognise the input's
// direction and then run the steps of that direction; the path version also opens the streams,
// times the run, writes the message and removes a failed output. The ConversionState carries the
// streams, sizes and error level between these phases, and the first level above kLevelNone stops
// the steps that remain.
const char kFrameInputOpenError[] = "error opening input stream";
const char kFrameOutputOpenError[] = "error opening output stream";
const char kOutOfMemoryError[] = "out of memory error";

namespace {

// The per-conversion object of one call, released on every way out.
class Work {
 public:
  explicit Work(const LibraryFrame& frame) : frame_(frame) {
    try {
      work_ = frame.make_work();
    } catch (const std::bad_alloc&) {
      // A null work object carries the failure on: recognise() turns it into the out of memory
      // error and run_steps() returns at once.
      work_ = nullptr;
    }
  }
  ~Work() {
    if (work_ != nullptr) frame_.free_work(work_);
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  void* get() const { return work_; }

 private:
  const LibraryFrame& frame_;
  void* work_ = nullptr;
};

// The libraries' containers and models report running out of memory by
// throwing; that ends the conversion, not the process that embeds the
// library.
void recognise(const LibraryFrame& frame, void* work, ConversionState& state) {
  if (work == nullptr) {
    state.set_error(kLevelError, kOutOfMemoryError);
    return;
  }
  try {
    frame.recognise(state, work);
  } catch (const std::bad_alloc&) {
    state.set_error(kLevelError, kOutOfMemoryError);
  }
}

// Clears the working memory around the steps of the input's direction.
void run_steps(const LibraryFrame& frame, void* work, ConversionState& state) {
  if (work == nullptr) return;
  try {
    if (frame.clear_work != nullptr) frame.clear_work(work);
    if (state.error_level == kLevelNone) {
      const bool compress = state.input_type == InputType::original;
      const ConversionStep* steps = compress ? frame.compress_steps : frame.decompress_steps;
      int count = compress ? frame.compress_step_count : frame.decompress_step_count;
      // An unknown type would otherwise get the decompression steps, because compress is true only
      // for original.
      if (state.input_type == InputType::unknown) count = 0;
      for (int i = 0; i < count && state.error_level == kLevelNone; ++i) steps[i].run(state, work);
    }
  } catch (const std::bad_alloc&) {
    state.set_error(kLevelError, kOutOfMemoryError);
  }
  // This second clearing also runs after a failed or throwing step. It has its own try block, and
  // set_error keeps an error that is already recorded.
  try {
    if (frame.clear_work != nullptr) frame.clear_work(work);
  } catch (const std::bad_alloc&) {
    state.set_error(kLevelError, kOutOfMemoryError);
  }
}

}  // namespace

int run_program(int (*program_main)(int argc, char** argv), int argc, char** argv) {
  try {
    return program_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n", kOutOfMemoryError);
    return 1;
  }
}

int64_t process_clock_ticks() { return static_cast<int64_t>(std::clock()); }

int32_t elapsed_milliseconds(int64_t start_ticks, int64_t end_ticks) {
  // With 1000000 clocks per second, 2500000 ticks give 2500 ms. The division truncates toward
  // zero, so a clock that went back by less than a millisecond gives 0, not -1.
  int64_t ms = (end_ticks - start_ticks) * 1000 / static_cast<int64_t>(CLOCKS_PER_SEC);
  if (ms < 0) return -1;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

bool convert_file(const LibraryFrame& frame, const char* input_path, const char* output_path, char* message) {
  ConversionState state;
  return convert_file(frame, input_path, output_path, message, state);
}

bool convert_file(const LibraryFrame& frame, const char* input_path, const char* output_path, char* message,
                  ConversionState& state) {
  Work work(frame);
  // reset() leaves the streams, stored_name, discard_metadata and input_type alone, so the
  // caller's options survive while the type must be preset anew for each call.
  state.reset();
  state.input_type = frame.preset_input_type;
  // Stays null until the output has opened, so a failure before that never deletes a file already
  // at output_path.
  const char* opened_output = nullptr;
  state.input = std::make_unique<DataStream>(input_path, StreamKind::file, 0, StreamMode::read);
  if (state.input->has_error()) {
    state.set_error(kLevelError, kFrameInputOpenError);
  } else {
    state.output = std::make_unique<DataStream>(output_path, StreamKind::file, 0, StreamMode::write);
    if (state.output->has_error()) {
      state.set_error(kLevelError, kFrameOutputOpenError);
    } else {
      opened_output = output_path;
      recognise(frame, work.get(), state);
      if (state.input_type == InputType::compressed) {
        state.original_name = output_path;
        state.compressed_name = input_path;
      } else {
        state.original_name = input_path;
        state.compressed_name = output_path;
      }
    }
  }

  const int64_t start = process_clock_ticks();
  run_steps(frame, work.get(), state);
  // Both streams are destroyed before the clock is read, which counts that time, and before
  // std::remove, because some platforms refuse to delete an open file.
  state.input.reset();
  state.output.reset();
  const int32_t ms = elapsed_milliseconds(start, process_clock_ticks());
  // A warning counts as failure here too: the output is removed and false returned.
  if (state.error_level > kLevelNone) {
    if (opened_output != nullptr) std::remove(opened_output);
    if (message != nullptr) std::snprintf(message, 256, "%s", state.message.c_str());
    return false;
  }
  if (message != nullptr) {
    // Compressed size as a percentage of the original in both directions: 500 of 2000 bytes gives
    // 25.00%. An empty original gives 0 instead of dividing by zero.
    double ratio = state.original_size < 1
                       ? 0.0
                       : static_cast<double>(state.compressed_size) * 100.0 / static_cast<double>(state.original_size);
    std::snprintf(message, 256, "%s to %s (%.2f%%) in %ims",
                  state.input_type == InputType::compressed ? "Decompressed" : "Compressed", output_path, ratio, ms);
  }
  return true;
}

bool convert_streams(const LibraryFrame& frame, ConversionState& state) {
  Work work(frame);
  state.reset();
  state.input_type = frame.preset_input_type;
  recognise(frame, work.get(), state);
  run_steps(frame, work.get(), state);
  return state.error_level == kLevelNone;
}

}  // namespace orrisk
