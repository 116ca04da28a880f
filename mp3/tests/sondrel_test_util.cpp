// Library entry over scratch files.
#include "mp3/tests/sondrel_test_util.h"

#include <unistd.h>

#include <cstdio>

#include "mp3/sondrel.h"

namespace orrisk {

// Lets tests use a file-to-file converter with byte vectors: the input goes to disk, the result
// and message come back in a SondrelResult, and both files are deleted. The process id keeps
// parallel test processes apart, but calls running together in one process need different tags.
SondrelResult sondrel_convert_bytes(const std::vector<uint8_t>& input, const std::string& tag) {
  const std::string base =
      std::string(ORRISK_BINARY_DIR) + "/sondrel_" + tag + "_" + std::to_string(static_cast<long>(getpid()));
  const std::string in_path = base + ".in";
  const std::string out_path = base + ".out";
  std::FILE* f = std::fopen(in_path.c_str(), "wb");
  if (f != nullptr) {
    if (!input.empty()) std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  // A leftover from an earlier run would otherwise be read back as the output of a refused
  // conversion.
  std::remove(out_path.c_str());
  SondrelResult r;
  char message[256] = {};
  r.ok = sondrel_convert_file(in_path.c_str(), out_path.c_str(), message);
  r.message = message;
  std::FILE* o = std::fopen(out_path.c_str(), "rb");
  if (o != nullptr) {
    r.output_exists = true;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, o)) > 0) r.output.insert(r.output.end(), buffer, buffer + n);
    std::fclose(o);
  }
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  return r;
}

}  // namespace orrisk
