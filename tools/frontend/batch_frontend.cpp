// The batch command line of the stand-alone tools.
#include "tools/frontend/batch_frontend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/console_text.h"

namespace orrisk {

namespace {

// Converts a batch of files, each compressed or decompressed according to its own header, and
// reports the outcome. run_batch_frontend parses the arguments, lets settle_command_line answer or
// refuse them, then hands the file list to Frontend::run. For each file, determine_filetype picks
// the direction and opens the streams, the tool's steps run over one ConversionState, and verify
// may decompress the result again. Named output goes into a PendingOutput work file, which takes
// its final name only after the streams are released and the file's level is still below the error
// threshold. The print functions take the verbosity as an argument, so one value decides what all
// of them show.
constexpr int32_t kCompareBlock = 1024;

const char kStepFiletype[] = "Determining filetype";
const char kStepResetting[] = "Resetting program";
const char kStepSwapping[] = "Swapping input/output streams";
const char kStepVerifying[] = "Verifying output stream";
const char kStepUnknown[] = "unknown action";

struct Options {
  bool force_compress = false;
  bool verify_output = false;
  int verbosity = 0;
  bool pause_at_end = true;
  bool overwrite_existing = false;
  bool proceed_on_warnings = false;
  // A file fails once its level reaches this value. By default a warning is enough; -p raises the
  // threshold to kLevelError, so warnings are reported but the output is kept.
  int error_threshold = kLevelWarning;
  std::vector<std::string> files;
};

// Uses lstat, so the link itself counts: a symbolic link whose target is gone still makes the name
// taken.
bool name_taken(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Compares device and inode, which finds the same file behind hard links, symbolic links or
// different spellings of a path. False when either path cannot be examined, as with an output that
// does not exist yet.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Everything one file of the batch needs; made fresh per file.
struct FileRun {
  ConversionState state;
  // Highest level seen so far for this file. It never goes down, even though run() clears
  // state.error_level between steps.
  int level = kLevelNone;
  std::string message = "no errormessage specified";
  // Holds the pointer, not a copy, so the step name must live until the file has been reported.
  const char* failed_step = nullptr;
  bool compress = true;
  // Set only for a named output that opened without error. Standard output leaves it false, which
  // keeps run() from publishing anything for it.
  bool opened_output = false;
  // The name the output is meant to get, not the one being written to; publish() may still change
  // it when that name is taken in the meantime.
  std::string output_name;
  PendingOutput pending;
  // Holds the original input during verification, when state.input has become the output just
  // written.
  std::unique_ptr<DataStream> reference;
  std::unique_ptr<DataStream> comparison;

  // Takes over a raised level from the conversion state.
  void absorb(const char* step) {
    // Only a strictly higher level is taken over. After a first accepted warning, a second warning
    // leaves the first message in place, while an error replaces it.
    if (state.error_level > level) {
      if (failed_step == nullptr) failed_step = step;
      level = state.error_level;
      message = state.message;
    }
  }
  // Raises the level through the state and absorbs it at once, so the following threshold checks
  // on the run already see it.
  void fail(const char* step, int new_level, const std::string& text) {
    state.set_error(new_level, text.c_str());
    absorb(step);
  }
};

class Frontend {
 public:
  // Keeps references to the tool and the options, so both must outlive the Frontend.
  Frontend(const ToolDefinition& tool, const Options& options, FILE* out) : tool_(tool), options_(options), out_(out) {}

  // The attribute counts the implicit object as argument 1, so the format is argument 2 and the
  // values start at 3.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
  }

  void announce_step(const char* name) { print_step_name(out_, options_.verbosity, name); }
  void finish_step(const FileRun& run, int64_t start) {
    // Judges by the level of the whole file so far, so it has to be called after any failure of
    // the step was recorded.
    print_step_end(out_, options_.verbosity, run.level >= options_.error_threshold, start);
  }

  // Runs one named step of the tool on the run's state.
  void run_step(FileRun& run, const ConversionStep& step, void* work) {
    announce_step(step.name);
    int64_t start = process_clock_ticks();
    run_guarded(step.run, run.state, work);
    // Must come before finish_step, which prints "ERROR" or the time according to run.level.
    run.absorb(step.name);
    finish_step(run, start);
  }

  // Settles direction, output name and both streams before any conversion step. Every failure is
  // recorded on the run and ends the method early, always after finish_step, so that the announced
  // step gets its closing column.
  void determine_filetype(FileRun& run, const std::string& name, bool standard) {
    announce_step(kStepFiletype);
    int64_t start = process_clock_ticks();
    ConversionState& state = run.state;
    // Checked before the stream is made, because merely opening a FIFO can block.
    const std::string refusal = standard ? std::string() : refusal_of_input(name);
    if (!refusal.empty()) {
      run.fail(kStepFiletype, kLevelError, refusal);
      finish_step(run, start);
      return;
    }
    if (standard) {
      state.input = std::make_unique<DataStream>(nullptr, StreamKind::standard, 0, StreamMode::read);
    } else {
      state.input = std::make_unique<DataStream>(name.c_str(), StreamKind::file, 0, StreamMode::read);
    }
    if (state.input->has_error()) {
      run.fail(kStepFiletype, kLevelError,
               standard ? std::string("could not read file / file not found")
                        : unreadable_file_reason("could not read file / file not found", name));
      finish_step(run, start);
      return;
    }
    CompressedHeader header;
    // With -f the header is not even looked at, so a file that is already compressed gets
    // compressed again.
    if (!options_.force_compress && tool_.recognise(*state.input, &header)) {
      run.compress = false;
      state.input_type = InputType::compressed;
      // The format is right but the version differs: the file is refused, and the message names
      // the version taken from its header.
      if (header.version != tool_.format_version) {
        char text[128];
        std::snprintf(text, sizeof text, "incompatible file, use %s v%i.%i", tool_.word, version_major(header.version),
                      version_minor(header.version));
        run.fail(kStepFiletype, kLevelError, text);
        finish_step(run, start);
        return;
      }
      run.output_name = tool_.decompressed_name(name, header);
    } else {
      run.compress = true;
      state.input_type = InputType::original;
      int64_t size = input_size(*state.input, name, standard);
      // 0x80000000 is 2147483648, so a file of 2147483647 bytes is still accepted.
      if (tool_.refuse_2gb && size >= 0x80000000LL) {
        run.fail(kStepFiletype, kLevelError, "cannot handle files >= 2GB");
        finish_step(run, start);
        return;
      }
      // For tools that take larger files, the 32-bit field is capped instead of wrapping:
      // 3000000000 bytes are recorded as 2147483647.
      state.original_size = static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size);
      run.output_name = replace_extension(name, tool_.extension);
    }
    if (standard) {
      run.output_name = "STDOUT";
      state.output = std::make_unique<DataStream>(nullptr, StreamKind::standard, 0, StreamMode::write);
    } else {
      // An output that would land on the input is always renamed: the input
      // must never be overwritten.
      if (!options_.overwrite_existing || same_file(run.output_name, name) || run.output_name == name) {
        run.output_name = make_unique_name(run.output_name);
      }
      // If no work file can be made, state.output stays unset and the check below reports it
      // together with a stream that failed to open.
      if (run.pending.open(run.output_name)) {
        state.output = std::make_unique<DataStream>(run.pending.path().c_str(), StreamKind::file, 0, StreamMode::write);
        run.opened_output = !state.output->has_error();
      }
    }
    if (state.output == nullptr || state.output->has_error()) {
      run.fail(kStepFiletype, kLevelError, "could not write file / file write-protected");
      finish_step(run, start);
      return;
    }
    // The steps have to read from the first byte, so an input that does not get back to position 0
    // is treated as unreadable.
    state.input->rewind();
    if (state.input->position() != 0) run.fail(kStepFiletype, kLevelError, "could not read file / file not found");
    finish_step(run, start);
  }

