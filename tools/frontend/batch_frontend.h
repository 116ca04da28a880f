// The batch command line shared by the stand-alone tools: file loop, choice
// of direction, output naming, verification in memory and the summary.
#ifndef TOOLS_FRONTEND_BATCH_FRONTEND_H_
#define TOOLS_FRONTEND_BATCH_FRONTEND_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "core/path_names.h"

namespace orrisk {

struct CompressedHeader {
  int version = 0;
  std::string stored_name;
};

struct ToolDefinition {
  const char* word;  // e.g. "Ambrix"
  int major;
  int minor;
  const char* suffix;     // e.g. "f"
  const char* extension;  // e.g. "axr"
  int format_version;     // version byte this tool reads and writes
  // True when the input starts with a valid header of this tool's format;
  // must leave the input rewound.
  bool (*recognise)(DataStream& input, CompressedHeader* header);
  // Output name of a decompression from the input name and the header.
  std::string (*decompressed_name)(const std::string& input_name, const CompressedHeader& header);
  // Steps over the per-file state; `work` is made fresh for every file by
  // make_work and released by free_work.
  const ConversionStep* compress_steps;
  int compress_step_count;
  const ConversionStep* decompress_steps;
  int decompress_step_count;
  void* (*make_work)();
  void (*free_work)(void* work);
  bool refuse_2gb;               // "cannot handle files >= 2GB"
  bool verify_compares_lengths;  // "file sizes do not match" before the bytes
};

// The lines before a file's steps: the progress bar (verbosity -1) or the
// "Processing file" line; shared with the older frontend.
void print_file_announcement(FILE* out, int verbosity, int index, int count, const std::string& name);
// With verbosity 2, a step's padded name, then its time or "ERROR".
void print_step_name(FILE* out, int verbosity, const char* name);
void print_step_end(FILE* out, int verbosity, bool failed, int64_t start_ticks);

// What the report of one file shows; shared with the older frontend of the
// JPEG decompressor.
struct FileResult {
  int index = 0;
  int count = 0;
  bool failed = false;
  int level = kLevelNone;
  const char* failed_step = nullptr;  // null: "unknown action"
  std::string message;
  const char* direction = "";      // "Compressing", "Decompressing", ...
  bool warnings_accepted = false;  // -p: "warning (ignored)"
  int32_t milliseconds = 0;
  int32_t original_size = 0;
  int32_t compressed_size = 0;
};
void print_file_result(FILE* out, int verbosity, const FileResult& result);

struct NamedFailure {
  std::string name;
  std::string message;
};
struct BatchTotals {
  int files = 0;
  int errors = 0;
  int warnings = 0;
  bool any_success = false;
  int64_t original = 0;
  int64_t compressed = 0;
  int32_t milliseconds = 0;
};
// The lists of failed (and, when given, warned) files for verbosity -1 and
// 2, the count line, and the totals; the older frontend has its own dash
// line and speed unit and no list of warnings.
void print_batch_summary(FILE* out, int verbosity, const BatchTotals& totals, const std::vector<NamedFailure>& failed,
                         const std::vector<NamedFailure>* warned, const char* dash_line, const char* speed_unit);
// "< press ENTER >" and one character, when messages go to standard output
// and both it and standard input are terminals: a pipe on standard input is
// never read, and a prompt in a log waits for no one.
void pause_at_end(FILE* out);

// Verbosity of -q: no banner, no file lines, only the lists of failed files.
constexpr int kVerbosityQuiet = -2;

// The command line of a batch tool: switches anywhere, "--" making every
// argument after it a file name.
struct BatchCommandLine {
  int verbosity = 0;
  bool quiet = false;
  bool pause_at_end = true;
  bool overwrite_existing = false;
  bool standard_stream_mode = false;  // "-" is among the files
  bool help = false;                  // --help, -h
  bool version = false;               // --version
  const char* unknown_switch = nullptr;
  std::vector<std::string> tool_switches;  // those of `own_switches` given
  std::vector<std::string> files;

  bool has(const char* name) const;
  // Where the run's messages go: standard error when a file is standard
  // input, whose output is standard output.
  FILE* messages() const { return standard_stream_mode ? stderr : stdout; }
};
// `own_switches`: the tool's switches besides those every batch tool has
// (-v?, -vp, -np, -o, -q, -); any other argument that begins with '-' is
// an unknown switch, and parsing stops there.
BatchCommandLine parse_batch_command_line(int argc, char** argv, const std::vector<const char*>& own_switches);
// Answers --help (the usage text on standard output) and --version
// ("ambrix 0.6f": the word in lower case and the version), writes the
// banner unless -q, and refuses a wrong command line with the usage text.
// Returns -1 when the files are to be processed, else the exit status.
int settle_command_line(const BatchCommandLine& line, const char* word, int major, int minor, const char* suffix,
                        const std::function<void(FILE*)>& banner, const std::function<void(FILE*)>& usage);

// Runs the tool on its command line; returns the process exit status.
int run_batch_frontend(const ToolDefinition& tool, int argc, char** argv);

// Inserts '_' before the extension while anything has that name, a
// dangling link included.
std::string make_unique_name(const std::string& path);

// The output file of one conversion. It is written into a new file of a
// name no one can predict beside the output's name, and only a finished
// conversion takes that name: the user's file is replaced by whole, checked
// bytes or not at all, and never written through a link planted there.
class PendingOutput {
 public:
  PendingOutput() = default;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput() { discard(); }

  // Makes the work file for the output `name`; false when it cannot.
  bool open(const std::string& name);
  const std::string& path() const { return path_; }
  // Puts the work file at `*name`: over what is there with `replace`, else
  // under the next free name, which `*name` receives. False when neither.
  bool publish(std::string* name, bool replace);
  // Removes the work file, if any is left.
  void discard();

 private:
  std::string path_;
};

// Reading a FIFO or a device would wait for a writer or never end, so the
// tools take regular files only (through links); "-" is standard input.
// Empty when `path` may be read, else the message for refusing it.
std::string refusal_of_input(const std::string& path);

// Runs a step of a tool, turning a failed allocation anywhere in it into
// "out of memory error" on the state.
void run_guarded(ConversionStepFn run, ConversionState& state, void* work);

}  // namespace orrisk

#endif  // TOOLS_FRONTEND_BATCH_FRONTEND_H_
