// Runs the library entry on bytes through scratch files, for the library
// tests.
#ifndef MP3_TESTS_SONDREL_TEST_UTIL_H_
#define MP3_TESTS_SONDREL_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orrisk {

struct SondrelResult {
  bool ok = false;
  std::string message;
  bool output_exists = false;
  std::vector<uint8_t> output;
};

// Writes `input` to a scratch file named after `tag`, converts it with
// sondrel_convert_file and reads the output back (removing both files).
SondrelResult sondrel_convert_bytes(const std::vector<uint8_t>& input, const std::string& tag);

}  // namespace orrisk

#endif  // MP3_TESTS_SONDREL_TEST_UTIL_H_