  // Prefers stat for named files, whose size is then held in 64 bits for the 2GB check. Standard
  // input, or a file that stat cannot examine, is measured through the stream.
  static int64_t input_size(DataStream& input, const std::string& name, bool standard) {
    if (!standard) {
      struct stat info;
      if (stat(name.c_str(), &info) == 0) return static_cast<int64_t>(info.st_size);
    }
    return input.size();
  }

  // Decompresses the fresh output into memory and compares it with the original input. The state
  // is reused for this, so callers must copy the sizes they need before the call.
  void verify(FileRun& run) {
    ConversionState& state = run.state;
    announce_step(kStepResetting);
    int64_t start = process_clock_ticks();
    state.reset();
    state.input_type = InputType::compressed;
    finish_step(run, start);

    announce_step(kStepSwapping);
    start = process_clock_ticks();
    state.input->rewind();
    // The streams change roles here: the original input is parked in reference, the written output
    // becomes the input, and a memory stream takes the decompressed bytes. The original must be
    // moved out first, or assigning state.input would destroy it.
    run.reference = std::move(state.input);
    if (state.output->kind() == StreamKind::standard) state.output->emit_standard_output();
    state.output->switch_mode();
    state.input = std::move(state.output);
    state.output = std::make_unique<DataStream>(nullptr, StreamKind::memory, 0, StreamMode::write);
    if (state.output->has_error()) run.fail(kStepSwapping, kLevelError, "error opening comparison stream");
    finish_step(run, start);
    if (run.level >= options_.error_threshold) return;

    void* work = tool_.make_work != nullptr ? tool_.make_work() : nullptr;
    // Stops at any raised level, not at the error threshold: even with -p, a warning while
    // decompressing the tool's own output ends the loop.
    for (int i = 0; i < tool_.decompress_step_count && state.error_level == kLevelNone; ++i) {
      ConversionStep step = tool_.decompress_steps[i];
      // Failures here belong to the verification.
      announce_step(step.name);
      int64_t step_start = process_clock_ticks();
      run_guarded(step.run, state, work);
      // A warning is raised to an error here, so it reaches the threshold with or without -p.
      if (state.error_level > kLevelNone) run.fail(step.name, kLevelError, state.message);
      finish_step(run, step_start);
    }
    if (tool_.free_work != nullptr) tool_.free_work(work);
    if (run.level >= options_.error_threshold) return;

    announce_step(kStepVerifying);
    start = process_clock_ticks();
    compare(run);
    finish_step(run, start);
  }

