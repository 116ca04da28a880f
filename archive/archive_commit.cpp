// The pending archive and the commit that puts it in place of the current
// one. The new file is complete and flushed to disk before it replaces the
// archive in one rename, so a crash or a failure at any moment leaves either
// the old archive or the new one, never neither.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive/archive_write.h"
#include "archive/orrisk_messages.h"
#include "archive/safe_files.h"

namespace orrisk {

namespace {

const uint8_t kEndMarker[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr int kNewNameAttempts = 8;

bool fail(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

// A new file of a name no one can have planted a link at; a new archive
// gets 0666 minus the umask from it.
bool open_pending(ArchiveState& state, std::string* reason) {
  if (state.pending_file != nullptr) return true;
  std::string path;
  int fd = create_work_file(AT_FDCWD, state.work_stem, 0666, &path);
  if (fd < 0) return fail(reason, kReasonTempOpen);
  state.pending_file = fdopen(fd, "wb");
  if (state.pending_file == nullptr) {
    close(fd);
    remove_work_file(path);
    return fail(reason, kReasonTempOpen);
  }
  state.pending_path = path;
  return true;
}

// The permission bits of the new archive: the old one's, and a
// self-extracting one is a program wherever it is readable.
void set_mode(FILE* out, const struct stat* old_stat, bool self_extracting) {
  struct stat st;
  if (fstat(fileno(out), &st) != 0) return;
  mode_t mode = old_stat != nullptr ? old_stat->st_mode & 07666 : st.st_mode & 07777;
  if (old_stat != nullptr && self_extracting) mode |= old_stat->st_mode & 0111;
  if (self_extracting) mode |= (mode & 0444) >> 2;
  if (mode != (st.st_mode & 07777)) fchmod(fileno(out), mode);
}

}  // namespace

bool resolve_start_offset(ArchiveState& state, std::string* reason) {
  if (!open_pending(state, reason)) return false;
  if (state.pending_start_offset != kUnresolved) return true;
  if (state.pending_failed) return fail(reason, kReasonWriteError);
  if (state.start_offset == 0) {
    state.pending_start_offset = 0;
    return true;
  }
  if (copy_bytes(state.file, 0, state.start_offset, state.pending_file) == state.start_offset) {
    state.pending_start_offset = state.start_offset;
    return true;
  }
  // A partial stub stays in the file; retrying would stack a second one.
  state.pending_failed = true;
  return fail(reason, kReasonWriteError);
}

bool toggle_form(ArchiveState& state, const uint8_t* stub, int64_t stub_size, std::string* reason) {
  if (!state.is_open) return fail(reason, kReasonNotOpened);
  if (state.pending_start_offset != kUnresolved) return fail(reason, kReasonOffsetResolved);
  if (!open_pending(state, reason)) return false;
  if (state.start_offset > 0) {
    state.pending_start_offset = 0;
    return true;
  }
  if (stub == nullptr || stub_size <= 0) return fail(reason, kReasonNoSfxStub);
  if (std::fwrite(stub, 1, static_cast<size_t>(stub_size), state.pending_file) != static_cast<size_t>(stub_size)) {
    state.pending_failed = true;
    return fail(reason, kReasonWriteError);
  }
  state.pending_start_offset = stub_size;
  return true;
}

bool commit_archive(ArchiveState& state, std::string* reason) {
  if (!state.is_open) return fail(reason, kReasonNotOpened);
  if (!state.slots_emptied && state.pending_file == nullptr) {
    close_archive(state);
    return true;
  }
  bool broken = state.pending_failed;
  for (const ArchiveEntry& e : state.pending_entries) broken = broken || e.method == kMethodFailed;
  if (broken) {
    close_archive(state);  // removes the pending file
    return fail(reason, kReasonTempStructure);
  }
  if (!resolve_start_offset(state, reason)) {
    close_archive(state);
    return false;
  }
  FILE* out = state.pending_file;
  bool write_error = fseeko(out, 0, SEEK_END) != 0;
  for (const ArchiveEntry& e : state.entries) {
    if (!e.present || write_error) continue;
    write_error = copy_bytes(state.file, e.entry_position, e.total_length, out) != e.total_length;
  }
  uint8_t trailer[kTrailerSize];
  uint32_t start = static_cast<uint32_t>(state.pending_start_offset);
  for (int i = 0; i < 4; ++i) {
    trailer[i] = kEndMarker[i];
    trailer[4 + i] = static_cast<uint8_t>(start >> (8 * i));
  }
  trailer[8] = 'O';
  trailer[9] = 'X';
  trailer[10] = 'A';
  trailer[11] = kArchiveVersion;
  write_error = write_error || std::fwrite(trailer, 1, kTrailerSize, out) != static_cast<size_t>(kTrailerSize);
  write_error = write_error || std::fflush(out) != 0 || std::ferror(out) != 0 || fsync(fileno(out)) != 0;
  if (write_error) {
    // The partial file is of no use to anyone; the archive stays as it was.
    close_archive(state);
    return fail(reason, kReasonWriteError);
  }
  struct stat old_stat;
  bool had_archive = state.file != nullptr && fstat(fileno(state.file), &old_stat) == 0;
  set_mode(out, had_archive ? &old_stat : nullptr, state.pending_start_offset > 0);
  bool closed = std::fclose(out) == 0;
  state.pending_file = nullptr;
  const std::string pending = state.pending_path;
  if (!closed) {
    std::remove(pending.c_str());
    close_archive(state);
    return fail(reason, kReasonWriteError);
  }
  if (file_size(pending) < 0) {
    std::remove(pending.c_str());
    close_archive(state);
    return fail(reason, kReasonLargeFile);
  }
  const bool self_extracting = state.pending_start_offset > 0;
  const bool new_name = state.pending_start_offset != state.start_offset;
  std::string target = state.path;
  const std::string old_path = state.path;
  close_archive(state);
  bool placed = false;
  if (!new_name) {
    placed = std::rename(pending.c_str(), target.c_str()) == 0;
  } else {
    // The other form's name is a new file: never one that appeared there
    // since the name was found free.
    for (int attempt = 0; attempt < kNewNameAttempts && !placed; ++attempt) {
      target = unique_path(old_path, self_extracting ? "sfx" : "oxa");
      placed = publish_file(AT_FDCWD, pending, AT_FDCWD, target, false);
      if (!placed && errno != EEXIST) break;
    }
  }
  if (!placed) {
    std::remove(pending.c_str());
    return fail(reason, kReasonUpdateFailed);
  }
  if (target != old_path && had_archive) {
    std::remove(old_path.c_str());
    if (path_exists(old_path)) {
      char text[400];
      std::snprintf(text, sizeof text, kReasonRenameFailed, target.c_str());
      if (reason != nullptr) *reason = text;
      return false;
    }
  }
  return true;
}

}  // namespace orrisk
