// The OXA container's reading side: CRC-32, names, and opening an archive
// through its trailer with every entry header checked.
#include "archive/archive_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "archive/orrisk_messages.h"
#include "archive/safe_files.h"

namespace orrisk {

namespace {

// Reads an archive into an ArchiveState and gives the rest of the tool its shared checksum, name,
// path and copying helpers. open_archive checks the trailer at the end of the file, takes the
// start offset from it and has read_entries walk the headers from there, filling the entry list
// and the name index that find_entry searches. Entry data is skipped during the walk, and
// copy_bytes can move it later. Header checks are made with the same CRC that encode_entry_header
// writes. close_archive returns the state to empty, and runs before each open, on failed opens and
// from the destructor.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // The reflected CRC-32 polynomial, one step per bit, low bit first. Table and update must both
    // shift right, or checks stored in existing archives no longer match.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();
const uint8_t kEndMarker[4] = {0xFF, 0xFF, 0xFF, 0xFF};

// Least significant byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02
// 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Each byte is widened before its shift, because a byte of 128 or more shifted left by 24 does not
// fit a signed int.
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Folds A to Z only, independent of the locale, so the bytes of accented letters stay distinct
// between cases. The index keys and names_equal both rest on this one rule.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns false in every case, so a caller can set the reason and leave in one statement. A null
// `reason` is accepted.
bool fail(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

// Reads the entries from the start offset up to the end marker.
bool read_entries(ArchiveState& state) {
  FILE* f = state.file;
  int64_t position = state.start_offset;
  for (;;) {
    if (fseeko(f, position, SEEK_SET) != 0) return false;
    uint8_t head[4];
    if (std::fread(head, 1, 4, f) != 4) return false;
    // The marker stands where the next name would begin, so it is tested before the bytes are
    // taken as a name.
    if (std::memcmp(head, kEndMarker, 4) == 0) return true;
    // The four bytes just read belong to the entry, and a short name may even end within them, so
    // reading starts over at the header.
    if (fseeko(f, position, SEEK_SET) != 0) return false;
    ArchiveEntry entry;
    entry.entry_position = position;
    for (;;) {
      int c = std::getc(f);
      if (c == EOF) return false;
      if (c == 0) break;
      // Tested before the byte is added, so a name may have exactly kMaxNameLength bytes without
      // its closing zero. One longer name fails the whole archive.
      if (static_cast<int>(entry.name.size()) >= kMaxNameLength) return false;
      entry.name.push_back(static_cast<char>(c));
    }
    uint8_t fixed[kFixedHeaderSize];
    if (std::fread(fixed, 1, kFixedHeaderSize, f) != static_cast<size_t>(kFixedHeaderSize)) return false;
    entry.time = get_u32(fixed);
    entry.method = fixed[4];
    entry.original_size = get_u32(fixed + 5);
    entry.compressed_size = get_u32(fixed + 9);
    entry.crc = get_u32(fixed + 13);
    entry.header_check = get_u32(fixed + 17);
    // The check covers the name, its closing zero (hence the + 1) and the 17 fixed bytes before
    // the check itself. It needs the name as stored, so it comes before the separators are
    // replaced.
    uint32_t check = crc32_update(kCrcStart, reinterpret_cast<const uint8_t*>(entry.name.c_str()),
                                  entry.name.size() + 1);
    check = crc32_update(check, fixed, 17);
    if (check != entry.header_check) return false;
    // Names written elsewhere may separate folders with '\\'; read as '/'
    // they extract into those folders, and "..\\x" is refused like "../x".
    // The bytes are copied unchanged at commit.
    std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
    int64_t header_length = static_cast<int64_t>(entry.name.size()) + 1 + kFixedHeaderSize;
    entry.data_position = position + header_length;
    entry.total_length = header_length + entry.compressed_size;
    // Seeking beyond the end of the file succeeds, so a compressed size that is too large shows up
    // only when the next header cannot be read.
    position += entry.total_length;
    // The index holds positions in `entries`, so the size is taken before the entry is appended.
    // Duplicate names share one list, oldest first.
    state.name_index[folded_name(entry.name)].push_back(static_cast<int>(state.entries.size()));
    state.entries.push_back(std::move(entry));
    state.indexed = state.entries.size();
  }
}

}  // namespace

// Takes and returns the running value with no final inversion, so data may be fed in pieces: the
// result of one call is the `crc` of the next.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t crc32_of(const uint8_t* data, size_t size) { return crc32_update(kCrcStart, data, size); }

// Zero is returned on failure but can also be a real checksum; only `*size` tells them apart,
// being -1 after a failure. An empty file gives kCrcStart and size 0.
uint32_t crc32_file(const std::string& path, int64_t* size) {
  if (size != nullptr) *size = -1;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyChunk]);
  uint32_t crc = kCrcStart;
  int64_t total = 0;
  size_t got;
  while ((got = std::fread(buffer.get(), 1, kCopyChunk, f)) > 0) {
    crc = crc32_update(crc, buffer.get(), got);
    total += static_cast<int64_t>(got);
  }
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return 0;
  if (size != nullptr) *size = total;
  return crc;
}