  // Reads both streams in blocks and reports the first difference by its offset in the original.
  void compare(FileRun& run) {
    DataStream& comparison = *run.state.output;
    comparison.switch_mode();
    if (comparison.has_error()) return run.fail(kStepVerifying, kLevelError, "error in comparison stream");
    if (run.state.input->has_error()) return run.fail(kStepVerifying, kLevelError, "error in output stream");
    DataStream& reference = *run.reference;
    if (reference.has_error()) return run.fail(kStepVerifying, kLevelError, "error in input stream");
    int32_t total = reference.size();
    // Done before the empty case below, so an empty original with a non-empty result is still
    // reported when the tool compares lengths.
    if (tool_.verify_compares_lengths && comparison.size() != total) {
      return run.fail(kStepVerifying, kLevelError, "file sizes do not match");
    }
    if (total <= 0) return;
    std::unique_ptr<uint8_t[]> a(new (std::nothrow) uint8_t[kCompareBlock]);
    std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[kCompareBlock]);
    if (!a || !b) return run.fail(kStepVerifying, kLevelError, kOutOfMemoryError);
    reference.rewind();
    comparison.rewind();
    for (int32_t done = 0; done < total;) {
      // The last block is shortened to what is left: 2500 bytes are compared as 1024, 1024 and
      // 452.
      int32_t want = total - done < kCompareBlock ? total - done : kCompareBlock;
      int32_t got_a = reference.read(a.get(), 1, want);
      int32_t got_b = comparison.read(b.get(), 1, want);
      for (int32_t i = 0; i < want; ++i) {
        // The checks on the read counts come first, so bytes that were not delivered are never
        // compared; a short read counts as a difference at the first missing byte. Index 10 of the
        // second block is reported as 1024 + 10 = 0x40A.
        if (i >= got_a || i >= got_b || a[i] != b[i]) {
          char text[64];
          std::snprintf(text, sizeof text, "difference found at 0x%X", static_cast<unsigned>(done + i));
          return run.fail(kStepVerifying, kLevelError, text);
        }
      }
      done += want;
    }
  }

