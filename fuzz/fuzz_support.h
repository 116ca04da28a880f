// Helpers shared by the fuzz targets: scratch files and whole-file reads.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/data_stream.h"

namespace orrisk_fuzz {

// A private scratch directory for this process, made on first use. The
// formats may legitimately expand a few bytes into gigabytes (zero tails of
// images, long runs); files are capped at 64 MiB so that such inputs fail
// fast instead of filling the disk.
inline const std::string& scratch_dir() {
  static std::string dir = [] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
      rlim_t cap = rlim_t{64} << 20;
      if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > cap) limit.rlim_cur = cap;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    char pattern[] = "/tmp/orrisk_fuzz_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  // Removed when the process ends normally (a crash keeps it for a look).
  static struct Remover {
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remover;
  return dir;
}

inline std::string scratch_path(const char* name) { return scratch_dir() + "/" + name; }

inline bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

inline bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  out->clear();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + got);
  std::fclose(f);
  return true;
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A library call must leave no output behind when it fails, and whatever it
// compressed must come back byte for byte.
using ConvertFn = bool (*)(const char*, const char*, char*);

inline void check_conversion(ConvertFn convert, const uint8_t* data, size_t size) {
  const std::string in = scratch_path("in");
  const std::string out = scratch_path("out");
  const std::string back = scratch_path("back");
  std::remove(out.c_str());
  std::remove(back.c_str());
  if (!write_file(in, data, size)) return;
  char message[256];
  if (!convert(in.c_str(), out.c_str(), message)) {
    if (file_exists(out)) std::abort();
    return;
  }
  if (std::string(message).rfind("Compressed", 0) != 0) return;  // it decompressed a compressed input
  if (!convert(out.c_str(), back.c_str(), message)) std::abort();
  if (std::string(message).rfind("Decompressed", 0) != 0) std::abort();
  std::vector<uint8_t> restored;
  read_file(back, &restored);
  if (restored != std::vector<uint8_t>(data, data + size)) std::abort();
}

// Aborts unless `written` (an output stream) holds exactly `size` bytes of
// `data`; turns the stream into an input.
inline void expect_bytes(orrisk::DataStream& written, const uint8_t* data, size_t size) {
  written.switch_mode();
  const int32_t n = static_cast<int32_t>(size);
  std::vector<uint8_t> bytes(size + 1);
  if (written.read(bytes.data(), 1, n + 1) != n) std::abort();
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != data[i]) std::abort();
  }
}

}  // namespace orrisk_fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