// Turns both kinds of slash into '/', merges runs of them and drops a leading '/': "/docs//a\\b"
// becomes "docs/a/b".
std::string normalise_name(const std::string& name) {
  std::string out;
  size_t i = (!name.empty() && name[0] == '/') ? 1 : 0;
  for (; i < name.size(); ++i) {
    char c = name[i];
    if (c == '/' || c == '\\') {
      if (out.empty() || out.back() != '/') out.push_back('/');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string folded_name(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = lower_ascii(c);
  return folded;
}

bool names_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// Follows symbolic links, so a dangling link counts as absent here, unlike in unique_path.
bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t file_size(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// The dot must come after the first character of the last path component: "dir/.profile" and
// "dir.d/file" have no extension, and "b.tar.gz" gives the dot before "gz".
size_t extension_position(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= start) return std::string::npos;
  return dot;
}

std::string insert_underscore(const std::string& path) {
  size_t dot = extension_position(path);
  if (dot == std::string::npos) return path + "_";
  return path.substr(0, dot) + "_" + path.substr(dot);
}

// Replaces the extension, then lengthens the stem until the name is free: "data.oxa" with "exe"
// gives "data.exe", or "data_.exe" if that is taken. Nothing is created, so the name is not
// reserved.
std::string unique_path(const std::string& path, const std::string& extension) {
  size_t dot = extension_position(path);
  std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
  std::string candidate = stem + "." + extension;
  // Any entry takes the name, a dangling link too: a new file made there
  // would fail, or go wherever the link points.
  struct stat st;
  while (lstat(candidate.c_str(), &st) == 0) {
    stem += "_";
    candidate = stem + "." + extension;
  }
  return candidate;
}

// Must mirror the field order and check range of read_entries. It also stores the new check in
// `entry`, so it has to run again after a change to the name or a field.
std::vector<uint8_t> encode_entry_header(ArchiveEntry& entry) {
  std::vector<uint8_t> out(entry.name.begin(), entry.name.end());
  out.push_back(0);
  put_u32(out, entry.time);
  out.push_back(static_cast<uint8_t>(entry.method));
  put_u32(out, entry.original_size);
  put_u32(out, entry.compressed_size);
  put_u32(out, entry.crc);
  entry.header_check = crc32_update(kCrcStart, out.data(), out.size());
  put_u32(out, entry.header_check);
  return out;
}

ArchiveState::~ArchiveState() { close_archive(*this); }

bool open_archive(ArchiveState& state, const std::string& path, std::string* reason) {
  close_archive(state);
  if (is_directory(path)) return fail(reason, kReasonIsDirectory);
  state.path = path;
  state.version = kArchiveVersion;
  state.start_offset = 0;
  // O_NONBLOCK: a FIFO at the archive's name must be refused, not waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    close_archive(state);
    return fail(reason, kReasonNotRegularArchive);
  }
  // When open failed, nothing up to the test below touches errno, so it still holds the cause from
  // open.
  state.file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (fd >= 0 && state.file == nullptr) close(fd);
  // Only a missing file is a new, empty archive; one that is there but
  // cannot be read must not be replaced by a commit.
  if (state.file == nullptr && errno != ENOENT) {
    // Copied before close_archive, whose own calls may change errno.
    const std::string cause = std::strerror(errno);
    close_archive(state);
    if (reason != nullptr) *reason = cause;
    return false;
  }
  if (state.file != nullptr) {
    uint8_t trailer[kTrailerSize];
    int64_t size = -1;
    if (fseeko(state.file, 0, SEEK_END) == 0) size = ftello(state.file);
    if (size < 0) {
      close_archive(state);
      return fail(reason, kReasonLargeFile);
    }
    // The trailer holds the end marker, the start offset at byte 4, "OXA" at byte 8 and the
    // version at byte 11.
    if (size < kTrailerSize || fseeko(state.file, size - kTrailerSize, SEEK_SET) != 0 ||
        std::fread(trailer, 1, kTrailerSize, state.file) != static_cast<size_t>(kTrailerSize) ||
        std::memcmp(trailer, kEndMarker, 4) != 0 || std::memcmp(trailer + 8, "OXA", 3) != 0) {
      close_archive(state);
      return fail(reason, kReasonNotArchive);
    }
    state.version = trailer[11];
    state.start_offset = get_u32(trailer + 4);
    // Checked before any entry is read, so an archive of a newer format is reported as
    // incompatible and not as damaged. The version is a single number split for display: 12 would
    // give 1 and 2.
    if (state.version > kArchiveVersion) {
      char text[64];
      std::snprintf(text, sizeof text, kReasonIncompatible, kArchiveVersion / 10, kArchiveVersion % 10);
      close_archive(state);
      if (reason != nullptr) *reason = text;
      return false;
    }
    if (!read_entries(state)) {
      close_archive(state);
      return fail(reason, kReasonStructure);
    }
    state.listing.archive_size = size;
  }
  // Also reached for a missing file: the archive then counts as open with a null `file` and no
  // entries, which is how the add command starts a new one.
  state.is_open = true;
  state.work_stem = work_file_stem(path);
  state.pending_path.clear();
  state.pending_start_offset = kUnresolved;
  state.listing.archive_name = base_name(path);
  state.listing.version = state.version;
  return true;
}

// Searches from newest to oldest, so among entries with equal names the last one still present
// wins. Returns -1 if there is none.
int find_entry(const ArchiveState& state, const std::string& name) {
  const std::string wanted = normalise_name(name);
  // Entries put in by hand after the archive was read are not indexed.
  for (size_t i = state.entries.size(); i-- > state.indexed;) {
    if (state.entries[i].present && names_equal(state.entries[i].name, wanted)) return static_cast<int>(i);
  }
  const auto found = state.name_index.find(folded_name(wanted));
  if (found == state.name_index.end()) return -1;
  for (auto i = found->second.rbegin(); i != found->second.rend(); ++i) {
    if (state.entries[static_cast<size_t>(*i)].present) return *i;
  }
  return -1;
}

// May be called repeatedly, since both file pointers are nulled. A pending file still set here was
// not finished, so its work file is removed, which needs `pending_path` before it is cleared. The
// path, version, start offset and work stem keep their values until the next open.
void close_archive(ArchiveState& state) {
  if (state.file != nullptr) std::fclose(state.file);
  if (state.pending_file != nullptr) {
    std::fclose(state.pending_file);
    remove_work_file(state.pending_path);
  }
  state.pending_path.clear();
  state.file = nullptr;
  state.pending_file = nullptr;
  state.is_open = false;
  state.entries.clear();
  state.name_index.clear();
  state.indexed = 0;
  state.pending_entries.clear();
  state.pending_names.clear();
  state.slots_emptied = false;
  state.pending_failed = false;
  state.pending_start_offset = kUnresolved;
  state.listing = ListingInfo();
}

// Writes at the current position of `to` and returns the bytes written. Seek, read and write
// failures, or an early end of input, show only as a count below `length`, so callers must compare
// the two.
int64_t copy_bytes(FILE* from, int64_t offset, int64_t length, FILE* to) {
  if (length <= 0) return 0;
  if (fseeko(from, offset, SEEK_SET) != 0) return 0;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[length < kCopyChunk ? length : kCopyChunk]);
  int64_t done = 0;
  while (done < length) {
    int64_t want = length - done < kCopyChunk ? length - done : kCopyChunk;
    size_t got = std::fread(buffer.get(), 1, static_cast<size_t>(want), from);
    if (got == 0) break;
    size_t put = std::fwrite(buffer.get(), 1, got, to);
    done += static_cast<int64_t>(put);
    if (put != got) break;
  }
  return done;
}

}  // namespace orrisk
