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
// The contact lines and the empty line that open every usage text.
void print_contact(FILE* out);
// The "processing file" line before file `index` (1-based) of `count`.
void print_progress(FILE* out, int index, int count);
void print_progress_done(FILE* out, int count);
// '[', `filled` 'X', spaces up to 36, ']'.
void print_bar(FILE* out, int filled);
void pause_at_end(const ArchiveOptions& options);

// Parses the switches from argv[*index]; leaves *index at the first
// argument that is not a switch. `allow_sfx` accepts -sfx.
void parse_switches(int argc, char** argv, int* index, ArchiveOptions* options, bool allow_sfx);

// Opens the archive, runs the command and writes the summary. Returns the
// exit status: 0 when everything asked was done, 1 otherwise.
int run_command(char command, const std::string& archive, const std::vector<std::string>& files,
                const ArchiveOptions& options, const CommandSet& commands);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_DRIVER_H_
