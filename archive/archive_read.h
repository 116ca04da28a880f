// The reading operations on an open archive: listing, extraction and test.
#ifndef ARCHIVE_ARCHIVE_READ_H_
#define ARCHIVE_ARCHIVE_READ_H_

#include <cstdio>
#include <string>

#include "archive/archive_format.h"
#include "archive/archive_methods.h"
#include "archive/archive_options.h"

namespace orrisk {

// Writes the listing in the chosen layout.
void write_listing(FILE* out, const ArchiveState& state, ListFormat format);

// True when a stored name stays below the directory it is extracted into:
// not absolute, no drive or ':', no ".." component, not empty.
bool is_safe_stored_name(const std::string& name);

// Creates each missing directory of the path's parents, outermost first.
bool create_parent_directories(const std::string& path);

// Each returns true, or false with `reason` set to the summary text.
bool extract_entry(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options,
                   const std::string& name, const std::string& output_path, std::string* reason);
bool test_entry(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options,
                const std::string& name, std::string* reason);

// extract_entry and test_entry in stages, for entries restored side by
// side while the results are taken in list order.

// The checks that look at the archive only: the entry's index, or -1 with
// `reason` set.
int find_entry_to_extract(const ArchiveState& state, const std::string& name, const std::string& output_path,
                          std::string* reason);
int find_entry_to_test(const ArchiveState& state, const std::string& name, std::string* reason);

struct RestoredEntry {
  bool restored = false;  // the method ran and left a file
  bool matches = false;   // and its size and CRC register are the stored ones (checked only when asked)
};
// Restores an entry into `result_path` from `archive`, an open handle of
// the archive file of the caller's own, through a copy at `copy_path`.
// Touches nothing else, so it may run on any thread.
RestoredEntry restore_entry_to(FILE* archive, const MethodTable& methods, const ArchiveEntry& entry, bool check_crc,
                               const std::string& copy_path, const std::string& result_path);
// The rest of extract_entry: the existing-file policy on `output_path`,
// then the restored file moved there and judged.
bool place_extracted(const ArchiveOptions& options, const std::string& output_path, const RestoredEntry& restored,
                     const std::string& result_path, std::string* reason);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_READ_H_