  // Works through the files one by one; a failed file is counted and the batch goes on. The exit
  // status is 1 as soon as one file failed, else 0.
  int run() {
    const int n = static_cast<int>(options_.files.size());
    int64_t batch_start = process_clock_ticks();
    int errors = 0, warnings = 0;
    int64_t total_original = 0, total_compressed = 0;
    bool any_success = false;
    std::vector<NamedFailure> failed, warned;

    for (int i = 1; i <= n; ++i) {
      const std::string& argument = options_.files[static_cast<size_t>(i - 1)];
      const bool standard = argument == "-";
      const std::string name = standard ? "STDIN" : argument;
      FileRun file;
      file.state.reset();

      print_file_announcement(out_, options_.verbosity, i, n, name);

      int64_t start = process_clock_ticks();
      determine_filetype(file, name, standard);
      // Completes the "Processing file" line, which was left open without a line break. It is
      // printed even when the file type step failed.
      if (options_.verbosity == 0 || options_.verbosity == 1) {
        print("%s -> ", file.compress ? "Compressing" : "Decompressing");
      }
      if (file.level < options_.error_threshold) {
        file.state.stored_name = standard ? std::string("STDIN") : base_name(name);
        // Made only for files that passed the file type step, and released after the loop whether
        // or not a step stopped it.
        void* work = tool_.make_work != nullptr ? tool_.make_work() : nullptr;
        const ConversionStep* steps = file.compress ? tool_.compress_steps : tool_.decompress_steps;
        int count = file.compress ? tool_.compress_step_count : tool_.decompress_step_count;
        for (int s = 0; s < count && file.level < options_.error_threshold; ++s) {
          // A warning accepted with -p must not stop the following steps.
          if (file.state.error_level > kLevelNone) file.state.error_level = kLevelNone;
          run_step(file, steps[s], work);
        }
        if (tool_.free_work != nullptr) tool_.free_work(work);
      }
      // Time and sizes are taken before verify, which resets the state and runs the decompression
      // steps on it. The reported time therefore leaves verification out.
      int32_t ms = elapsed_milliseconds(start, process_clock_ticks());
      int32_t original_size = file.state.original_size;
      int32_t compressed_size = file.state.compressed_size;
      if (options_.verify_output && file.compress && file.level < options_.error_threshold) verify(file);

      // All streams are released before publish, so the output is no longer being written when it
      // takes its final name. After verify, the work file is held by state.input and the original
      // by reference, which is why all three are reset.
      file.state.input.reset();
      file.state.output.reset();
      file.reference.reset();
      bool file_failed = file.level >= options_.error_threshold;
      // Only now can the user's file change. A failure here still turns the file into an error,
      // and for that reason the counting comes afterwards.
      if (!file_failed && file.opened_output && !file.pending.publish(&file.output_name, options_.overwrite_existing)) {
        file.fail(kStepFiletype, kLevelError, "could not write file / file write-protected");
        file_failed = true;
      }
      // Removes the work file of a failed conversion; after a successful publish there is nothing
      // left to remove.
      file.pending.discard();

      report(file, i, n, file_failed, ms, original_size, compressed_size);
      if (file_failed) {
        ++errors;
        failed.push_back({name, file.message.substr(0, kMessageLimit)});
      } else {
        // Below the threshold but above kLevelNone means a warning accepted with -p; such a file
        // counts as a warning and as a success.
        if (file.level > kLevelNone) {
          ++warnings;
          warned.push_back({name, file.message.substr(0, kMessageLimit)});
        }
        any_success = true;
        // Failed files add nothing to the totals, so the average ratio covers converted files
        // only.
        total_original += original_size;
        total_compressed += compressed_size;
      }
    }

    BatchTotals totals;
    totals.files = n;
    totals.errors = errors;
    totals.warnings = warnings;
    totals.any_success = any_success;
    totals.original = total_original;
    totals.compressed = total_compressed;
    totals.milliseconds = elapsed_milliseconds(batch_start, process_clock_ticks());
    print_batch_summary(out_, options_.verbosity, totals, failed, &warned, " -------------------------------- \n",
                        "kbps");
    if (options_.pause_at_end) pause_at_end(out_);
    std::fflush(out_);
    return errors > 0 ? 1 : 0;
  }

  void report(const FileRun& file, int i, int n, bool failed, int32_t ms, int32_t original_size,
              int32_t compressed_size) {
    FileResult result;
    result.index = i;
    result.count = n;
    result.failed = failed;
    result.level = file.level;
    result.failed_step = file.failed_step;
    result.message = file.message;
    result.direction = file.compress ? "Compressing" : "Decompressing";
    result.warnings_accepted = options_.proceed_on_warnings;
    result.milliseconds = ms;
    result.original_size = original_size;
    result.compressed_size = compressed_size;
    print_file_result(out_, options_.verbosity, result);
  }

 private:
  // References, not copies: run_batch_frontend keeps both objects alive for the whole run.
  const ToolDefinition& tool_;
  const Options& options_;
  FILE* out_;
};

void print_banner(FILE* out, const ToolDefinition& tool) {
  std::fprintf(out, "\n--> %s v%i.%i%s (%s) by %s <--\n", tool.word, tool.major, tool.minor, tool.suffix, kBuildDate,
               kBuildAuthor);
  std::fprintf(out, "%s\n\n", kRightsNotice);
}

