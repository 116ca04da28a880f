// The writing operations: the pending archive and its commit, the
// self-extracting toggle, add with the method dispatch, and delete.
#ifndef ARCHIVE_ARCHIVE_WRITE_H_
#define ARCHIVE_ARCHIVE_WRITE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_memory.h"
#include "archive/archive_methods.h"
#include "archive/archive_options.h"

namespace orrisk {

// Opens the pending file if needed and decides its start offset, copying
// the current stub in front when the archive is self-extracting.
bool resolve_start_offset(ArchiveState& state, std::string* reason);

// Writes the pending archive in place of the current one, or rolls back;
// releases the archive in every case.
bool commit_archive(ArchiveState& state, std::string* reason);

// Drops the current stub, or writes `stub` in front of the pending archive.
bool toggle_form(ArchiveState& state, const uint8_t* stub, int64_t stub_size, std::string* reason);

// The paths to add, directories walked recursively (links to directories
// are listed, not followed).
std::vector<std::string> build_file_list(const std::vector<std::string>& arguments);
// The list without the archive itself, its lock and its work files: an
// archive never stores itself.
std::vector<std::string> drop_own_files(const ArchiveState& state, const std::vector<std::string>& list);
// The prefix cut off every listed path to make its stored name.
std::string common_prefix(const std::vector<std::string>& arguments);

struct MethodChoice {
  int method = kMethodFailed;
  uint32_t compressed_size = 0;
};

// Picks the library by extension and first bytes, falls back to the
// generic one and then to storing. A library result is kept only after it
// decodes back to the original (size and CRC register), using
// `verify_path` as scratch; otherwise it counts as that library failing.
// With the file's bytes in `original`, libraries with a stream call
// convert and check in memory, and a chosen result is left in `coded`.
MethodChoice choose_method(const MethodTable& methods, const std::string& path, const std::string& output_path,
                           const std::string& verify_path, int64_t original_size, uint32_t crc,
                           const ByteBuffer* original = nullptr, ByteBuffer* coded = nullptr);

// add_file in its three stages, for conversions that run side by side
// while the entries are written in list order.
struct AddPlan {
  std::string path;
  std::string name;  // the stored name, renamed if the policy says so
  int64_t size = 0;
  uint32_t time = 0;  // the file's modification time as the entry keeps it
  int replaced = -1;  // the stored entry the new one replaces, or -1
  // With -u: the stored entry has the file's size and time, so there is
  // nothing to write.
  bool unchanged = false;
};
struct AddConversion {
  uint32_t crc = 0;
  MethodChoice choice;
  // The entry's coded data when it was made in memory; else it is in the
  // conversion's output file (or, stored, in the file itself).
  ByteBuffer coded;
};
// The entry time of a modification time in seconds since 1970 (UTC): the
// field holds 32 bits, so earlier times are kept as 0 and later ones as
// the field's largest value.
uint32_t entry_time(int64_t seconds);
// The checks before anything is written, from the file's size and time
// alone; `claimed` holds the names of files planned but not yet written,
// which count as added.
bool plan_add(const ArchiveState& state, const ArchiveOptions& options, const std::string& stored_name,
              const std::string& path, const std::vector<std::string>& claimed, AddPlan* plan, std::string* reason);
// Opens the pending archive if needed and finds where the next entry goes.
bool locate_pending_end(ArchiveState& state, int64_t* position, std::string* reason);
// Touches nothing but the file, `output_path` and `verify_path`, so it may
// run on any thread. Files up to kMemoryConversionLimit are read once and
// converted and checked in memory; larger ones go file to file.
AddConversion convert_for_add(const MethodTable& methods, const AddPlan& plan, const std::string& output_path,
                              const std::string& verify_path);
// Moves coded data held in memory into a new work file at `output_path`,
// for a result that has to wait beyond the memory budget; a failure marks
// the entry failed.
bool keep_coded_in_file(AddConversion* conversion, const std::string& output_path);
// Writes the entry at `position` and removes `output_path`.
bool write_added_entry(ArchiveState& state, const AddPlan& plan, const AddConversion& conversion, int64_t position,
                       const std::string& output_path, std::string* reason);

enum class AddOutcome { added, replaced, unchanged, failed };
// One file through the three stages; `reason` is set when it failed.
AddOutcome add_file(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options,
                    const std::string& stored_name, const std::string& path, std::string* reason);
bool delete_entry(ArchiveState& state, const std::string& name, std::string* reason);
// Empties the slot of a present entry, which goes at the commit.
void delete_entry_at(ArchiveState& state, int index);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_WRITE_H_
