// The writing operations: the pending archive and its commit, the
// self-extracting toggle, add with the method dispatch, and delete.
#ifndef ARCHIVE_ARCHIVE_WRITE_H_
#define ARCHIVE_ARCHIVE_WRITE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_format.h"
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
MethodChoice choose_method(const MethodTable& methods, const std::string& path, const std::string& output_path,
                           const std::string& verify_path, int64_t original_size, uint32_t crc);

bool add_file(ArchiveState& state, const MethodTable& methods, ExistingFilePolicy policy,
              const std::string& stored_name, const std::string& path, std::string* reason);
bool delete_entry(ArchiveState& state, const std::string& name, std::string* reason);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_WRITE_H_
