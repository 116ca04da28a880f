// Helpers of the archive tests: temporary directories, whole-file reads and
// writes, and archives put together byte by byte.
#ifndef ARCHIVE_TESTS_ARCHIVE_TEST_UTIL_H_
#define ARCHIVE_TESTS_ARCHIVE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_format.h"

namespace orrisk_test {

namespace fs = std::filesystem;

// Supplies the archive tests with files and archives whose bytes are known in advance. The two
// generators give repeatable contents, write_file and read_file carry them to and from disk, and
// make_archive lays entries out in memory with the library's own header encoder. TempDirTest gives
// a test the directory to keep them in. A file that cannot be opened reads as an empty string, so
// a missing file and an empty one look alike to the caller.
inline std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string text_data(int lines) {
  std::string t;
  for (int i = 0; i < lines; ++i) t += "a line of fairly repetitive text number " + std::to_string(i % 17) + "\n";
  return t;
}

inline std::string noise(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Keeps the low byte of each 32-bit draw; the standard fixes this generator's sequence, so one
  // seed gives the same bytes everywhere.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline uint32_t crc_register(const std::string& data) {
  return orrisk::crc32_update(orrisk::kCrcStart, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

struct RawEntry {
  std::string name;
  std::string data;
  int method = orrisk::kMethodStored;
  uint32_t time = 1000000000;  // 09/09/01 01:46:40 UTC
  // The all-ones value is a marker, so an entry cannot claim that size itself.
  uint32_t original_size = 0xFFFFFFFFu;  // default: the data's size
  uint32_t crc = 0;
  // While this is true, crc is ignored; clear it to write a checksum that does not match the data.
  bool crc_of_data = true;
};

// An archive: `stub`, the entries as given, the trailer.
inline std::string make_archive(const std::vector<RawEntry>& entries, const std::string& stub = "",
                                int version = orrisk::kArchiveVersion) {
  std::string out = stub;
  for (const RawEntry& r : entries) {
    orrisk::ArchiveEntry e;
    e.name = r.name;
    e.method = r.method;
    e.time = r.time;
    e.original_size = r.original_size == 0xFFFFFFFFu ? static_cast<uint32_t>(r.data.size()) : r.original_size;
    e.compressed_size = static_cast<uint32_t>(r.data.size());
    e.crc = r.crc_of_data ? crc_register(r.data) : r.crc;
    std::vector<uint8_t> header = orrisk::encode_entry_header(e);
    out.append(header.begin(), header.end());
    out += r.data;
  }
  uint32_t start = static_cast<uint32_t>(stub.size());
  // The trailer takes 12 bytes: four of 0xFF, the stub's size with its lowest byte first, "OXA"
  // and the version. The explicit length fixes the count at four.
  out += std::string("\xFF\xFF\xFF\xFF", 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(start >> (8 * i)));
  out += "OXA";
  out.push_back(static_cast<char>(version));
  return out;
}

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps runs from several build trees apart.
    dir_ = fs::path(::testing::TempDir()) / ("orrisk_" + std::string(info->test_suite_name()) + "_" + info->name() +
                                             "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

}  // namespace orrisk_test

#endif  // ARCHIVE_TESTS_ARCHIVE_TEST_UTIL_H_
