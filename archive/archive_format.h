// The OXA container: entry and trailer layout, the CRC-32 register, stored
// names, work-file names, and the open archive with its pending successor.
#ifndef ARCHIVE_ARCHIVE_FORMAT_H_
#define ARCHIVE_ARCHIVE_FORMAT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/path_names.h"

namespace orrisk {

constexpr int kArchiveVersion = 7;
constexpr int kMaxNameLength = 260;
constexpr int kTrailerSize = 12;
constexpr int kFixedHeaderSize = 21;  // time, method, two sizes, CRC, header check
constexpr int64_t kCopyChunk = 16777216;
constexpr int64_t kMaxFileSize = 2147483648LL;
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

constexpr int kMethodStored = 0;
constexpr int kMethodVelmar = 1;
constexpr int kMethodSondrel = 2;
constexpr int kMethodAmbrix = 3;
constexpr int kMethodGlimmet = 4;
constexpr int kMethodFailed = 255;

// The register after `size` more bytes; stored as it is, shown inverted.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size);
// CRC register of bytes in memory, from the start value.
uint32_t crc32_of(const uint8_t* data, size_t size);
// CRC register of a whole file read in large chunks; 0 when it cannot be
// read. `size` (may be null) receives the bytes read, -1 on failure.
uint32_t crc32_file(const std::string& path, int64_t* size);

// One leading '/' dropped, every run of '/' and '\' made a single '/'.
std::string normalise_name(const std::string& name);
// Equal up to the case of the letters A to Z.
bool names_equal(const std::string& a, const std::string& b);
// The name with the letters A to Z in lower case: names_equal names have
// one folded form.
std::string folded_name(const std::string& name);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// Size of a file in bytes, -1 when it cannot be determined.
int64_t file_size(const std::string& path);
// Position of the extension's '.' in the last component, npos if none.
size_t extension_position(const std::string& path);
// `path` with '_' inserted before its extension.
std::string insert_underscore(const std::string& path);
// Replaces the extension, then inserts '_' until the name is free.
std::string unique_path(const std::string& path, const std::string& extension);

struct ArchiveEntry {
  std::string name;
  int method = kMethodStored;
  uint32_t time = 0;
  uint32_t original_size = 0;
  uint32_t compressed_size = 0;
  uint32_t crc = 0;
  uint32_t header_check = 0;
  int64_t entry_position = 0;
  int64_t data_position = 0;
  int64_t total_length = 0;  // header plus data
  bool present = true;       // false once deleted or replaced
};

// The header bytes of an entry: name, 0 byte, the fixed fields and the
// header check, which this call computes into `entry`.
std::vector<uint8_t> encode_entry_header(ArchiveEntry& entry);

struct ListingInfo {
  std::string archive_name;
  int version = kArchiveVersion;
  int64_t archive_size = 0;
};

constexpr int64_t kUnresolved = -1;

struct ArchiveState {
  bool is_open = false;
  std::string path;
  FILE* file = nullptr;  // null when the archive does not exist yet
  int version = kArchiveVersion;
  int64_t start_offset = 0;
  std::vector<ArchiveEntry> entries;
  // The folded names of the first `indexed` entries, each to the indices
  // that hold it in archive order, so that finding a name in a collection
  // of many thousand entries is no walk through all of them.
  std::unordered_map<std::string, std::vector<int>> name_index;
  size_t indexed = 0;
  bool slots_emptied = false;

  // Every work file of the archive begins with this (work_file_stem).
  std::string work_stem;
  // The pending archive: an unpredictable name, set once the file exists.
  std::string pending_path;
  FILE* pending_file = nullptr;
  int64_t pending_start_offset = kUnresolved;
  bool pending_failed = false;  // a stub could not be written whole
  std::vector<ArchiveEntry> pending_entries;
  std::unordered_set<std::string> pending_names;  // folded

  ListingInfo listing;

  ArchiveState() = default;
  ArchiveState(const ArchiveState&) = delete;
  ArchiveState& operator=(const ArchiveState&) = delete;
  ~ArchiveState();
};

// Opens and checks an archive; a missing file is an empty archive. On
// failure `reason` gets the text and no archive stays open.
bool open_archive(ArchiveState& state, const std::string& path, std::string* reason);
// Index of the stored entry of that name (last match first), -1 if none.
int find_entry(const ArchiveState& state, const std::string& name);
// Releases the archive without writing anything (the pending file, if one
// was opened, is removed).
void close_archive(ArchiveState& state);

// Copies `length` bytes from `offset` of `from` to the current end of `to`
// in large chunks; returns the bytes written.
int64_t copy_bytes(FILE* from, int64_t offset, int64_t length, FILE* to);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_FORMAT_H_
