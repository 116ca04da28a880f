// Listing, extraction and test of stored files; everything the
// self-extractor needs besides the container itself.
#include "archive/archive_read.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "archive/orrisk_messages.h"

namespace orrisk {

namespace {

// Prints listings of an open archive and restores its entries for extraction and test. To restore,
// an entry's data is copied to a work file, the method turns that copy into a result file, and the
// result's size and CRC are compared with the entry. extract_entry and test_entry run this path in
// one call. find_entry_to_extract, find_entry_to_test, restore_entry_to and place_extracted offer
// it in steps, where the restoring step uses only its arguments and no ArchiveState. Failures come
// back as false or -1 with a text in `reason`.
constexpr int kRuleWidth = 77;

std::string format_time(uint32_t t, const char* format) {
  std::time_t value = static_cast<std::time_t>(t);
  std::tm local;
  char text[64] = "";
  // The time is shown in the local time zone; a value that cannot be converted leaves the text
  // empty.
  if (localtime_r(&value, &local) != nullptr) std::strftime(text, sizeof text, format, &local);
  return text;
}

// A start offset above 0 means that other bytes stand before the first entry.
const char* form_name(const ArchiveState& state) { return state.start_offset > 0 ? "SFX" : "OXA"; }

void write_rule(FILE* out) {
  for (int i = 0; i < kRuleWidth; ++i) std::fputc('-', out);
  std::fputc('\n', out);
}

bool fail(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

bool copy_entry_data(FILE* archive, const ArchiveEntry& entry, const std::string& path) {
  // An archive opened without an existing file has a null handle. copy_bytes moves the handle's
  // position, so calls that overlap need a handle each.
  if (archive == nullptr) return false;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  int64_t copied = copy_bytes(archive, entry.data_position, entry.compressed_size, out);
  return std::fclose(out) == 0 && copied == static_cast<int64_t>(entry.compressed_size);
}

int fail_index(std::string* reason, const char* text) {
  fail(reason, text);
  return -1;
}

// Falls back to copying when the work file and the target lie on different
// file systems, where a rename cannot move it.
bool move_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  FILE* out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  // If the size cannot be determined it is -1, copy_bytes then returns 0, and the comparison below
  // fails, so the source is kept.
  int64_t size = file_size(from);
  int64_t copied = copy_bytes(in, 0, size, out);
  std::fclose(in);
  bool ok = std::fclose(out) == 0 && copied == size;
  if (!ok) {
    // A partial target is removed and `from` stays, so a failed move loses no data.
    std::remove(to.c_str());
    return false;
  }
  std::remove(from.c_str());
  return true;
}

// Restores an entry into `result_path` through a copy of its data at
// `copy_path`; true when the method ran and left a file there.
bool restore_through(FILE* archive, const MethodTable& methods, const ArchiveEntry& entry,
                     const std::string& copy_path, const std::string& result_path) {
  bool ok = copy_entry_data(archive, entry, copy_path);
  if (ok) {
    if (entry.method == kMethodStored) {
      // The copy already is the result for a stored entry, so it is moved, not converted, and is
      // usually gone before the clean-up below.
      ok = move_file(copy_path, result_path);
    } else if (entry.method >= kMethodVelmar && entry.method <= kMethodGlimmet &&
               methods.convert[entry.method] != nullptr) {
      // The converter's return value is not used: a file at result_path counts as restored, and
      // comparing its content is left to the callers.
      methods.convert[entry.method](copy_path.c_str(), result_path.c_str(), nullptr);
      // Even with the check off, a conversion that left nothing is a failure.
      ok = path_exists(result_path);
    } else {
      ok = false;
    }
  }
  if (path_exists(copy_path)) std::remove(copy_path.c_str());
  return ok;
}

bool restore_entry(ArchiveState& state, const MethodTable& methods, const ArchiveEntry& entry,
                   const std::string& result_path) {
  // The suffix must differ from the "t.tmp" of test_entry. Neither file exists yet when the names
  // are chosen, so equal suffixes would give one path for both copy and result.
  return restore_through(state.file, methods, entry, temp_path(state.path, "x.tmp"), result_path);
}

// Where an extracted file goes under the existing-file policy, with its
// directories made.
bool choose_target(const ArchiveOptions& options, const std::string& output_path, std::string* target,
                   std::string* reason) {
  *target = output_path;
  if (path_exists(*target)) {
    switch (options.policy) {
      case ExistingFilePolicy::rename:
        while (path_exists(*target)) {
          // Each round adds one '_', as in "a.txt", "a_.txt", "a__.txt"; the limit ends the search
          // once a taken name is longer than 260 bytes.
          if (static_cast<int>(target->size()) > kMaxNameLength) return fail(reason, kReasonRenameSkipped);
          *target = insert_underscore(*target);
        }
        break;
      case ExistingFilePolicy::skip:
        return fail(reason, kReasonFileExists);
      case ExistingFilePolicy::overwrite:
        std::remove(target->c_str());
        // The file system is asked again because a removal can fail, for example on a directory
        // that is not empty.
        if (path_exists(*target)) return fail(reason, kReasonCannotOverwrite);
        break;
    }
  } else if (!create_parent_directories(*target)) {
    return fail(reason, kReasonCannotCreatePath);
  }
  return true;
}

bool matches_entry(const std::string& path, const ArchiveEntry& entry) {
  int64_t size = -1;
  uint32_t crc = crc32_file(path, &size);
  // An unreadable file has size -1, which no stored size equals, so it does not match. Both CRC
  // values are uninverted registers and compare directly.
  return size == static_cast<int64_t>(entry.original_size) && crc == entry.crc;
}

}  // namespace

void write_listing(FILE* out, const ArchiveState& state, ListFormat format) {
  const ListingInfo& info = state.listing;
  const int major = info.version / 10;
  const int minor = info.version % 10;
  int64_t total_original = 0;
  uint32_t last_changed = 0;
  int count = 0;
  for (const ArchiveEntry& e : state.entries) {
    // Deleted and replaced entries stay in the list with `present` false, so each loop here has to
    // skip them.
    if (!e.present) continue;
    total_original += e.original_size;
    if (e.time > last_changed) last_changed = e.time;
    ++count;
  }
  // An original size of 0 gives 0.0 and avoids a division by zero; 25 of 200 gives 12.5.
  auto ratio = [](double part, double whole) { return whole > 0 ? part * 100.0 / whole : 0.0; };
  const char* form = form_name(state);
  const char* name = info.archive_name.c_str();
  switch (format) {
    case ListFormat::simple:
      std::fprintf(out, "<%s v%i.%i ARCHIVE \"%s\">\n", form, major, minor, name);
      for (const ArchiveEntry& e : state.entries) {
        if (e.present) std::fprintf(out, "%s\n", e.name.c_str());
      }
      return;
    case ListFormat::multiarc:
      std::fprintf(out, "[%s v%i.%i ARCHIVE \"%s\"]\n", form, major, minor, name);
      for (const ArchiveEntry& e : state.entries) {
        if (!e.present) continue;
        std::fprintf(out, "%s\n%s %ld\n", e.name.c_str(), format_time(e.time, "%d/%m/%y %H:%M:%S").c_str(),
                     static_cast<long>(e.original_size));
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
    for (const ArchiveEntry& e : state.entries) {
      if (!e.present) continue;
      // The entry holds the raw register; inverting it gives the usual CRC-32 value that other
      // tools show.
      std::fprintf(out, "%s;%s;%s;%08X;%ld;%ld;%.2f%%\n", e.name.c_str(),
                   format_time(e.time, "%d/%m/%y %H:%M").c_str(), method_type_name(e.method), e.crc ^ 0xFFFFFFFFu,
                   static_cast<long>(e.original_size), static_cast<long>(e.compressed_size),
                   ratio(e.compressed_size, e.original_size));
    }
    return;
  }
  write_rule(out);
  std::fprintf(out, "%-24s %-15s %-4s %-8s %7s %7s %6s\n", "FILENAME", "LAST_CHANGED", "TYP", "CRC32", "SIZE(O)",
               "SIZE(C)", "RATIO");
  for (const ArchiveEntry& e : state.entries) {
    if (!e.present) continue;
    // Names are cut and padded to 24 characters to keep the columns aligned. Sizes are in KiB
    // rounded up: 1 and 1024 bytes show 1, 1025 shows 2.
    std::fprintf(out, "%-24.24s %-15s %-4s %08X %7ld %7ld %6.2f\n", e.name.c_str(),
                 format_time(e.time, "%d/%m/%y %H:%M").c_str(), method_type_name(e.method), e.crc ^ 0xFFFFFFFFu,
                 static_cast<long>((static_cast<int64_t>(e.original_size) + 1023) / 1024),
                 static_cast<long>((static_cast<int64_t>(e.compressed_size) + 1023) / 1024),
                 ratio(e.compressed_size, e.original_size));
  }
  write_rule(out);
  // Totals round down, unlike the rows, so a single 1500-byte file shows 2 above and 1 here. The
  // compressed total is the whole archive file with headers and trailer, so the ratio can exceed
  // 100.
  std::fprintf(out, "TOTAL %i FILES, %ldkb COMPRESSED TO %ldkb (%.2f%%)\n", count,
               static_cast<long>(total_original / 1024), static_cast<long>(info.archive_size / 1024),
               ratio(static_cast<double>(info.archive_size), static_cast<double>(total_original)));
}

// Refuses empty and absolute names, names with a ':' and names with a ".." component, with either
// slash as separator. Whole components are compared, so "a/../b" is refused while "a..b" passes.
bool is_safe_stored_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) return false;
  size_t start = 0;
  // The bound includes size() so that a last, possibly empty, component is looked at too; after it
  // start becomes size() + 1 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

bool create_parent_directories(const std::string& path) {
  // The search starts at 1 to pass over a leading '/', and the last component is not made:
  // "a/b/c.txt" creates "a" and then "a/b".
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (is_directory(dir)) continue;
    // A failed mkdir is accepted if the directory exists by now, since something else may have
    // made it after the test above.
    if (mkdir(dir.c_str(), 0711) != 0 && !is_directory(dir)) return false;
  }
  return true;
}

