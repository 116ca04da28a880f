// Listing, extraction and test of stored files; everything the
// self-extractor needs besides the container itself.
#include "archive/archive_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "archive/orrisk_messages.h"
#include "archive/safe_files.h"
#include "core/console_text.h"

namespace orrisk {

namespace {

// A row with the narrowest name column takes 24+15+4+8+7+7+6 characters and six spaces, 77 in all;
// a change to the row's format in write_listing has to change this too.
constexpr int kRuleWidth = 77;
constexpr size_t kNameColumn = 24;

// Gives local time, so one entry lists differently under another time zone, and an empty text when
// the time cannot be converted. The buffer leaves 63 characters for the result, far more than the
// formats used here need.
std::string format_time(uint32_t t, const char* format) {
  std::time_t value = static_cast<std::time_t>(t);
  std::tm local;
  char text[64] = "";
  if (localtime_r(&value, &local) != nullptr) std::strftime(text, sizeof text, format, &local);
  return text;
}

// An archive that begins past the start of its file has a stub ahead of it, which makes it the
// self-extracting form.
const char* form_name(const ArchiveState& state) { return state.start_offset > 0 ? "SFX" : "OXA"; }

void write_rule(FILE* out, int width) {
  for (int i = 0; i < width; ++i) std::fputc('-', out);
  std::fputc('\n', out);
}

// Returning false lets callers set the reason and their result in one expression, as in `ok = done
// || fail(reason, text)`. A null `reason` is allowed.
bool fail(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

// Writes an entry's stored data into the new file `fd`, which it closes.
bool write_entry_data(FILE* archive, const ArchiveEntry& entry, int fd) {
  // Once fdopen succeeds the stream owns the descriptor and fclose ends both; when it fails, or
  // there is no archive, `fd` has to be closed by hand. Callers therefore must not close it on
  // either path.
  FILE* out = archive != nullptr ? fdopen(fd, "wb") : nullptr;
  if (out == nullptr) {
    close(fd);
    return false;
  }
  int64_t copied = copy_bytes(archive, entry.data_position, entry.compressed_size, out);
  // fclose stands first so that it runs even after a short copy. Its result counts as well,
  // because buffered bytes may only reach the disk, or fail to, at that point.
  return std::fclose(out) == 0 && copied == static_cast<int64_t>(entry.compressed_size);
}

// The same as fail, for the lookups that answer with an index and use -1 for none.
int fail_index(std::string* reason, const char* text) {
  fail(reason, text);
  return -1;
}

// Restores an entry into a new work file beside the archive, made with
// `mode`; true when the method ran and left a file at `*result_path`.
bool restore_through(FILE* archive, const MethodTable& methods, const ArchiveEntry& entry, const std::string& work_stem,
                     mode_t mode, std::string* result_path) {
  result_path->clear();
  // Stored data is already the result, so it is copied straight into a file made with the final
  // `mode`, with no second work file.
  if (entry.method == kMethodStored) {
    int fd = create_work_file(AT_FDCWD, work_stem, mode, result_path);
    if (fd < 0) return false;
    if (write_entry_data(archive, entry, fd)) return true;
    remove_work_file(*result_path);
    result_path->clear();
    return false;
  }
  // The range has to be tested before the table is indexed: it has five slots, while a method
  // number can lie outside them, as kMethodFailed (255) does.
  if (entry.method < kMethodVelmar || entry.method > kMethodGlimmet || methods.convert[entry.method] == nullptr) {
    return false;
  }
  std::string copy_path;
  // The file converters take paths, so the coded bytes are first copied out of the archive into a
  // file of their own. Only its owner can read it; `mode` applies to the result alone.
  int fd = create_work_file(AT_FDCWD, work_stem, 0600, &copy_path);
  if (fd < 0) return false;
  bool ok = write_entry_data(archive, entry, fd);
  const std::string result = work_file_name(work_stem);
  ok = ok && claim_work_file(result, mode);
  if (ok) {
    methods.convert[entry.method](copy_path.c_str(), result.c_str(), nullptr);
    // Even with the check off, a conversion that left nothing is a failure.
    ok = is_regular_file(result);
    if (!ok) remove_work_file(result);
  }
  // The coded copy goes on success and failure alike, and the caller learns of a result path only
  // when there is a result to remove or place.
  remove_work_file(copy_path);
  if (ok) *result_path = result;
  return ok;
}

// The stream call that restores the entry in memory, or null when it goes
// through work files; stored entries are their own bytes.
ConvertStreamsFn memory_restorer(const MethodTable& methods, const ArchiveEntry& entry) {
  // Both sides must fit the limit of 32 MiB: an entry of 10 MiB that restores to 40 MiB goes
  // through work files, although its coded form is small.
  if (entry.compressed_size > kMemoryConversionLimit || entry.original_size > kMemoryConversionLimit) return nullptr;
  if (entry.method < kMethodVelmar || entry.method > kMethodGlimmet) return nullptr;
  // A null slot in the table also sends the entry through work files. Null is the answer for
  // stored entries too, so the caller has to tell those apart itself.
  return methods.convert_streams[entry.method];
}

// The entry's data read once and restored in memory; false when its
// library fails.
bool restore_in_memory(FILE* archive, ConvertStreamsFn restorer, const ArchiveEntry& entry, ByteBuffer* bytes) {
  ByteBuffer data;
  if (!read_into(archive, entry.data_position, entry.compressed_size, &data)) return false;
  // No restorer means a stored entry here, so the buffer just read is handed over without a copy.
  if (restorer == nullptr) {
    *bytes = std::move(data);
    return true;
  }
  // The original size is the most the output may take, so a longer one fails here. A shorter one
  // passes and is found only by the size comparison in restore_entry_to, when the check is on.
  return convert_in_memory(restorer, data.data(), data.size(), entry.original_size, bytes);
}

// crc32_file answers 0 for a file it cannot read, a value an entry's register could also have; the
// size of -1 it then reports equals no entry's size, so such a file never matches.
bool matches_entry(const std::string& path, const ArchiveEntry& entry) {
  int64_t size = -1;
  uint32_t crc = crc32_file(path, &size);
  return size == static_cast<int64_t>(entry.original_size) && crc == entry.crc;
}

// Extracted files get 0666 minus the umask, as a new file does.
constexpr mode_t kExtractedMode = 0666;
// For the results of a test, which are checked and then removed, so nobody but the owner needs to
// read them.
constexpr mode_t kPrivateMode = 0600;

}  // namespace

// `shown` holds indices into state.entries, listed in the order given; null lists every present
// entry. The indices are used without a check, so they must be valid ones.
void write_listing(FILE* out, const ArchiveState& state, ListFormat format, const std::vector<int>* shown) {
  const ListingInfo& info = state.listing;
  // The version is kept in tenths: 7 prints as v0.7 and 12 would print as v1.2.
  const int major = info.version / 10;
  const int minor = info.version % 10;
  std::vector<const ArchiveEntry*> entries;
  int present = 0;
  for (const ArchiveEntry& e : state.entries) {
    if (!e.present) continue;
    ++present;
    if (shown == nullptr) entries.push_back(&e);
  }
  if (shown != nullptr) {
    for (int i : *shown) entries.push_back(&state.entries[static_cast<size_t>(i)]);
  }
  // A choice of entries is summed over the part of the archive they take;
  // the whole archive is the archive file, stub and trailer included.
  const bool whole = static_cast<int>(entries.size()) == present;
  int64_t total_original = 0;
  int64_t total_stored = whole ? info.archive_size : 0;
  uint32_t last_changed = 0;
  // Taken over all present entries even when only some are shown, since the heading describes the
  // archive.
  for (const ArchiveEntry& e : state.entries) {
    if (e.present && e.time > last_changed) last_changed = e.time;
  }
  for (const ArchiveEntry* e : entries) {
    total_original += e->original_size;
    if (!whole) total_stored += e->total_length;
  }
  const int count = static_cast<int>(entries.size());
  // Percent of the original that remains, so 250 bytes from 1000 give 25.00; an empty original
  // gives 0 instead of a division by zero.
  auto ratio = [](double part, double whole_size) { return whole_size > 0 ? part * 100.0 / whole_size : 0.0; };
  const char* form = form_name(state);
  const std::string archive_name = printable_name(info.archive_name);
  const char* name = archive_name.c_str();
  switch (format) {
    case ListFormat::simple:
      std::fprintf(out, "<%s v%i.%i ARCHIVE \"%s\">\n", form, major, minor, name);
      for (const ArchiveEntry* e : entries) std::fprintf(out, "%s\n", printable_name(e->name).c_str());
      return;
    case ListFormat::multiarc:
      std::fprintf(out, "[%s v%i.%i ARCHIVE \"%s\"]\n", form, major, minor, name);
      for (const ArchiveEntry* e : entries) {
        std::fprintf(out, "%s\n%s %ld\n", printable_name(e->name).c_str(),
                     format_time(e->time, "%d/%m/%y %H:%M:%S").c_str(), static_cast<long>(e->original_size));
      }
      return;
    case ListFormat::csv:
    case ListFormat::standard:
      break;
  }
  std::fprintf(out, "%s v%i.%i ARCHIVE \"%s\" (LAST CHANGED %s)\n", form, major, minor, name,
               format_time(last_changed, "%d/%m/%y %H:%M").c_str());
  if (format == ListFormat::csv) {
    std::fprintf(out, "%s;%s;%s;%s;%s;%s;%s\n", "file name", "last changed", "compression method", "crc32",
                 "original size", "compressed size", "compression ratio");
    for (const ArchiveEntry* e : entries) {
      // The entry keeps the raw CRC register, and the inversion gives the customary CRC-32: an
      // empty file's register is still the start value FFFFFFFF and prints as 00000000.
      std::fprintf(out, "%s;%s;%s;%08X;%ld;%ld;%.2f%%\n", printable_name(e->name).c_str(),
                   format_time(e->time, "%d/%m/%y %H:%M").c_str(), method_type_name(e->method), e->crc ^ 0xFFFFFFFFu,
                   static_cast<long>(e->original_size), static_cast<long>(e->compressed_size),
                   ratio(e->compressed_size, e->original_size));
    }
    return;
  }
  // The name column holds the longest name whole, counted in characters so
  // that UTF-8 names line up; never narrower than the classic 24.
  std::vector<std::string> names;
  size_t width = kNameColumn;
  for (const ArchiveEntry* e : entries) {
    names.push_back(printable_name(e->name));
    width = std::max(width, character_count(names.back()));
  }
  // The rule grows with the name column: a longest name of 30 characters gives 77 + 6 = 83.
  const int rule = kRuleWidth + static_cast<int>(width - kNameColumn);
  write_rule(out, rule);
  std::fprintf(out, "%-*s %-15s %-4s %-8s %7s %7s %6s\n", static_cast<int>(width), "FILENAME", "LAST_CHANGED", "TYP",
               "CRC32", "SIZE(O)", "SIZE(C)", "RATIO");
  for (size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry* e = entries[i];
    std::fputs(names[i].c_str(), out);
    // Padded by hand because printf's field width counts bytes, which would shift the columns
    // after a name with multi-byte characters.
    for (size_t pad = character_count(names[i]); pad < width; ++pad) std::fputc(' ', out);
    // Sizes are in units of 1024 bytes, rounded up: 0 stays 0, 1 and 1024 show 1, 1025 shows 2.
    // Widening to 64 bits first keeps the added 1023 from wrapping a size near the 32-bit limit.
    std::fprintf(out, " %-15s %-4s %08X %7ld %7ld %6.2f\n", format_time(e->time, "%d/%m/%y %H:%M").c_str(),
                 method_type_name(e->method), e->crc ^ 0xFFFFFFFFu,
                 static_cast<long>((static_cast<int64_t>(e->original_size) + 1023) / 1024),
                 static_cast<long>((static_cast<int64_t>(e->compressed_size) + 1023) / 1024),
                 ratio(e->compressed_size, e->original_size));
  }
  write_rule(out, rule);
  // The totals round down, unlike the rows: three files of 100 bytes show 1 each but total 0kb.
  // The ratio uses the exact byte sums.
  std::fprintf(out, "TOTAL %i FILES, %ldkb COMPRESSED TO %ldkb (%.2f%%)\n", count,
               static_cast<long>(total_original / 1024), static_cast<long>(total_stored / 1024),
               ratio(static_cast<double>(total_stored), static_cast<double>(total_original)));
}

// Accepts relative names that cannot climb out of their folder. Both slashes separate components,
// so `a/../b` and `a\..\b` are refused, while `a..b` passes. A name ending in a slash is refused
// because its last component is empty; empty or `.` components further up are let through.
bool is_safe_stored_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find_first_of("/\\", start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return false;
    // The last component names the file itself.
    if (end == std::string::npos) return !part.empty() && part != ".";
    start = end + 1;
  }
}

// Makes the checks of a test first, then adds the names. The output path is checked as well as the
// stored name because the caller passes it separately and the two may differ.
int find_entry_to_extract(const ArchiveState& state, int index, const std::string& output_path, std::string* reason) {
  index = find_entry_to_test(state, index, reason);
  if (index < 0) return -1;
  const ArchiveEntry& entry = state.entries[static_cast<size_t>(index)];
  if (!is_safe_stored_name(entry.name) || !is_safe_stored_name(output_path)) {
    return fail_index(reason, kReasonUnsafePath);
  }
  return index;
}

// Deleted and replaced entries stay in the list with `present` false, so they count as not found.
// The test for a negative index comes before the cast, which would turn -1 into a huge number.
int find_entry_to_test(const ArchiveState& state, int index, std::string* reason) {
  if (!state.is_open) return fail_index(reason, kReasonNotOpened);
  const bool present = index >= 0 && static_cast<size_t>(index) < state.entries.size() &&
                       state.entries[static_cast<size_t>(index)].present;
  return present ? index : fail_index(reason, kReasonNotFound);
}

// The result arrives either in `bytes` or as a work file at `result_path`, not both. `matches`
// stays false when `check_crc` is off, so callers must look at that setting before they read it.
// `extracting` only chooses the mode of a work file.
RestoredEntry restore_entry_to(FILE* archive, const MethodTable& methods, const ArchiveEntry& entry, bool check_crc,
                               const std::string& work_stem, bool extracting) {
  RestoredEntry restored;
  const ConvertStreamsFn restorer = memory_restorer(methods, entry);
  const bool stored_small = entry.method == kMethodStored && entry.compressed_size <= kMemoryConversionLimit;
  if (restorer != nullptr || stored_small) {
    restored.restored = restore_in_memory(archive, restorer, entry, &restored.bytes);
    // The cheap size comparison comes first, so the CRC is computed only over a result of the
    // right length.
    restored.matches = restored.restored && check_crc && restored.bytes.size() == entry.original_size &&
                       crc32_of(restored.bytes.data(), restored.bytes.size()) == entry.crc;
    return restored;
  }
  restored.restored = restore_through(archive, methods, entry, work_stem, extracting ? kExtractedMode : kPrivateMode,
                                      &restored.result_path);
  restored.matches = restored.restored && check_crc && matches_entry(restored.result_path, entry);
  return restored;
}

// Moves a result from memory into a work file, after which place_extracted takes its file route.
// `matches` keeps its value from the check in memory. If the file cannot be written whole,
// `restored` turns false and the entry is later reported as not extracted.
void keep_restored_in_file(RestoredEntry* restored, const std::string& work_stem) {
  if (restored->bytes.empty()) return;
  std::string path;
  int fd = create_work_file(AT_FDCWD, work_stem, kExtractedMode, &path);
  FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (fd >= 0 && out == nullptr) close(fd);
  bool ok =
      out != nullptr && std::fwrite(restored->bytes.data(), 1, restored->bytes.size(), out) == restored->bytes.size();
  // fclose comes before `ok` in the chain so that the stream is closed even after a short write.
  ok = out != nullptr && std::fclose(out) == 0 && ok;
  restored->bytes.reset();
  if (ok) {
    restored->result_path = path;
  } else {
    remove_work_file(path);
    restored->restored = false;
  }
}

// Drops the data but leaves the flags `restored` and `matches` alone; test_entry reads them after
// this call.
void discard_restored(RestoredEntry* restored) {
  restored->bytes.reset();
  remove_work_file(restored->result_path);
  restored->result_path.clear();
}

bool place_extracted(const ArchiveOptions& options, int root, const std::string& output_path, const ArchiveEntry& entry,
                     RestoredEntry* restored, std::string* reason) {
  bool ok = restored->restored || fail(reason, kReasonExtracting);
  if (ok && options.check_crc && !restored->matches) ok = fail(reason, kReasonExtracting);
  std::string leaf;
  // The folder is opened only for a result that passed, and from here a negative `folder` stands
  // for every earlier failure, whose reason is already set.
  int folder = ok ? open_entry_folder(root, output_path, &leaf, reason) : -1;
  if (folder < 0) ok = false;
  Placement how;
  how.policy = options.policy;
  how.time = entry.time;
  // Points into `entry`, which must outlive the placing. With the check off, the null pointer and
  // the size of -1 say that there is nothing to compare.
  how.crc = options.check_crc ? &entry.crc : nullptr;
  how.size = options.check_crc ? static_cast<int64_t>(entry.original_size) : -1;
  // What precedes the leaf, slash included: `docs/a.txt` has 5 characters there, leaving 260 - 5 =
  // 255 for the leaf. A folder part of 260 or more gives 0, as the unsigned subtraction would
  // wrap.
  const size_t folder_part = output_path.size() - leaf.size();
  how.room = kMaxNameLength > folder_part ? kMaxNameLength - folder_part : 0;
  // ByteBuffer::empty tests the pointer, not the size, so a stored entry of zero bytes still
  // counts as held in memory and takes this way.
  if (ok && !restored->bytes.empty()) {
    ok = place_bytes(restored->bytes.data(), restored->bytes.size(), folder, how, &leaf, reason);
    close(folder);
    discard_restored(restored);
    return ok;
  }
  // Held open from here on, so the file placed is the one checked.
  int fd = folder >= 0 ? open(restored->result_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (folder >= 0 && fd < 0) ok = fail(reason, kReasonExtracting);
  if (ok && fd >= 0) {
    ok = place_work_file(restored->result_path, fd, folder, how, &leaf, reason);
    // Cleared whatever the outcome, so that discard_restored below does not touch a path already
    // handed to place_work_file.
    restored->result_path.clear();
  } else {
    ok = false;
  }
  if (fd >= 0) close(fd);
  if (folder >= 0) close(folder);
  discard_restored(restored);
  return ok;
}

bool extract_entry(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options, int index,
                   const std::string& output_path, std::string* reason) {
  index = find_entry_to_extract(state, index, output_path, reason);
  if (index < 0) return false;
  // Opened before the entry is restored, so an unusable target folder fails without the cost of a
  // conversion. It stays open until the result is placed, and this function closes it.
  int root = open_extract_root(options.target_dir, reason);
  if (root < 0) return false;
  const ArchiveEntry& entry = state.entries[index];
  RestoredEntry restored = restore_entry_to(state.file, methods, entry, options.check_crc, state.work_stem, true);
  bool ok = place_extracted(options, root, output_path, entry, &restored, reason);
  close(root);
  return ok;
}

bool test_entry(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options, int index,
                std::string* reason) {
  index = find_entry_to_test(state, index, reason);
  if (index < 0) return false;
  const ArchiveEntry& entry = state.entries[index];
  RestoredEntry restored = restore_entry_to(state.file, methods, entry, options.check_crc, state.work_stem, false);
  discard_restored(&restored);
  // A conversion that failed outright gets the same reason as a wrong checksum. With the check
  // off, having been restored is enough to pass.
  return restored.restored && (!options.check_crc || restored.matches) ? true : fail(reason, kReasonCrcMismatch);
}

}  // namespace orrisk