void print_usage(FILE* out, const ToolDefinition& tool) {
  std::fprintf(out, "\n%s\n", kContactLine);
  std::fprintf(out, "Usage: %s [switches] [filename(s)]", tool.word);
  std::fprintf(out, "\n\n");
  std::fprintf(out, " [-f]     force encoding for compressed files\n");
  std::fprintf(out, " [-ver]   verify files after processing\n");
  std::fprintf(out, " [-v?]    set level of verbosity (max: 2) (def: 0)\n");
  std::fprintf(out, " [-np]    no pause after processing files\n");
  std::fprintf(out, " [-o]     overwrite existing files\n");
  std::fprintf(out, " [-p]     proceed on warnings\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "Examples: \"%s -v1 -o image??.%s\"\n", tool.word, tool.extension);
  std::fprintf(out, "          \"%s -p *.txt\"\n", tool.word);
}

// "name (message)" of a file's summary line; a message may quote a name.
void print_named_message(FILE* out, const std::string& name, const std::string& message) {
  std::fprintf(out, "%s (%s)\n", printable_name(name).c_str(), printable_name(message).c_str());
}

}  // namespace

void print_file_announcement(FILE* out, int verbosity, int index, int count, const std::string& name) {
  if (verbosity == kVerbosityQuiet) return;
  if (verbosity == -1) {
    // Redrawn in place: only a terminal shows that as one line.
    if (!is_terminal(out)) return;
    // The bar shows finished files, hence index - 1: it starts empty at the first file.
    std::fprintf(out, "Processing file %2i of %2i %s\r", index, count, progress_bar(index - 1, count).c_str());
  } else {
    std::fprintf(out, "\nProcessing file %i of %i \"%s\" -> ", index, count, printable_name(name).c_str());
    if (verbosity == 2) std::fprintf(out, "\n----------------------------------------");
  }
  // The text ends without a line break, so it could otherwise stay in the buffer during a long
  // conversion.
  std::fflush(out);
}

void print_step_name(FILE* out, int verbosity, const char* name) {
  // The name is padded to 31 columns, so that the times or "ERROR" printed by print_step_end line
  // up below each other.
  if (verbosity == 2) std::fprintf(out, "\n%-31s ", name);
}

void print_step_end(FILE* out, int verbosity, bool failed, int64_t start_ticks) {
  if (verbosity != 2) return;
  if (failed) {
    std::fprintf(out, "%8s", "ERROR");
  } else {
    // Six digits plus "ms" fill the same eight columns as "ERROR" above.
    std::fprintf(out, "%6ims", elapsed_milliseconds(start_ticks, process_clock_ticks()));
  }
}

void print_file_result(FILE* out, int verbosity, const FileResult& r) {
  // Compressed size as a percentage of the original, in either direction: 250 of 1000 bytes gives
  // 25.00. An empty original gives 0 instead of a division by zero.
  double ratio = r.original_size > 0 ? static_cast<double>(r.compressed_size) * 100.0 / r.original_size : 0.0;
  switch (verbosity) {
    case kVerbosityQuiet:
      break;
    case -1:
      // Each announcement redraws the bar, so only the last file has a result to show here: the
      // full bar. On a terminal it ends in a carriage return, elsewhere in a line break.
      if (r.index == r.count) {
        std::fprintf(out, "Processed %2i of %2i files %s%c", r.count, r.count, progress_bar(r.count, r.count).c_str(),
                     is_terminal(out) ? '\r' : '\n');
      }
      break;
    case 0:
      if (r.failed) {
        std::fprintf(out, "ERROR");
      } else {
        std::fprintf(out, "%.2f%%", ratio);
      }
      // The result stands on the "Processing file" line; the break is needed only when a message
      // follows.
      if (r.level > kLevelNone) std::fprintf(out, "\n");
      break;
    case 1:
      std::fprintf(out, "%s\n", r.failed ? "ERROR" : "DONE");
      break;
    default:
      std::fprintf(out, "\n----------------------------------------");
      std::fprintf(out, r.failed ? "\n-> %s ERROR\n" : "\n-> %s OK\n", r.direction);
      break;
  }
  if (verbosity >= 0 && r.level > kLevelNone) {
    const char* kind =
        r.level >= kLevelError ? "fatal error" : (r.warnings_accepted ? "warning (ignored)" : "warning (skipped file)");
    const char* step = r.failed_step == nullptr
                           ? kStepUnknown
                           : (*r.failed_step == '\0' ? "Function description missing!" : r.failed_step);
    std::fprintf(out, " %s -> %s:\n", step, kind);
    std::fprintf(out, " %s\n", printable_name(r.message).c_str());
  }
  if ((verbosity == 1 || verbosity == 2) && !r.failed) {
    // A negative time means that none could be measured.
    if (r.milliseconds < 0) {
      std::fprintf(out, " time taken  : %7s msec\n", "N/A");
      std::fprintf(out, " byte per ms : %7s byte\n", "N/A");
    } else {
      // Below one millisecond the size itself is shown, which avoids dividing by zero: 5000 bytes
      // give 5000 at 0 ms and 1666 at 3 ms.
      std::fprintf(out, " time taken  : %7i msec\n", r.milliseconds);
      std::fprintf(out, " byte per ms : %7i byte\n",
                   r.milliseconds < 1 ? r.original_size : r.original_size / r.milliseconds);
    }
    std::fprintf(out, " comp. ratio : %7.2f %%\n", ratio);
    if (verbosity == 2) std::fprintf(out, "\n");
  }
}

