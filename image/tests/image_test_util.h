// File helpers shared by the image tests.
#ifndef IMAGE_TESTS_IMAGE_TEST_UTIL_H_
#define IMAGE_TESTS_IMAGE_TEST_UTIL_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "image/glimmet.h"

namespace orrisk {
namespace image {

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

// A scratch folder of this test process, removed when it ends: ctest runs
// the tests side by side, and several of them convert the same corpus files.
inline std::string scratch_path(const std::string& name) {
  static const std::string dir = [] {
    std::string parent = std::string(ORRISK_BINARY_DIR) + "/image_test_files";
    mkdir(parent.c_str(), 0755);
    std::string own = parent + "/" + std::to_string(getpid());
    mkdir(own.c_str(), 0755);
    return own;
  }();
  static struct Remover {
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remover;
  return dir + "/" + name;
}

inline std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline void append_le(std::vector<uint8_t>* out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(i < 4 ? v >> (8 * i) : 0));
}

// A BMP with a 40-byte info header, a palette of two entries up to 8 bits
// per pixel, and the given pixel rows.
inline std::vector<uint8_t> bmp_file(int bpp, int width, int height, uint32_t image_size, const std::vector<uint8_t>& rows) {
  const uint32_t offset = 14 + 40 + (bpp <= 8 ? 8 : 0);
  std::vector<uint8_t> b = {'B', 'M'};
  append_le(&b, offset + static_cast<uint32_t>(rows.size()), 4);
  append_le(&b, 0, 4);
  append_le(&b, offset, 4);
  append_le(&b, 40, 4);
  append_le(&b, static_cast<uint32_t>(width), 4);
  append_le(&b, static_cast<uint32_t>(height), 4);
  append_le(&b, 1, 2);
  append_le(&b, static_cast<uint32_t>(bpp), 2);
  append_le(&b, 0, 4);
  append_le(&b, image_size, 4);
  append_le(&b, 2835, 4);
  append_le(&b, 2835, 4);
  append_le(&b, 0, 4);
  append_le(&b, 0, 4);
  if (bpp <= 8) {
    append_le(&b, 0, 4);
    append_le(&b, 0xFFFFFF, 4);
  }
  b.insert(b.end(), rows.begin(), rows.end());
  return b;
}

// One glimmet_convert_file call and what it left behind.
struct Conversion {
  bool ok = false;
  std::string message;
  std::vector<uint8_t> output;
  bool output_exists = false;
};

inline Conversion convert(const std::string& input, const std::string& output) {
  std::remove(output.c_str());
  Conversion result;
  char message[256] = {};
  result.ok = glimmet_convert_file(input.c_str(), output.c_str(), message);
  result.message = message;
  result.output_exists = file_exists(output);
  if (result.output_exists) result.output = read_file(output);
  return result;
}

inline Conversion convert_bytes(const std::vector<uint8_t>& input, const std::string& name) {
  std::string in = scratch_path(name + ".in");
  write_file(in, input);
  return convert(in, scratch_path(name + ".out"));
}

}  // namespace image
}  // namespace orrisk

#endif  // IMAGE_TESTS_IMAGE_TEST_UTIL_H_
