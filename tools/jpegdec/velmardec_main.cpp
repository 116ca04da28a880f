// Velmardec: compressed JPEG files back to the JPEG files they were made
// from, in batches, on the older form of the batch command line. The
// conversion is the JPEG library's decompressing half, step by step.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/console_text.h"
#include "core/data_stream.h"
#include "core/library_frame.h"
#include "jpeg/velmar.h"
#include "tools/frontend/batch_frontend.h"

namespace orrisk {
namespace {

// FileRun::failed_step stores just the pointer, so step names need static storage like this.
const char kStepFiletype[] = "Determining filetype";
const char kStepReset[] = "Resetting program";

struct Options {
  int verbosity = 0;
  bool pause_at_end = true;
  bool overwrite_existing = false;
  bool discard_meta = false;
  std::vector<std::string> files;
};

// One file: the library's state and per-conversion object, and what the
// tool reports.
struct FileRun {
  // The frame is held by reference and must outlive the run. The work object is made here and
  // freed in the destructor, which is why copying is deleted: two copies would free it twice.
  explicit FileRun(const LibraryFrame& frame) : library(frame), work(frame.make_work()) {}
  ~FileRun() { library.free_work(work); }
  FileRun(const FileRun&) = delete;
  FileRun& operator=(const FileRun&) = delete;

  const LibraryFrame& library;
  void* work;
  ConversionState state;
  // Set once the magic matches, and kept when a later step fails, so that the report still says
  // "Decompressing".
  bool compressed = false;
  // True only for an output file that opened. It stays false for standard output, which has
  // nothing to publish.
  bool opened_output = false;
  std::string output_name;
  PendingOutput pending;
  // Only ever rises. Anything above kLevelNone stops the remaining steps and counts the file as
  // failed.
  int level = kLevelNone;
  std::string message;
  const char* failed_step = nullptr;

  // Keeps the gravest failure: one of equal or lower level is dropped, a higher one replaces level
  // and message. failed_step stays with the first step that failed, even if a later one supplies
  // the message.
  void fail(const char* step, int new_level, const std::string& text) {
    if (new_level > level) {
      level = new_level;
      message = text.substr(0, kMessageLimit);
      if (failed_step == nullptr) failed_step = step;
    }
  }
  // Takes over a failure the library's step recorded.
  void absorb(const char* step) {
    if (state.error_level > level) fail(step, state.error_level, state.message);
  }
};

// Runs the batch. For each file run() checks the type and opens the streams, takes the library's
// steps in order, closes the streams, publishes the output and reports. Failures are recorded in
// FileRun and not thrown, so one bad file doesn't stop those after it.
class Velmardec {
 public:
  Velmardec(const Options& options, FILE* out) : options_(options), out_(out) {}

  // The format attribute counts the implicit this as argument 1, hence 2 and 3.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
  }

  // Does nothing once the file has failed, so callers can loop over all steps without checking.
  // Running out of memory becomes a failure of this file alone.
  void step(FileRun& run, const ConversionStep& step) {
    if (run.level > kLevelNone) return;
    print_step_name(out_, options_.verbosity, step.name);
    int64_t start = process_clock_ticks();
    try {
      step.run(run.state, run.work);
    } catch (const std::bad_alloc&) {
      run.fail(step.name, kLevelError, kOutOfMemoryError);
    }
    // Must come before print_step_end, which is told whether the step failed.
    run.absorb(step.name);
    print_step_end(out_, options_.verbosity, run.level > kLevelNone, start);
  }

  // The library's working memory, fresh before the steps and released after.
  static void clear(FileRun& run) {
    try {
      run.library.clear_work(run.work);
    } catch (const std::bad_alloc&) {
      // Before the steps this keeps them from running; after them it still makes the file fail,
      // because run() reads the level only after the second clear.
      run.fail(kStepReset, kLevelError, kOutOfMemoryError);
    }
  }