void print_batch_summary(FILE* out, int verbosity, const BatchTotals& t, const std::vector<NamedFailure>& failed,
                         const std::vector<NamedFailure>* warned, const char* dash_line, const char* speed_unit) {
  const bool quiet = verbosity == kVerbosityQuiet;
  // Alone in a quiet run, the lists need no blank lines above them.
  const char* gap = quiet ? "" : "\n\n";
  // At -1 and in quiet runs print_file_result shows no messages, so these lists are the only place
  // where they appear. At 0 and 1 the lists are left out, as each message was printed with its
  // file.
  if (verbosity == -1 || verbosity == 2 || quiet) {
    if (t.errors > 0) {
      std::fprintf(out, "%sfiles with errors:\n", gap);
      std::fprintf(out, "------------------\n");
      for (const auto& f : failed) print_named_message(out, f.name, f.message);
    }
    // A null list leaves this section out, whatever the number of warnings.
    if (warned != nullptr && t.warnings > 0) {
      std::fprintf(out, "%sfiles with warnings:\n", t.errors > 0 ? "\n\n" : gap);
      std::fprintf(out, "------------------\n");
      for (const auto& f : *warned) print_named_message(out, f.name, f.message);
    }
  }
  if (quiet) return;
  std::fprintf(out, "\n\n-> %i file(s) processed, %i error(s), %i warning(s)\n", t.files, t.errors, t.warnings);
  // Time, speed and ratio need at least one converted file to mean anything.
  if (!t.any_success || verbosity == 0) return;
  std::fprintf(out, "%s", dash_line);
  if (t.milliseconds < 0) {
    std::fprintf(out, " total time        : %8s sec\n", "N/A");
    std::fprintf(out, " avrg. kbyte per s : %8s %s\n", "N/A", speed_unit);
  } else {
    double seconds = t.milliseconds / 1000.0;
    std::fprintf(out, " total time        : %8.2f sec\n", seconds);
    // Whole kilobytes of the converted files over the time of the whole batch: 5242880 bytes are
    // 5120, and in 2.5 seconds that gives 2048. With a time of zero the kilobytes are shown
    // undivided.
    int64_t kbytes = t.original / 1024;
    std::fprintf(out, " avrg. kbyte per s : %8i %s\n",
                 static_cast<int>(seconds > 0 ? static_cast<int64_t>(kbytes / seconds) : kbytes), speed_unit);
  }
  std::fprintf(out, " avrg. comp. ratio : %8.2f %%\n",
               t.original > 0 ? static_cast<double>(t.compressed) * 100.0 / static_cast<double>(t.original) : 0.0);
  std::fprintf(out, "%s", dash_line);
}

void pause_at_end(FILE* out) {
  if (out != stdout || !is_terminal(stdin) || !is_terminal(out)) return;
  std::fprintf(out, "\n\n< press ENTER >\n");
  // The prompt must be visible before getchar starts to wait.
  std::fflush(out);
  std::getchar();
}

