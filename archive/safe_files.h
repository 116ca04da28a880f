// Files on a filesystem that others share: work files no one can plant or
// guess, the lock that keeps two changes of one archive apart, and the
// folders below an extraction target reached without following a link.
#ifndef ARCHIVE_SAFE_FILES_H_
#define ARCHIVE_SAFE_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "archive/archive_options.h"

namespace orrisk {

// The start of every work file of an archive: its folder, then a hidden
// name made from the archive's ("dir/.arc.oxa."). Work files stay in the
// archive's folder so that the commit is a rename on one filesystem.
std::string work_file_stem(const std::string& archive_path);
// The lock file beside the archive ("dir/.arc.oxa.lock").
std::string lock_file_path(const std::string& archive_path);
// True for a name (no folder) that a work file or the lock of the archive
// named `archive_base` can have, stale ones of a killed run included.
bool is_work_file_name(const std::string& name, const std::string& archive_base);

// `stem`, random letters and ".tmp": a name no other process can predict.
// Nothing is created.
std::string work_file_name(const std::string& stem);
// Creates the file at `path` as a new, empty file, never through a link;
// false when anything is there already.
bool claim_work_file(const std::string& path, mode_t mode);
// A new file under a fresh name from `stem`, relative to the folder
// `dirfd` (AT_FDCWD for a path). Returns its descriptor open for reading
// and writing and puts the name in `path`, or -1.
int create_work_file(int dirfd, const std::string& stem, mode_t mode, std::string* path);
// True when a work file of `stem` can be made (and it is removed again).
bool can_create_work_file(const std::string& stem);
// Removes a work file if `path` names one; an empty path is no file.
void remove_work_file(const std::string& path);

// How long a change waits for another process to finish with the archive.
constexpr int kLockWaitMilliseconds = 5000;

// flock on the lock file beside the archive, which the commit's rename
// never replaces. Changing commands hold it exclusively, reading ones
// shared, from before the archive is opened until after the commit.
class ArchiveLock {
 public:
  ArchiveLock() = default;
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;
  ~ArchiveLock() { release(); }

  // Waits up to kLockWaitMilliseconds; false with `reason` set when the
  // lock cannot be had. A reader that cannot make the lock file (a folder
  // it may not write) goes on without: it reads through its own handle of a
  // file that commits only ever replace, never change.
  bool acquire(const std::string& archive_path, bool exclusive, std::string* reason);
  // Unlocks, and removes the lock file when no one else holds it.
  void release();

 private:
  int fd_ = -1;
  std::string path_;
  bool exclusive_ = false;
};

// Puts the file `from` (relative to the folder `from_dir`) at `leaf` in
// `folder`: over whatever is there with `replace`, else only where nothing
// is, as a hard link is never made over an existing name. Sets errno on
// failure (EEXIST: the name was taken).
bool publish_file(int from_dir, const std::string& from, int folder, const std::string& leaf, bool replace);

// The folder extraction writes below: `dir` ("" for the working folder),
// made with its parents when missing. Returns a descriptor or -1 with
// `reason` set.
int open_extract_root(const std::string& dir, std::string* reason);

// Walks the folders of `name` below `root` one at a time, making the
// missing ones (0777 minus the umask) and refusing any that is a link.
// Returns a descriptor of the last folder and puts the file's own name in
// `leaf`, or -1 with `reason` set. `name` must pass is_safe_stored_name.
int open_entry_folder(int root, const std::string& name, std::string* leaf, std::string* reason);

struct Placement {
  ExistingFilePolicy policy = ExistingFilePolicy::skip;
  uint32_t time = 0;              // the modification time the file gets
  const uint32_t* crc = nullptr;  // when set, a copy must show this register
  int64_t size = -1;              // and this many bytes
  size_t room = 0;                // the longest name the rename policy may make
};
// Puts the work file `work_path` (open as `work_fd`) under `leaf` in
// `folder` by the existing-file policy: a new name never replaces what
// appeared there meanwhile; overwrite replaces a file or a link but never
// writes through it. The file moves when it can and is copied into a new
// file of that folder when it cannot (another filesystem). `leaf` receives
// the name used. The work file is gone afterwards in every case.
bool place_work_file(const std::string& work_path, int work_fd, int folder, const Placement& how, std::string* leaf,
                     std::string* reason);
// The same for bytes in memory, which have been checked already: they are
// written into a new work file of `folder` itself and published from
// there, so nothing outside that folder holds them.
bool place_bytes(const uint8_t* data, size_t size, int folder, const Placement& how, std::string* leaf,
                 std::string* reason);

}  // namespace orrisk

#endif  // ARCHIVE_SAFE_FILES_H_
