// The reading operations on an open archive: listing, extraction and test.
#ifndef ARCHIVE_ARCHIVE_READ_H_
#define ARCHIVE_ARCHIVE_READ_H_

#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_methods.h"
#include "archive/archive_options.h"

namespace orrisk {

// Writes the listing in the chosen layout: the entries at `shown`, in
// archive order, or every entry when it is null. Names are shown through
// printable_name; the standard table widens its name column to the longest.
void write_listing(FILE* out, const ArchiveState& state, ListFormat format,
                   const std::vector<int>* shown = nullptr);

// True when a stored name stays below the directory it is extracted into
// and names a file there: not absolute, no drive or ':', no ".."
// component, not empty, and not ending in a separator or ".".
bool is_safe_stored_name(const std::string& name);

// The entry at `index` (as choose_entries gives it), each from its own
// record even where names differ only in case. Each returns true, or false
// with `reason` set to the summary text. Extraction writes below
// options.target_dir (the working folder when empty) and never through a
// link below it.
bool extract_entry(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options, int index,
                   const std::string& output_path, std::string* reason);
bool test_entry(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options, int index,
                std::string* reason);

// extract_entry and test_entry in stages, for entries restored side by
// side while the results are taken in list order.

// The checks that look at the archive only: the entry's index, or -1 with
// `reason` set.
int find_entry_to_extract(const ArchiveState& state, int index, const std::string& output_path,
                          std::string* reason);
int find_entry_to_test(const ArchiveState& state, int index, std::string* reason);

struct RestoredEntry {
  std::string result_path;  // the work file with the restored bytes, or ""
  bool restored = false;    // the method ran and left a file
  bool matches = false;     // and its size and CRC register are the stored ones (checked only when asked)
};
// Restores an entry into a new work file of `work_stem` from `archive`, an
// open handle of the archive file of the caller's own; `extracting` gives
// the file the mode of an extracted one. Touches nothing else, so it may
// run on any thread.
RestoredEntry restore_entry_to(FILE* archive, const MethodTable& methods, const ArchiveEntry& entry, bool check_crc,
                               const std::string& work_stem, bool extracting);
// Removes the work file of a restored entry.
void discard_restored(RestoredEntry* restored);
// The rest of extract_entry: the folders of `output_path` below `root`,
// the existing-file policy, then the checked file moved there with the
// entry's time. The work file is gone afterwards.
bool place_extracted(const ArchiveOptions& options, int root, const std::string& output_path,
                     const ArchiveEntry& entry, RestoredEntry* restored, std::string* reason);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_READ_H_