bool PendingOutput::open(const std::string& name) {
  // An object holds at most one work file, so an earlier one is removed first.
  discard();
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Hidden, and short enough for any name the output can have.
  constexpr size_t kKeep = 200;
  // The directory part is kept, which puts the work file in the output's own directory; rename and
  // link cannot cross filesystems.
  const size_t slash = name.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  // At most 200 bytes of the name are kept. With two dots, 12 random characters and ".tmp" that
  // makes 218, below the usual limit of 255.
  size_t keep = name.size() - start < kKeep ? name.size() - start : kKeep;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it falls
  // between characters. If a two-byte character occupies bytes 199 and 200, only 199 bytes are
  // kept. A name that was not shortened is left alone.
  while (keep > 0 && start + keep < name.size() && (static_cast<unsigned char>(name[start + keep]) & 0xC0) == 0x80) {
    --keep;
  }
  const std::string stem = name.substr(0, start) + "." + name.substr(start, keep) + ".";
  std::random_device random;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string candidate = stem;
    // The subtraction leaves out the terminating zero of the array, which must not end up in a
    // name.
    for (int i = 0; i < 12; ++i) candidate.push_back(kLetters[random() % (sizeof kLetters - 1)]);
    candidate += ".tmp";
    // O_EXCL makes creation fail if anything has the name, a link included, so an existing file is
    // never opened here. The mode is narrowed by the user's umask as for any new file.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Only the creation matters here; determine_filetype opens the file again through path().
      close(fd);
      path_ = candidate;
      return true;
    }
    // Another random name helps only against a collision. Other errors, such as a missing
    // directory, would come back at every attempt.
    if (errno != EEXIST) return false;
  }
  return false;
}

bool PendingOutput::publish(std::string* name, bool replace) {
  if (path_.empty()) return false;
  bool placed = false;
  if (replace) {
    // rename swaps the name in one step, so a reader sees either the old file or the complete new
    // one.
    placed = std::rename(path_.c_str(), name->c_str()) == 0;
  } else {
    // A hard link never replaces a name that was taken meanwhile.
    for (int attempt = 0; attempt < 64 && !placed; ++attempt) {
      // On success the file has two names for a moment; discard() below then removes the temporary
      // one and leaves the data under the final name.
      if (link(path_.c_str(), name->c_str()) == 0) {
        placed = true;
      } else if (errno == EEXIST) {
        *name = make_unique_name(*name);
      } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS) {
        // Filesystems without hard links: a rename after a last look.
        if (name_taken(*name)) {
          *name = make_unique_name(*name);
        } else {
          placed = std::rename(path_.c_str(), name->c_str()) == 0;
          // The rename has moved the work file, so its old path is forgotten and discard() has
          // nothing to remove.
          if (placed) path_.clear();
          break;
        }
      } else {
        // Any other error would not go away with a different name. The work file stays for the
        // caller to discard.
        break;
      }
    }
  }
  if (placed) {
    discard();
  }
  return placed;
}

void PendingOutput::discard() {
  if (!path_.empty()) unlink(path_.c_str());
  // Clearing the path makes further calls harmless, including the one from the destructor.
  path_.clear();
}

// The result is free only at the moment of the look; publish() therefore deals with a name that is
// taken later.
std::string make_unique_name(const std::string& path) {
  std::string candidate = path;
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  // A dot counts only after the last separator: "dir.d/file" has no extension and becomes
  // "dir.d/file_", while "out.tar.gz" becomes "out.tar_.gz".
  bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string stem = has_extension ? path.substr(0, dot) : path;
  std::string extension = has_extension ? path.substr(dot) : std::string();
  while (name_taken(candidate)) {
    // The underscores add up: "a.txt", "a_.txt", "a__.txt", until a name is free.
    stem += "_";
    candidate = stem + extension;
  }
  return candidate;
}

std::string refusal_of_input(const std::string& path) {
  struct stat info;
  // A missing file is left to the open, which names it so.
  if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::string();
  return S_ISDIR(info.st_mode) ? "is a directory, not a file" : "not a regular file (FIFO or device), not read";
}

// Catches failed allocations only; any other exception passes through to the caller.
void run_guarded(ConversionStepFn run, ConversionState& state, void* work) {
  try {
    run(state, work);
  } catch (const std::bad_alloc&) {
    state.set_error(kLevelError, kOutOfMemoryError);
  }
}

bool BatchCommandLine::has(const char* name) const {
  for (const std::string& given : tool_switches) {
    if (given == name) return true;
  }
  return false;
}

