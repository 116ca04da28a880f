// The reading operations on an open archive: listing, extraction and test.
#ifndef ARCHIVE_ARCHIVE_READ_H_
#define ARCHIVE_ARCHIVE_READ_H_

#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_memory.h"
#include "archive/archive_methods.h"
#include "archive/archive_options.h"

namespace orrisk {

// Writes the listing in the chosen layout: the entries at `shown`, in
// archive order, or every entry when it is null. Names are shown through
// printable_name; the standard table widens its name column to the longest.
void write_listing(FILE* out, const ArchiveState& state, ListFormat format, const std::vector<int>* shown = nullptr);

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
int find_entry_to_extract(const ArchiveState& state, int index, const std::string& output_path, std::string* reason);
int find_entry_to_test(const ArchiveState& state, int index, std::string* reason);

struct RestoredEntry {
  ByteBuffer bytes;         // the restored bytes when they are in memory
  std::string result_path;  // else the work file with them, or ""
  bool restored = false;    // the method ran and left a result
  bool matches = false;     // and its size and CRC register are the stored ones (checked only when asked)
};
// Restores an entry from `archive`, an open handle of the archive file of
// the caller's own: in memory when both its sizes are within
// kMemoryConversionLimit and its library has a stream call, else into a
// new work file of `work_stem`, which `extracting` gives the mode of an
// extracted file. Touches nothing else, so it may run on any thread.
RestoredEntry restore_entry_to(FILE* archive, const MethodTable& methods, const ArchiveEntry& entry, bool check_crc,
                               const std::string& work_stem, bool extracting);
// Moves restored bytes held in memory into a new work file of `work_stem`
// (a path, which may lie in the target folder), so that they wait on disk.
void keep_restored_in_file(RestoredEntry* restored, const std::string& work_stem);
// Drops the restored bytes, or removes their work file.
void discard_restored(RestoredEntry* restored);
// The rest of extract_entry: the folders of `output_path` below `root`,
// the existing-file policy, then the checked result put there with the
// entry's time: bytes in memory through a new work file of that folder, a
// work file moved. Nothing of the result is left afterwards.
bool place_extracted(const ArchiveOptions& options, int root, const std::string& output_path, const ArchiveEntry& entry,
                     RestoredEntry* restored, std::string* reason);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_READ_H_