int find_entry_to_extract(const ArchiveState& state, const std::string& name, const std::string& output_path,
                          std::string* reason) {
  if (!state.is_open) return fail_index(reason, kReasonNotOpened);
  int index = static_cast<int>(name.size()) > kMaxNameLength ? -1 : find_entry(state, name);
  if (index < 0) return fail_index(reason, kReasonNotFound);
  const ArchiveEntry& entry = state.entries[index];
  // Both names are tested because the output path comes from the caller and may differ from the
  // stored name.
  if (!is_safe_stored_name(entry.name) || !is_safe_stored_name(output_path)) {
    return fail_index(reason, kReasonUnsafePath);
  }
  return index;
}

int find_entry_to_test(const ArchiveState& state, const std::string& name, std::string* reason) {
  if (!state.is_open) return fail_index(reason, kReasonNotOpened);
  int index = static_cast<int>(name.size()) > kMaxNameLength ? -1 : find_entry(state, name);
  // No path test is needed here: test_entry writes under work names derived from the archive's
  // path, not under the stored name.
  return index >= 0 ? index : fail_index(reason, kReasonNotFound);
}

RestoredEntry restore_entry_to(FILE* archive, const MethodTable& methods, const ArchiveEntry& entry,
                               bool check_crc, const std::string& copy_path, const std::string& result_path) {
  RestoredEntry restored;
  restored.restored = restore_through(archive, methods, entry, copy_path, result_path);
  // With the check off `matches` stays false, so callers must look at check_crc before reading it.
  // The result file is left for the caller to move or remove.
  restored.matches = restored.restored && check_crc && matches_entry(result_path, entry);
  return restored;
}