  // Opens the input, checks its first two bytes and, if they match, chooses and opens the output.
  // Every problem ends up in run.fail, so the caller looks at run.level afterwards.
  void determine_filetype(FileRun& run, const std::string& argument, const std::string& name) {
    print_step_name(out_, options_.verbosity, kStepFiletype);
    int64_t start = process_clock_ticks();
    // Decided from the argument, since the name already reads "STDIN" here and a real file could
    // be called that.
    const bool standard = argument == "-";
    const std::string refusal = standard ? std::string() : refusal_of_input(name);
    if (!refusal.empty()) {
      run.fail(kStepFiletype, kLevelError, refusal);
      print_step_end(out_, options_.verbosity, true, start);
      return;
    }
    run.state.input = standard ? std::make_unique<DataStream>(nullptr, StreamKind::standard, 0, StreamMode::read)
                               : std::make_unique<DataStream>(name.c_str(), StreamKind::file, 0, StreamMode::read);
    // Room for the longest message and its terminator; snprintf cuts a longer file name off.
    char text[kMessageLimit + 1];
    if (run.state.input->has_error()) {
      std::snprintf(text, sizeof text, "could not read file / file not found: %s", name.c_str());
      run.fail(kStepFiletype, kLevelError, argument == "-" ? std::string(text) : unreadable_file_reason(text, name));
    } else {
      uint8_t magic[2];
      // These two bytes are consumed and not put back, so the library's steps start behind the
      // magic. This works for standard input too, which can't be rewound.
      int32_t got = run.state.input->read(magic, 1, 2);
      if (got < 2) {
        run.fail(kStepFiletype, kLevelError, "file doesn't contain enough data");
      } else if (magic[0] != kVelmarMagic[0] || magic[1] != kVelmarMagic[1]) {
        std::snprintf(text, sizeof text, "filetype of file \"%s\" is unknown", name.c_str());
        run.fail(kStepFiletype, kLevelError, text);
      } else {
        run.compressed = true;
        if (standard) {
          run.output_name = "STDOUT";
          run.state.output = std::make_unique<DataStream>(nullptr, StreamKind::standard, 0, StreamMode::write);
        } else {
          run.output_name = replace_extension(name, "jpg");
          // Never write over the input, whatever -o says.
          if (!options_.overwrite_existing || run.output_name == name)
            run.output_name = make_unique_name(run.output_name);
          // Data goes to the pending path, not to output_name, so an existing file stays as it is
          // until the conversion has succeeded.
          if (run.pending.open(run.output_name)) {
            run.state.output =
                std::make_unique<DataStream>(run.pending.path().c_str(), StreamKind::file, 0, StreamMode::write);
            run.opened_output = !run.state.output->has_error();
          }
        }
        // A null output means the pending file could not be opened; the error flag covers a stream
        // that failed, standard output included.
        if (run.state.output == nullptr || run.state.output->has_error()) {
          std::snprintf(text, sizeof text, "could not write file / file write-protected: %s", run.output_name.c_str());
          run.fail(kStepFiletype, kLevelError, text);
        }
      }
    }
    print_step_end(out_, options_.verbosity, run.level > kLevelNone, start);
  }

  // Returns 1 if at least one file failed and 0 otherwise, also for an empty list.
  int run() {
    const int n = static_cast<int>(options_.files.size());
    int64_t batch_start = process_clock_ticks();
    int errors = 0;
    // One file's sizes fit in 32 bits, but the sum over a batch may not.
    int64_t total_jpeg = 0, total_compressed = 0;
    bool any_success = false;
    std::vector<NamedFailure> failed;

    for (int i = 1; i <= n; ++i) {
      // i starts at 1 because it is also the number shown to the user, so the index is one less.
      const std::string& argument = options_.files[static_cast<size_t>(i - 1)];
      const std::string name = argument == "-" ? "STDIN" : argument;
      // A new object for each file, so no error, stream or working memory carries over to the
      // next.
      FileRun file(velmar_decompress_frame());
      // Has to be set before the library's steps run, as they get their settings through the
      // state.
      file.state.discard_metadata = options_.discard_meta;
      print_file_announcement(out_, options_.verbosity, i, n, name);

      int64_t start = process_clock_ticks();
      determine_filetype(file, argument, name);
      // Printed only now because the wording depends on the type check. At verbosity 2 the step
      // lines take its place.
      if (options_.verbosity == 0 || options_.verbosity == 1) {
        print("%s -> ", file.compressed ? "Decompressing" : "unknown filetype");
      }
      if (file.level == kLevelNone) clear(file);
      for (int s = 0; s < file.library.decompress_step_count; ++s) step(file, file.library.decompress_steps[s]);
      const int32_t jpeg_size = file.state.original_size;
      // Taken before cleaning up, so the reported time covers the type check and the steps but not
      // the publishing.
      int32_t ms = elapsed_milliseconds(start, process_clock_ticks());

      // Resetting program: the state goes, both streams close, and a failed
      // file leaves nothing behind.
      print_step_name(out_, options_.verbosity, kStepReset);
      clear(file);
      file.state.input.reset();
      // The output has to be closed before publish, so that the pending file is complete when it
      // gets its final name.
      file.state.output.reset();
      bool file_failed = file.level > kLevelNone;
      if (!file_failed && file.opened_output && !file.pending.publish(&file.output_name, options_.overwrite_existing)) {
        char text[kMessageLimit + 1];
        std::snprintf(text, sizeof text, "could not write file / file write-protected: %s", file.output_name.c_str());
        // Publishing can fail after every step succeeded. file_failed was worked out before that,
        // so it is set again by hand.
        file.fail(kStepReset, kLevelError, text);
        file_failed = true;
      }
      // Reached by failed and successful files alike, so it must stay after publish.
      file.pending.discard();
      if (options_.verbosity == 2) print("%6ims", 0);

      report(file, i, n, file_failed, ms, jpeg_size);
      if (file_failed) {
        ++errors;
        failed.push_back({name, file.message});
      } else {
        any_success = true;
        // Only successful files add to the sums; a failed one would distort the overall ratio with
        // a partial size.
        total_jpeg += jpeg_size;
        total_compressed += file.state.compressed_size;
      }
    }

    BatchTotals totals;
    totals.files = n;
    totals.errors = errors;
    totals.any_success = any_success;
    totals.original = total_jpeg;
    totals.compressed = total_compressed;
    totals.milliseconds = elapsed_milliseconds(batch_start, process_clock_ticks());
    // This tool keeps no list of warned files, and its totals have their own
    // dash line and speed unit.
    print_batch_summary(out_, options_.verbosity, totals, failed, nullptr, " --------------------------------- \n",
                        "byte");
    if (options_.pause_at_end) pause_at_end(out_);
    std::fflush(out_);
    return errors > 0 ? 1 : 0;
  }

