// File helpers shared by the image tests.
#ifndef IMAGE_TESTS_IMAGE_TEST_UTIL_H_
#define IMAGE_TESTS_IMAGE_TEST_UTIL_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orrisk {

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(f);
  return bytes;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A scratch folder of the test binary; one per test name.
inline std::string scratch_path(const std::string& name) {
  std::string dir = std::string(ORRISK_BINARY_DIR) + "/image_test_files";
  mkdir(dir.c_str(), 0755);
  return dir + "/" + name;
}

inline std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline void append_le(std::vector<uint8_t>* out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace orrisk

#endif  // IMAGE_TESTS_IMAGE_TEST_UTIL_H_
