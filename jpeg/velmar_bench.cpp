// Times the JPEG library on a set of JPEG files, both directions, and
// checks every round trip: velmar_bench [-r repeats] [-k dir] file.jpg ...
// (-k keeps each VLX file in dir, to compare the bytes of two builds).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jpeg/velmar.h"

namespace {

// Converts each JPEG to VLX and back through two temporary files in the current directory, and
// prints size, ratio and speed per file and in total. Each direction keeps its fastest repeat,
// which is least disturbed by other load. A file that fails to convert or to come back identical
// is left out of the totals and turns the exit code to 1.
std::vector<char> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 1;
  std::vector<std::string> files;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      repeats = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "-k") == 0 && i + 1 < argc) {
      keep = argv[++i];
    } else {
      files.push_back(argv[i]);
    }
  }
  // The names are fixed, so two runs in one directory would overwrite each other's files.
  const std::string vlx = "velmar_bench.tmp.vlx";
  const std::string back = "velmar_bench.tmp.jpg";
  double jpeg_bytes = 0;
  double vlx_bytes = 0;
  double compress_time = 0;
  double decompress_time = 0;
  int failures = 0;
  for (const std::string& file : files) {
    const std::vector<char> original = read_all(file);
    double c = 1e30;
    double d = 1e30;
    bool ok = true;
    // Stops at the first failed repeat, since its times mean nothing.
    for (int r = 0; r < repeats && ok; ++r) {
      auto start = std::chrono::steady_clock::now();
      ok = orrisk::velmar_convert_file(file.c_str(), vlx.c_str(), nullptr);
      c = std::min(c, seconds_since(start));
      start = std::chrono::steady_clock::now();
      ok = ok && orrisk::velmar_convert_file(vlx.c_str(), back.c_str(), nullptr);
      d = std::min(d, seconds_since(start));
    }
    // Compares the output of the last repeat only; earlier ones have been overwritten.
    if (!ok || read_all(back) != original) {
      std::printf("%-50s FAILED\n", file.c_str());
      ++failures;
      continue;
    }
    const double size = static_cast<double>(original.size());
    const std::vector<char> packed_bytes = read_all(vlx);
    const double packed = static_cast<double>(packed_bytes.size());
    if (!keep.empty()) {
      // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
      // name.
      const std::string name = file.substr(file.find_last_of('/') + 1);
      std::FILE* out = std::fopen((keep + "/" + name + ".vlx").c_str(), "wb");
      if (out != nullptr) {
        std::fwrite(packed_bytes.data(), 1, packed_bytes.size(), out);
        std::fclose(out);
      }
    }
    // Both speeds count JPEG bytes, also for decompression, in units of 10^6 bytes.
    std::printf("%-50s %10.0f %10.0f %6.4f %7.2f MB/s %7.2f MB/s\n", file.c_str(), size, packed, packed / size,
                size / c / 1e6, size / d / 1e6);
    jpeg_bytes += size;
    vlx_bytes += packed;
    compress_time += c;
    decompress_time += d;
  }
  std::remove(vlx.c_str());
  std::remove(back.c_str());
  // Total bytes over summed best times, so large files weigh more than in a mean of the per-file
  // speeds.
  std::printf("total %.0f JPEG bytes, %.0f VLX bytes, ratio %.4f, compress %.2f MB/s, decompress %.2f MB/s\n",
              jpeg_bytes, vlx_bytes, jpeg_bytes > 0 ? vlx_bytes / jpeg_bytes : 0.0, jpeg_bytes / compress_time / 1e6,
              jpeg_bytes / decompress_time / 1e6);
  return failures == 0 ? 0 : 1;
}
