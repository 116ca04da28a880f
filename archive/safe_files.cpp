// Work files, the archive lock and the walk below an extraction target.
#include "archive/safe_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "archive/archive_format.h"
#include "archive/orrisk_messages.h"

namespace orrisk {

namespace {

constexpr char kNameLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kRandomLetters = 12;
constexpr char kWorkSuffix[] = ".tmp";
constexpr char kLockSuffix[] = "lock";
constexpr int kCreateAttempts = 64;
constexpr int kLockPollMilliseconds = 20;

// A placed file gets 0666 minus the umask, as a new file does.
constexpr mode_t kPlacedMode = 0666;

bool fail(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

int fail_fd(std::string* reason, const char* text) {
  fail(reason, text);
  return -1;
}

size_t folder_length(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? 0 : slash + 1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies `from` from its start to `to`, returning the CRC register of what
// was written; true when it was all of it and, unless `size` is -1, that
// many bytes.
bool copy_descriptor(int from, int to, int64_t size, uint32_t* crc) {
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  uint32_t reg = kCrcStart;
  int64_t done = 0;
  if (lseek(from, 0, SEEK_SET) != 0) return false;
  for (;;) {
    ssize_t got = read(from, buffer.get(), kChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    reg = crc32_update(reg, buffer.get(), static_cast<size_t>(got));
    for (ssize_t put = 0; put < got;) {
      ssize_t n = write(to, buffer.get() + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      put += n;
    }
    done += got;
  }
  *crc = reg;
  return size < 0 || done == size;
}

void set_time(int fd, uint32_t time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(time);
  times[1].tv_nsec = 0;
  futimens(fd, times);
}

bool exists_at(int folder, const std::string& leaf, struct stat* st) {
  return fstatat(folder, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The hidden stem made from a file's name (".name."). A long name is cut so
// that the stem, the random letters and ".tmp" still fit in one name of the
// filesystem (255 bytes); the cut never falls inside a UTF-8 character.
std::string hidden_stem(const std::string& name) {
  constexpr size_t kNameLimit = 255;
  constexpr size_t kRoom = kNameLimit - 2 - kRandomLetters - (sizeof kWorkSuffix - 1);
  size_t keep = name.size() < kRoom ? name.size() : kRoom;
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + name.substr(0, keep) + ".";
}

}  // namespace

std::string work_file_stem(const std::string& archive_path) {
  const size_t start = folder_length(archive_path);
  return archive_path.substr(0, start) + hidden_stem(archive_path.substr(start));
}

std::string lock_file_path(const std::string& archive_path) { return work_file_stem(archive_path) + kLockSuffix; }

bool is_work_file_name(const std::string& name, const std::string& archive_base) {
  const std::string stem = hidden_stem(archive_base);
  if (name.compare(0, stem.size(), stem) != 0) return false;
  const std::string rest = name.substr(stem.size());
  if (rest == kLockSuffix) return true;
  const size_t suffix = sizeof kWorkSuffix - 1;
  if (rest.size() != kRandomLetters + suffix || rest.compare(kRandomLetters, suffix, kWorkSuffix) != 0) return false;
  for (int i = 0; i < kRandomLetters; ++i) {
    const char c = rest[static_cast<size_t>(i)];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string work_file_name(const std::string& stem) {
  // One device per call: names are made from any thread, and a few per
  // file are cheap beside the conversion.
  std::random_device random;
  std::string name = stem;
  uint32_t bits = 0;
  int left = 0;
  for (int i = 0; i < kRandomLetters; ++i) {
    if (left < 6) {
      bits = random();
      left = 32;
    }
    name.push_back(kNameLetters[(bits & 63) % (sizeof kNameLetters - 1)]);
    bits >>= 6;
    left -= 6;
  }
  return name + kWorkSuffix;
}

bool claim_work_file(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int create_work_file(int dirfd, const std::string& stem, mode_t mode, std::string* path) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name = work_file_name(stem);
    int fd = openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *path = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool can_create_work_file(const std::string& stem) {
  std::string path;
  int fd = create_work_file(AT_FDCWD, stem, 0600, &path);
  if (fd < 0) return false;
  close(fd);
  remove_work_file(path);
  return true;
}

void remove_work_file(const std::string& path) {
  if (!path.empty()) unlink(path.c_str());
}

bool ArchiveLock::acquire(const std::string& archive_path, bool exclusive, std::string* reason) {
  release();
  const std::string path = lock_file_path(archive_path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMilliseconds);
  // O_NONBLOCK: a FIFO planted at the name must not hang the open.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (;;) {
    int fd = open(path.c_str(), flags | O_CREAT, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) fd = open(path.c_str(), flags);
    struct stat held;
    if (fd >= 0 && (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode))) {
      close(fd);
      fd = -1;
    }
    // Only a change needs the lock at any price.
    if (fd < 0) return !exclusive || fail(reason, kReasonLockFile);
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (flock(fd, operation) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        close(fd);
        return fail(reason, kReasonInUse);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMilliseconds));
    }
    // The holder before us may have removed the file as it left; then the
    // lock is on a name no one else will look at, and a new one is needed.
    struct stat now;
    if (lstat(path.c_str(), &now) == 0 && same_file(now, held)) {
      fd_ = fd;
      path_ = path;
      exclusive_ = exclusive;
      return true;
    }
    close(fd);
  }
}

void ArchiveLock::release() {
  if (fd_ < 0) return;
  // A reader may remove the file only when no one else holds or waits on
  // it; a waiter then finds the name gone and makes a new one.
  if (exclusive_ || flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    struct stat held;
    struct stat now;
    if (fstat(fd_, &held) == 0 && lstat(path_.c_str(), &now) == 0 && same_file(now, held)) unlink(path_.c_str());
  }
  close(fd_);
  fd_ = -1;
}

bool publish_file(int from_dir, const std::string& from, int folder, const std::string& leaf, bool replace) {
  if (replace) return renameat(from_dir, from.c_str(), folder, leaf.c_str()) == 0;
  if (linkat(from_dir, from.c_str(), folder, leaf.c_str(), 0) == 0) {
    unlinkat(from_dir, from.c_str(), 0);
    return true;
  }
  // Filesystems without hard links: a rename after a last look.
  if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS) {
    struct stat st;
    if (exists_at(folder, leaf, &st)) {
      errno = EEXIST;
      return false;
    }
    return renameat(from_dir, from.c_str(), folder, leaf.c_str()) == 0;
  }
  return false;
}

int open_extract_root(const std::string& dir, std::string* reason) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (dir.empty()) return open(".", flags);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail_fd(reason, kReasonNotFolder);
  } else {
    // The folder the user named, with its parents, may pass through links:
    // only what lies below it is guarded.
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
      const std::string part = dir.substr(0, slash);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return fail_fd(reason, kReasonCannotCreatePath);
      if (slash == std::string::npos) break;
    }
  }
  int fd = open(dir.c_str(), flags);
  return fd >= 0 ? fd : fail_fd(reason, kReasonCannotCreatePath);
}

int open_entry_folder(int root, const std::string& name, std::string* leaf, std::string* reason) {
  const std::string path = normalise_name(name);
  int folder = root;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    if (end == std::string::npos) break;
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = openat(folder, part.c_str(), flags);
    if (next < 0 && errno == ENOENT) {
      if (mkdirat(folder, part.c_str(), 0777) == 0 || errno == EEXIST) next = openat(folder, part.c_str(), flags);
    }
    const int error = errno;
    struct stat st;
    const bool is_link =
        next < 0 && fstatat(folder, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (folder != root) close(folder);
    if (next < 0) {
      errno = error;
      return fail_fd(reason, is_link ? kReasonThroughLink : kReasonCannotCreatePath);
    }
    folder = next;
  }
  *leaf = path.substr(start);
  if (*leaf == "." || leaf->empty() || *leaf == "..") {
    if (folder != root) close(folder);
    return fail_fd(reason, kReasonUnsafePath);
  }
  // The root itself is the caller's; hand back a descriptor of our own.
  return folder != root ? folder : dup(root);
}

namespace {

// The existing-file policy on `leaf` in `folder`: the name to use, and
// whether it replaces what is there; false with `reason` set when the file
// is not to be placed.
bool settle_name(int folder, const Placement& how, std::string* leaf, bool* replace, std::string* reason) {
  struct stat st;
  bool ok = true;
  *replace = false;
  if (exists_at(folder, *leaf, &st)) {
    switch (how.policy) {
      case ExistingFilePolicy::skip:
        ok = fail(reason, kReasonFileExists);
        break;
      case ExistingFilePolicy::rename:
        while (ok && exists_at(folder, *leaf, &st)) {
          if (leaf->size() > how.room) {
            ok = fail(reason, kReasonRenameSkipped);
          } else {
            *leaf = insert_underscore(*leaf);
          }
        }
        break;
      case ExistingFilePolicy::overwrite:
        *replace = true;
        if (S_ISDIR(st.st_mode)) ok = fail(reason, kReasonCannotOverwrite);
        break;
    }
  }
  return ok;
}

// Why a publish of a checked file failed, from errno.
bool publish_failure(bool replace, std::string* reason) {
  if (errno == EEXIST) return fail(reason, kReasonFileExists);
  return fail(reason, replace ? kReasonCannotOverwrite : kReasonExtracting);
}

}  // namespace

bool place_work_file(const std::string& work_path, int work_fd, int folder, const Placement& how, std::string* leaf,
                     std::string* reason) {
  bool replace = false;
  bool ok = settle_name(folder, how, leaf, &replace, reason);
  if (!ok) {
    remove_work_file(work_path);
    return false;
  }
  set_time(work_fd, how.time);
  if (publish_file(AT_FDCWD, work_path, folder, *leaf, replace)) return true;
  if (errno != EXDEV) {
    const int error = errno;
    remove_work_file(work_path);
    errno = error;
    return publish_failure(replace, reason);
  }
  // Another filesystem: a copy made in the folder itself, checked, then
  // published the same way.
  std::string copy;
  int out = create_work_file(folder, hidden_stem(*leaf), kPlacedMode, &copy);
  ok = out >= 0;
  if (ok) {
    uint32_t crc = 0;
    ok = copy_descriptor(work_fd, out, how.size, &crc) && (how.crc == nullptr || crc == *how.crc);
    if (ok) set_time(out, how.time);
    ok = close(out) == 0 && ok;
    ok = ok && publish_file(folder, copy, folder, *leaf, replace);
    if (!ok) unlinkat(folder, copy.c_str(), 0);
  }
  remove_work_file(work_path);
  return ok || fail(reason, kReasonExtracting);
}

bool place_bytes(const uint8_t* data, size_t size, int folder, const Placement& how, std::string* leaf,
                 std::string* reason) {
  bool replace = false;
  if (!settle_name(folder, how, leaf, &replace, reason)) return false;
  std::string work;
  int fd = create_work_file(folder, hidden_stem(*leaf), kPlacedMode, &work);
  if (fd < 0) return fail(reason, kReasonExtracting);
  bool ok = true;
  for (size_t put = 0; ok && put < size;) {
    ssize_t n = write(fd, data + put, size - put);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) put += static_cast<size_t>(n);
  }
  if (ok) set_time(fd, how.time);
  ok = close(fd) == 0 && ok;
  if (ok && publish_file(folder, work, folder, *leaf, replace)) return true;
  const int error = errno;
  unlinkat(folder, work.c_str(), 0);
  errno = error;
  return ok ? publish_failure(replace, reason) : fail(reason, kReasonExtracting);
}

}  // namespace orrisk