  // Gathers what the shared reporting code needs. The size and time are passed in because run()
  // took them before the cleanup, while level, step and message are read now to include a late
  // publishing failure.
  void report(const FileRun& file, int i, int n, bool failed, int32_t ms, int32_t jpeg_size) {
    FileResult result;
    result.index = i;
    result.count = n;
    result.failed = failed;
    result.level = file.level;
    result.failed_step = file.failed_step;
    result.message = file.message;
    result.direction = file.compressed ? "Decompressing" : "unknown filetype";
    result.milliseconds = ms;
    result.original_size = jpeg_size;
    result.compressed_size = file.state.compressed_size;
    print_file_result(out_, options_.verbosity, result);
  }

 private:
  // Held by reference, so the options must outlive the tool; velmardec_main keeps both on its
  // stack, options first.
  const Options& options_;
  FILE* out_;
};

// The parts 2, 5 and "h" print as v2.5h. The same values go to settle_command_line, so a new
// version has to be changed in both places.
void print_banner(FILE* out) {
  std::fprintf(out, "\n--> %s v%i.%i%s (%s) by %s <--\n", "Velmardec", 2, 5, "h", kBuildDate, kBuildAuthor);
  std::fprintf(out, "%s\n\n", kRightsNotice);
}

// The test compares everything from "Usage:" to the end byte for byte, so a changed line here
// needs the same change there.
void print_usage(FILE* out) {
  std::fprintf(out, "%s\n%s\n", kWebsiteLine, kContactLine);
  std::fprintf(out, "Usage: %s [switches] [filename(s)]\n\n", "velmardec");
  std::fprintf(out, " [-v?]    set level of verbosity (max: 2) (def: 0)\n");
  std::fprintf(out, " [-np]    no pause after processing files\n");
  std::fprintf(out, " [-o]     overwrite existing files\n");
  std::fprintf(out, " [-d]     discard meta-info\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Examples: \"%s -v1 -o baboon.%s\"\n", "velmardec", "vlx");
  std::fprintf(out, "          \"%s -p *.%s\"\n", "velmardec", "jpg");
}

int velmardec_main(int argc, char** argv) {
  // The list names the switch this tool has beyond the shared ones; line.has("-d") reads it back
  // below.
  const BatchCommandLine line = parse_batch_command_line(argc, argv, {"-d"});
  // A status of 0 or more means the command line is already dealt with and is the exit code; a
  // negative one means there are files to process.
  const int status = settle_command_line(line, "Velmardec", 2, 5, "h", print_banner, print_usage);
  if (status >= 0) return status;
  FILE* out = line.messages();
  Options options;
  options.verbosity = line.verbosity;
  options.pause_at_end = line.pause_at_end;
  options.overwrite_existing = line.overwrite_existing;
  options.discard_meta = line.has("-d");
  options.files = line.files;
  Velmardec tool(options, out);
  return tool.run();
}

}  // namespace
}  // namespace orrisk

int main(int argc, char** argv) { return orrisk::velmardec_main(argc, argv); }
