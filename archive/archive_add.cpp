// Adding and deleting files: the file list, stored names, the choice of
// compressor, and the entries written into the pending archive.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "archive/archive_memory.h"
#include "archive/archive_write.h"
#include "archive/orrisk_messages.h"
#include "archive/safe_files.h"
#include "core/console_text.h"

namespace orrisk {

namespace {

// Returns false itself, so a check can record its reason and leave in one statement. A null reason
// is allowed and the text is then dropped.
bool fail(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Conversion outputs hold the user's data: no one else may read them.
constexpr mode_t kWorkFileMode = 0600;

// An argument naming a link to a directory is walked; links met inside are
// listed, never entered, so a link loop cannot walk for ever.
void walk_directory(const std::string& path, bool is_argument, std::vector<std::string>& list) {
  struct stat st;
  // The test on is_argument comes first, so lstat is skipped for a path the user typed. lstat
  // looks at the link itself, whereas opendir below would follow it into its target.
  bool is_link = !is_argument && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  DIR* dir = is_link ? nullptr : opendir(path.c_str());
  // Whatever cannot be opened as a directory ends up here: plain files, links, missing paths and
  // unreadable directories. Each becomes one list entry, and plan_add later gives the reason for
  // those it refuses.
  if (dir == nullptr) {
    list.push_back(path);
    return;
  }
  // The names are gathered and the directory closed before going deeper, so a deep tree holds only
  // one directory handle at a time. Names keep the order of readdir, unsorted, and an empty
  // directory adds nothing to the list.
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir)) {
    std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // A trailing separator on the argument is not doubled, so "pics/" lists
  // "pics/a.jpg" and its contents keep names relative to it.
  const bool ends_in_separator = !path.empty() && is_separator(path.back());
  for (const std::string& name : names) {
    walk_directory(ends_in_separator ? path + name : path + "/" + name, false, list);
  }
}

std::string lower_extension(const std::string& path) {
  size_t dot = extension_position(path);
  std::string ext = dot == std::string::npos ? std::string() : path.substr(dot);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 would give where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Only "failed" lets choose_method try another compressor. "stored" means the output was not
// smaller than the original, and "broken" means an empty output that still passed the check.
enum class Attempt { failed, chosen, stored, broken };

// One library call of the dispatch, with the size rules and the check that
// the output decodes back to the original.
Attempt attempt(ConvertFileFn convert, const std::string& path, const std::string& output_path,
                const std::string& verify_path, int64_t original_size, uint32_t crc, uint32_t* compressed_size) {
  // Each call writes into a file just made for it: a library that failed
  // removed its output, and the name must not be taken over in between.
  if (convert == nullptr || !claim_work_file(output_path, kWorkFileMode)) return Attempt::failed;
  if (!convert(path.c_str(), output_path.c_str(), nullptr)) {
    std::remove(output_path.c_str());
    return Attempt::failed;
  }
  int64_t size = file_size(output_path);
  if (size >= original_size || size < 0) return Attempt::stored;
  bool decoded =
      claim_work_file(verify_path, kWorkFileMode) && convert(output_path.c_str(), verify_path.c_str(), nullptr);
  int64_t decoded_size = -1;
  uint32_t decoded_crc = decoded ? crc32_file(verify_path, &decoded_size) : 0;
  std::remove(verify_path.c_str());
  if (!decoded || decoded_size != original_size || decoded_crc != crc) {
    std::remove(output_path.c_str());
    return Attempt::failed;
  }
  if (size == 0) return Attempt::broken;
  *compressed_size = static_cast<uint32_t>(size);
  return Attempt::chosen;
}

// attempt() in memory: the library's stream call on the file's bytes, and
// the same check on what it gives, byte for byte.
Attempt attempt_in_memory(ConvertStreamsFn convert, const ByteBuffer& original, ByteBuffer* coded,
                          uint32_t* compressed_size) {
  // A result no smaller than the file is not used, so room for the file's
  // size is all the output ever needs.
  if (!convert_in_memory(convert, original.data(), original.size(), original.size(), coded)) return Attempt::failed;
  if (coded->size() >= original.size()) {
    coded->reset();
    return Attempt::stored;
  }
  ByteBuffer decoded;
  const bool same = convert_in_memory(convert, coded->data(), coded->size(), original.size(), &decoded) &&
                    decoded.size() == original.size() &&
                    (original.size() == 0 || std::memcmp(decoded.data(), original.data(), original.size()) == 0);
  if (!same) {
    coded->reset();
    return Attempt::failed;
  }
  if (coded->size() == 0) return Attempt::broken;
  *compressed_size = static_cast<uint32_t>(coded->size());
  return Attempt::chosen;
}

// normalise_name without "." components; "" when a ".." one is there or
// nothing is left.
std::string clean_stored_name(const std::string& stored_name) {
  const std::string name = normalise_name(stored_name);
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return std::string();
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

bool pending_has_name(const ArchiveState& state, const std::string& name) {
  return state.pending_names.count(folded_name(name)) > 0;
}

}  // namespace

std::vector<std::string> build_file_list(const std::vector<std::string>& arguments) {
  std::vector<std::string> list;
  for (const std::string& a : arguments) walk_directory(a, true, list);
  return list;
}

std::vector<std::string> drop_own_files(const ArchiveState& state, const std::vector<std::string>& list) {
  auto identity = [](const struct stat& st) { return std::make_pair(st.st_dev, st.st_ino); };
  std::vector<std::pair<dev_t, ino_t>> own;
  struct stat st;
  for (FILE* f : {state.file, state.pending_file}) {
    if (f != nullptr && fstat(fileno(f), &st) == 0) own.push_back(identity(st));
  }
  const size_t slash = state.path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "." : state.path.substr(0, slash + 1);
  const std::string base = base_name(state.path);
  struct stat folder_stat;
  const bool have_folder = stat(folder.c_str(), &folder_stat) == 0;
  std::vector<std::string> kept;
  for (const std::string& path : list) {
    bool mine = lstat(path.c_str(), &st) == 0 && std::find(own.begin(), own.end(), identity(st)) != own.end();
    // Work files and the lock, this run's or a killed run's, by their
    // names in the archive's own folder.
    if (!mine && have_folder && is_work_file_name(base_name(path), base)) {
      const size_t cut = path.find_last_of("/\\");
      struct stat in;
      mine = stat(cut == std::string::npos ? "." : path.substr(0, cut + 1).c_str(), &in) == 0 &&
             identity(in) == identity(folder_stat);
    }
    if (!mine) kept.push_back(path);
  }
  return kept;
}

// Finds the leading directories shared by all arguments, cut just after a separator so that no
// name is split. For "a/b/x" and "a/c/y" it starts with "a/b/", finds that the second argument
// differs, shortens to "a/" and returns that. The callers drop that many characters, which stores
// the files as "b/x" and "c/y".
std::string common_prefix(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::string();
  const std::string& first = arguments[0];
  size_t cut = first.find_last_of("/\\");
  std::string prefix = cut == std::string::npos ? std::string() : first.substr(0, cut + 1);
  for (size_t i = 1; i < arguments.size(); ++i) {
    // Trailing separators must go before the next one is searched for. Otherwise find_last_of
    // would find the same separator again, the prefix would not get shorter and the loop would not
    // end.
    while (!prefix.empty() && arguments[i].compare(0, prefix.size(), prefix) != 0) {
      while (!prefix.empty() && is_separator(prefix.back())) prefix.pop_back();
      size_t previous = prefix.find_last_of("/\\");
      prefix = previous == std::string::npos ? std::string() : prefix.substr(0, previous + 1);
    }
  }
  return prefix;
}

MethodChoice choose_method(const MethodTable& methods, const std::string& path, const std::string& output_path,
                           const std::string& verify_path, int64_t original_size, uint32_t crc,
                           const ByteBuffer* original, ByteBuffer* coded) {
  MethodChoice choice;
  uint8_t head[2];
  size_t got = 0;
  if (original != nullptr) {
    got = original->size() < 2 ? original->size() : 2;
    if (got > 0) std::memcpy(head, original->data(), got);
  } else {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return choice;
    got = std::fread(head, 1, 2, f);
    std::fclose(f);
  }
  // The library's stream call on the bytes in memory when there are both,
  // its file call otherwise.
  auto attempt_method = [&](int m) {
    if (original != nullptr && methods.convert_streams[m] != nullptr) {
      return attempt_in_memory(methods.convert_streams[m], *original, coded, &choice.compressed_size);
    }
    return attempt(methods.convert[m], path, output_path, verify_path, original_size, crc, &choice.compressed_size);
  };
  Attempt result = Attempt::failed;
  int method = kMethodFailed;
  if (got == 2) {
    const std::string ext = lower_extension(path);
    if ((ext == ".jpg" || ext == ".jpeg" || ext == ".jfif") && head[0] == 0xFF && head[1] == 0xD8) {
      method = kMethodVelmar;
    } else if (ext == ".mp3" && !(head[0] == 'K' && head[1] == 'W')) {
      method = kMethodSondrel;
    } else if (((ext == ".ppm" || ext == ".pgm" || ext == ".pbm") && head[0] == 'P') ||
               (ext == ".bmp" && head[0] == 'B' && head[1] == 'M')) {
      method = kMethodGlimmet;
    }
    if (method != kMethodFailed) result = attempt_method(method);
  }
  if (result == Attempt::failed) {
    method = kMethodAmbrix;
    result = attempt_method(method);
  }
  switch (result) {
    case Attempt::chosen:
      choice.method = method;
      break;
    case Attempt::broken:
      choice.method = kMethodFailed;
      choice.compressed_size = 0;
      break;
    case Attempt::failed:
    case Attempt::stored:
      choice.method = kMethodStored;
      choice.compressed_size = static_cast<uint32_t>(original_size);
      break;
  }
  return choice;
}

uint32_t entry_time(int64_t seconds) {
  if (seconds < 0) return 0;
  if (seconds > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(seconds);
}

bool plan_add(const ArchiveState& state, const ArchiveOptions& options, const std::string& stored_name,
              const std::string& path, const std::vector<std::string>& claimed, AddPlan* plan, std::string* reason) {
  if (!state.is_open) return fail(reason, kReasonNotOpened);
  if (static_cast<int>(stored_name.size()) > kMaxNameLength) {
    char text[64];
    std::snprintf(text, sizeof text, kReasonPathTooLong, kMaxNameLength);
    if (reason != nullptr) *reason = text;
    return false;
  }
  if (!stored_name.empty() && (is_separator(stored_name[0]) || stored_name.find(':') != std::string::npos)) {
    return fail(reason, kReasonAbsolutePath);
  }
  // Size and time come from one look at the file, taken before any of its
  // bytes are read: a file that changes while it is added then differs
  // from its entry, and the next update takes it again.
  struct stat st;
  FILE* probe = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? std::fopen(path.c_str(), "rb") : nullptr;
  if (probe == nullptr) {
    if (reason != nullptr) *reason = unreadable_file_reason(kReasonNoFile, path);
    return false;
  }
  std::fclose(probe);
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (size >= kMaxFileSize) return fail(reason, kReasonFileTooLarge);
  const uint32_t time = entry_time(static_cast<int64_t>(st.st_mtime));
  // "." components name the same place and are left out; a ".." one, or
  // no name at all, could never be extracted.
  std::string name = clean_stored_name(stored_name);
  if (name.empty()) return fail(reason, kReasonUnsafeAdd);
  auto taken = [&](const std::string& n) {
    if (pending_has_name(state, n)) return true;
    for (const std::string& c : claimed) {
      if (names_equal(c, n)) return true;
    }
    return false;
  };
  if (taken(name)) return fail(reason, kReasonDuplicate);
  int replaced = find_entry(state, name);
  if (replaced >= 0 && options.update) {
    const ArchiveEntry& stored = state.entries[static_cast<size_t>(replaced)];
    plan->unchanged = static_cast<int64_t>(stored.original_size) == size && stored.time == time;
  } else if (replaced >= 0) {
    switch (options.policy) {
      case ExistingFilePolicy::overwrite:
        break;
      case ExistingFilePolicy::rename:
        replaced = -1;
        // Names added earlier in this run count too: two entries of one
        // name would hide the older.
        while (find_entry(state, name) >= 0 || taken(name)) {
          name = insert_underscore(name);
          if (static_cast<int>(name.size()) > kMaxNameLength) return fail(reason, kReasonRenameSkipped);
        }
        break;
      case ExistingFilePolicy::skip:
        return fail(reason, kReasonExistsInArchive);
    }
  }
  plan->path = path;
  plan->name = name;
  plan->size = size;
  plan->time = time;
  plan->replaced = replaced;
  return true;
}

// resolve_start_offset must run first: it opens the pending file and settles any stub in front, so
// the end found here already counts those bytes.
bool locate_pending_end(ArchiveState& state, int64_t* position, std::string* reason) {
  if (!resolve_start_offset(state, reason)) return false;
  FILE* out = state.pending_file;
  *position = fseeko(out, 0, SEEK_END) == 0 ? ftello(out) : -1;
  if (*position < 0) return fail(reason, kReasonSizeLimit);
  return true;
}

AddConversion convert_for_add(const MethodTable& methods, const AddPlan& plan, const std::string& output_path,
                              const std::string& verify_path) {
  AddConversion conversion;
  ByteBuffer original;
  if (plan.size <= kMemoryConversionLimit && read_whole_file(plan.path, plan.size, &original)) {
    conversion.crc = crc32_of(original.data(), original.size());
    conversion.choice = choose_method(methods, plan.path, output_path, verify_path, plan.size, conversion.crc,
                                      &original, &conversion.coded);
    // A result of the file calls (a library without a stream call) is in
    // the output file; only the stream calls' stays in memory.
    if (conversion.choice.method == kMethodStored || conversion.choice.method == kMethodFailed) {
      conversion.coded.reset();
    }
    return conversion;
  }
  conversion.crc = crc32_file(plan.path, nullptr);
  conversion.choice = choose_method(methods, plan.path, output_path, verify_path, plan.size, conversion.crc);
  return conversion;
}

bool keep_coded_in_file(AddConversion* conversion, const std::string& output_path) {
  if (conversion->coded.empty()) return true;
  FILE* out = claim_work_file(output_path, kWorkFileMode) ? std::fopen(output_path.c_str(), "wb") : nullptr;
  bool ok = out != nullptr &&
            std::fwrite(conversion->coded.data(), 1, conversion->coded.size(), out) == conversion->coded.size();
  ok = out != nullptr && std::fclose(out) == 0 && ok;
  if (!ok) {
    if (path_exists(output_path)) std::remove(output_path.c_str());
    // The entry then fails and the run rolls back, as for a lost work file.
    conversion->choice.method = kMethodFailed;
  }
  conversion->coded.reset();
  return ok;
}

bool write_added_entry(ArchiveState& state, const AddPlan& plan, const AddConversion& conversion, int64_t position,
                       const std::string& output_path, std::string* reason) {
  FILE* out = state.pending_file;
  ArchiveEntry entry;
  entry.name = plan.name;
  entry.time = plan.time;
  entry.original_size = static_cast<uint32_t>(plan.size);
  entry.crc = conversion.crc;
  entry.method = conversion.choice.method;
  entry.compressed_size = conversion.choice.compressed_size;

  std::vector<uint8_t> header = encode_entry_header(entry);
  std::fwrite(header.data(), 1, header.size(), out);
  int64_t copied = 0;
  if (!conversion.coded.empty()) {
    copied = conversion.coded.size() == entry.compressed_size
                 ? static_cast<int64_t>(std::fwrite(conversion.coded.data(), 1, conversion.coded.size(), out))
                 : -1;
  } else if (entry.method != kMethodFailed && entry.compressed_size > 0) {
    const std::string& source = entry.method == kMethodStored ? plan.path : output_path;
    FILE* in = std::fopen(source.c_str(), "rb");
    if (in != nullptr) {
      copied = copy_bytes(in, 0, entry.compressed_size, out);
      std::fclose(in);
    }
  }
  const bool write_error = std::ferror(out) != 0;
  if (copied != static_cast<int64_t>(entry.compressed_size) || write_error) entry.method = kMethodFailed;
  if (path_exists(output_path)) std::remove(output_path.c_str());
  entry.entry_position = position;
  entry.data_position = position + static_cast<int64_t>(header.size());
  entry.total_length = static_cast<int64_t>(header.size()) + entry.compressed_size;
  const bool failed = entry.method == kMethodFailed;
  state.pending_names.insert(folded_name(entry.name));
  state.pending_entries.push_back(std::move(entry));
  if (write_error) return fail(reason, kReasonWriteError);
  if (failed) return fail(reason, kReasonCompressing);
  // The old entry goes only once its successor is safely written.
  if (plan.replaced >= 0) delete_entry_at(state, plan.replaced);
  return true;
}

AddOutcome add_file(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options,
                    const std::string& stored_name, const std::string& path, std::string* reason) {
  AddPlan plan;
  if (!plan_add(state, options, stored_name, path, {}, &plan, reason)) return AddOutcome::failed;
  if (plan.unchanged) return AddOutcome::unchanged;
  int64_t position;
  if (!locate_pending_end(state, &position, reason)) return AddOutcome::failed;
  const std::string output_path = work_file_name(state.work_stem);
  const std::string verify_path = work_file_name(state.work_stem);
  const AddConversion conversion = convert_for_add(methods, plan, output_path, verify_path);
  remove_work_file(verify_path);
  if (!write_added_entry(state, plan, conversion, position, output_path, reason)) return AddOutcome::failed;
  return plan.replaced >= 0 ? AddOutcome::replaced : AddOutcome::added;
}

bool delete_entry(ArchiveState& state, const std::string& name, std::string* reason) {
  if (!state.is_open) return fail(reason, kReasonNotOpened);
  int index = static_cast<int>(name.size()) > kMaxNameLength ? -1 : find_entry(state, name);
  if (index < 0) return fail(reason, kReasonNotFound);
  delete_entry_at(state, index);
  return true;
}

void delete_entry_at(ArchiveState& state, int index) {
  state.entries[static_cast<size_t>(index)].present = false;
  state.slots_emptied = true;
}

}  // namespace orrisk
