// The conversion flow shared by the compressor libraries.
#include "core/library_frame.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace orrisk {

// Converts one file into another and reports the outcome as text. convert_file opens the streams,
// lets the library recognise the input and hands the state to run_conversion, which runs the steps
// of one direction, releases the streams and writes the message. The state's error_level carries a
// failure through: once it is raised the remaining steps are skipped, but the clean-up still runs.
int64_t process_clock_ticks() { return static_cast<int64_t>(std::clock()); }

// Multiplying before dividing keeps fractions of a second: at 1000000 ticks a second, 2500 ticks
// give 2 ms.
int32_t elapsed_milliseconds(int64_t start_ticks, int64_t end_ticks) {
  int64_t ms = (end_ticks - start_ticks) * 1000 / static_cast<int64_t>(CLOCKS_PER_SEC);
  if (ms < 0) return -1;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

bool convert_file(const LibraryFrame& frame, void* work, const char* input_path, const char* output_path,
                  char* message) {
  ConversionState state;
  state.reset();
  state.input_type = frame.preset_input_type;
  const char* opened_output = nullptr;
  state.input = std::make_unique<DataStream>(input_path, StreamKind::file, 0, StreamMode::read);
  if (state.input->has_error()) {
    state.set_error(kLevelError, "error opening input stream");
  } else {
    state.output = std::make_unique<DataStream>(output_path, StreamKind::file, 0, StreamMode::write);
    if (state.output->has_error()) {
      state.set_error(kLevelError, "error opening output stream");
    } else {
      // Set only once the output has opened, so a failed opening never makes run_conversion remove
      // a file at that path.
      opened_output = output_path;
      frame.recognise(state, work);
      if (state.input_type == InputType::compressed) {
        state.original_name = output_path;
        state.compressed_name = input_path;
      } else {
        state.original_name = input_path;
        state.compressed_name = output_path;
      }
    }
  }
  return run_conversion(frame, work, state, output_path, opened_output, message);
}

bool run_conversion(const LibraryFrame& frame, void* work, ConversionState& state, const char* output_path,
                    const char* remove_path, char* message) {
  // Under convert_file, recognise has already run, so clear_work must leave alone whatever the
  // steps need from it.
  if (frame.clear_work != nullptr) frame.clear_work(work);
  int64_t start = process_clock_ticks();
  if (state.error_level == kLevelNone) {
    const bool compress = state.input_type == InputType::original;
    const ConversionStep* steps = compress ? frame.compress_steps : frame.decompress_steps;
    int count = compress ? frame.compress_step_count : frame.decompress_step_count;
    if (state.input_type == InputType::unknown) count = 0;
    // The level alone ends the loop, for a warning as well as an error; the steps' return values
    // are not read.
    for (int i = 0; i < count && state.error_level == kLevelNone; ++i) steps[i].run(state, work);
  }
  if (frame.clear_work != nullptr) frame.clear_work(work);
  // The streams are destroyed before std::remove deletes the output file.
  state.input.reset();
  state.output.reset();
  int32_t ms = elapsed_milliseconds(start, process_clock_ticks());
  if (state.error_level > kLevelNone) {
    if (remove_path != nullptr) std::remove(remove_path);
    if (message != nullptr) std::snprintf(message, 256, "%s", state.message.c_str());
    return false;
  }
  if (message != nullptr) {
    // An empty original would divide by zero and reports 0; 250 bytes from 1000 give 25.00%.
    double ratio = state.original_size < 1
                       ? 0.0
                       : static_cast<double>(state.compressed_size) * 100.0 / static_cast<double>(state.original_size);
    std::snprintf(message, 256, "%s to %s (%.2f%%) in %ims",
                  state.input_type == InputType::compressed ? "Decompressed" : "Compressed", output_path, ratio, ms);
  }
  return true;
}

}  // namespace orrisk