// The shared switches are tested before the tool's own, and a later -v or -vp replaces an earlier
// one. "-ver" does not count as a verbosity, because no number follows the "-v".
BatchCommandLine parse_batch_command_line(int argc, char** argv, const std::vector<const char*>& own_switches) {
  BatchCommandLine line;
  bool switches_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    int level = 0;
    // "-" is standard input after "--" too; "./-" names a file of that name.
    if (std::strcmp(a, "-") == 0) {
      line.standard_stream_mode = true;
      line.files.emplace_back(a);
    } else if (switches_ended || a[0] != '-') {
      line.files.emplace_back(a);
    } else if (std::strcmp(a, "--") == 0) {
      switches_ended = true;
    } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      line.help = true;
    } else if (std::strcmp(a, "--version") == 0) {
      line.version = true;
    } else if (std::strcmp(a, "-q") == 0) {
      line.quiet = true;
    } else if (std::strcmp(a, "-vp") == 0) {
      line.verbosity = -1;
    } else if (std::strcmp(a, "-np") == 0) {
      line.pause_at_end = false;
    } else if (std::strcmp(a, "-o") == 0) {
      line.overwrite_existing = true;
    } else if (std::strncmp(a, "-v", 2) == 0 && std::sscanf(a, "-v%i", &level) == 1) {
      // Limited to 0 to 2, so the internal values -1 and -2 cannot be reached with a number:
      // "-v-1" gives 0 and "-v5" gives 2.
      line.verbosity = level < 0 ? 0 : (level > 2 ? 2 : level);
    } else {
      bool own = false;
      for (const char* name : own_switches) own = own || std::strcmp(a, name) == 0;
      if (!own) {
        // Points into argv, so it stays valid only as long as the arguments do.
        line.unknown_switch = a;
        break;
      }
      line.tool_switches.emplace_back(a);
    }
  }
  // Quiet holds whatever -v says; a stream on standard output is never
  // interrupted by a prompt.
  if (line.quiet) line.verbosity = kVerbosityQuiet;
  if (line.quiet || line.standard_stream_mode) line.pause_at_end = false;
  return line;
}

int settle_command_line(const BatchCommandLine& line, const char* word, int major, int minor, const char* suffix,
                        const std::function<void(FILE*)>& banner, const std::function<void(FILE*)>& usage) {
  // An unknown switch takes precedence: "--help" together with one ends in the refusal below. If
  // both help and version are asked for, only the version is printed.
  if (line.unknown_switch == nullptr && (line.help || line.version)) {
    if (line.version) {
      std::string lower = word;
      // tolower is defined only for unsigned char values and EOF, so a negative char has to be
      // converted first.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::fprintf(stdout, "%s %i.%i%s\n", lower.c_str(), major, minor, suffix);
    } else {
      usage(stdout);
    }
    // Output may fail only when the buffer is written, so it is flushed first; a full disk then
    // gives status 1 instead of 0.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  FILE* out = line.messages();
  if (!line.quiet) banner(out);
  // The only way to -1: no unknown switch and at least one file. An empty file list gets the usage
  // text, even with -q.
  if (line.unknown_switch == nullptr && !line.files.empty()) return -1;
  if (line.unknown_switch != nullptr) std::fprintf(out, kUnknownSwitchText, printable_name(line.unknown_switch).c_str());
  usage(out);
  std::fflush(out);
  return kUsageStatus;
}

int run_batch_frontend(const ToolDefinition& tool, int argc, char** argv) {
  const BatchCommandLine line = parse_batch_command_line(argc, argv, {"-f", "-ver", "-p"});
  const int status = settle_command_line(
      line, tool.word, tool.major, tool.minor, tool.suffix, [&](FILE* out) { print_banner(out, tool); },
      [&](FILE* out) { print_usage(out, tool); });
  // Any status from 0 up is final; only -1 goes on to the files.
  if (status >= 0) return status;
  FILE* out = line.messages();
  Options options;
  options.force_compress = line.has("-f");
  options.verify_output = line.has("-ver");
  options.verbosity = line.verbosity;
  options.pause_at_end = line.pause_at_end;
  options.overwrite_existing = line.overwrite_existing;
  if (line.has("-p")) {
    options.proceed_on_warnings = true;
    // Accepting warnings comes down to this threshold, which the step loop, the verification and
    // the final result all compare against.
    options.error_threshold = kLevelError;
  }
  options.files = line.files;
  Frontend frontend(tool, options, out);
  try {
    return frontend.run();
  } catch (const std::bad_alloc&) {
    // Outside the steps: the batch cannot go on, but it ends with its message.
    std::fprintf(out, "\n%s\n", kOutOfMemoryError);
    std::fflush(out);
    return 1;
  }
}

}  // namespace orrisk