bool place_extracted(const ArchiveOptions& options, const std::string& output_path, const RestoredEntry& restored,
                     const std::string& result_path, std::string* reason) {
  std::string target;
  bool ok = choose_target(options, output_path, &target, reason);
  // The result is moved only once a target was granted, so a skipped file keeps its existing
  // content.
  if (ok && !(restored.restored && move_file(result_path, target))) ok = fail(reason, kReasonExtracting);
  // A mismatch fails the entry after the move, and the file stays at the target, as it does in
  // extract_entry.
  if (ok && options.check_crc && !restored.matches) ok = fail(reason, kReasonExtracting);
  // A result is still here when the target was refused or the move failed.
  if (path_exists(result_path)) std::remove(result_path.c_str());
  return ok;
}

bool extract_entry(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options,
                   const std::string& name, const std::string& output_path, std::string* reason) {
  const int index = find_entry_to_extract(state, name, output_path, reason);
  if (index < 0) return false;
  const ArchiveEntry& entry = state.entries[index];
  std::string target;
  if (!choose_target(options, output_path, &target, reason)) return false;
  // The target itself is the result path, so a method's output needs no second move; the check
  // below reads it back from there.
  if (!restore_entry(state, methods, entry, target)) return fail(reason, kReasonExtracting);
  if (options.check_crc && !matches_entry(target, entry)) return fail(reason, kReasonExtracting);
  return true;
}

bool test_entry(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options,
                const std::string& name, std::string* reason) {
  const int index = find_entry_to_test(state, name, reason);
  if (index < 0) return false;
  const ArchiveEntry& entry = state.entries[index];
  std::string result_path = temp_path(state.path, "t.tmp");
  bool ok = restore_entry(state, methods, entry, result_path);
  if (ok && options.check_crc) ok = matches_entry(result_path, entry);
  if (path_exists(result_path)) std::remove(result_path.c_str());
  // A restore that failed and a content mismatch both get this one reason.
  return ok ? true : fail(reason, kReasonCrcMismatch);
}

}  // namespace orrisk
