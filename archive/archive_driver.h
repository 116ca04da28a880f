// The command executor shared by the archive tool and the self-extractor:
// banner, progress bars, the reading commands and the end summary.
#ifndef ARCHIVE_ARCHIVE_DRIVER_H_
#define ARCHIVE_ARCHIVE_DRIVER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_methods.h"
#include "archive/archive_options.h"

namespace orrisk {

struct FileFailure {
  std::string name;
  std::string reason;
};

struct CommandSet;

// Runs a writing command (a, d, c) on the open archive, which it commits
// or releases. Returns false when the command itself failed, in which case
// no summary follows; per-file failures go to `failures`.
using WriteCommandFn = bool (*)(char command, ArchiveState& state, const std::vector<std::string>& files,
                                const ArchiveOptions& options, const CommandSet& commands,
                                std::vector<FileFailure>* failures);

struct CommandSet {
  const MethodTable* methods;
  WriteCommandFn write;  // null in the self-extractor
  const uint8_t* sfx_stub;
  int64_t sfx_stub_size;
};

void print_banner(FILE* out, const char* frontend_word);
// "orrisk 0.7RC17": the program word and the version on one line.
void print_version(FILE* out, const char* program_word);
// The contact lines and the empty line that open every usage text.
void print_contact(FILE* out);
// The announcements of a command, which -q silences; failures are written
// directly.
void announce(const ArchiveOptions& options, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The "processing file" bar before file `index` (1-based) of `count`; only
// with progress bars on.
void print_progress(const ArchiveOptions& options, int index, int count);
// The closing "processed" line, which logs keep too; not with -q.
void print_progress_done(const ArchiveOptions& options, int count);
// '[', `filled` 'X', spaces up to 36, ']'.
void print_bar(FILE* out, int filled);
// Waits for ENTER only where someone can press it: standard input and the
// prompt's stream are both terminals. A pipe on standard input is never
// read, so a script's list of names survives.
void pause_at_end(const ArchiveOptions& options);

enum class SwitchParse { ok, unknown, missing_value };

// Parses the switches from argv[*index] (one table of them holds every
// switch there is); leaves *index at the first argument that is not a
// switch, the one after "--" included. An argument that begins with '-' and
// names no switch stops it with `unknown`, *index at that argument.
// `in_sfx` leaves out the switches the self-extractor has not.
SwitchParse parse_switches(int argc, char** argv, int* index, ArchiveOptions* options, bool in_sfx);


// Opens the archive, runs the command and writes the summary. Returns the
// exit status: 0 when everything asked was done, 1 otherwise.
int run_command(char command, const std::string& archive, const std::vector<std::string>& files,
                const ArchiveOptions& options, const CommandSet& commands);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_DRIVER_H_
