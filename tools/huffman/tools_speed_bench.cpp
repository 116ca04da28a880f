// Times the tvz and mrw coders each way over a folder (the generic corpus by
// default) next to gzip -6, gzip -9 and zstd -3 on the same files, and prints
// bytes, ratio and MB/s. Single-threaded; the coders run in memory, the
// reference programs on files (their process start is included).
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/huffman/mrw_format.h"
#include "tools/lzh/tvz_format.h"

#ifndef ORRISK_CORPUS
// A build can define its own corpus path; this default is relative, so it is found only from a
// working directory that has shared/ beside it.
#define ORRISK_CORPUS "../shared/corpus"
#endif

namespace {

using orrisk::ConversionState;
using orrisk::DataStream;
using orrisk::StreamKind;
using orrisk::StreamMode;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

using CompressFn = bool (*)(DataStream&, DataStream&, const std::string&, ConversionState&);
using DecompressFn = bool (*)(DataStream&, DataStream&, ConversionState&);

// One instance per coder, summed over the files: sizes in bytes, times in seconds. A failure on
// one file marks the coder's whole row, because nothing sets failed back to false.
struct Totals {
  double original = 0, packed = 0, pack_seconds = 0, unpack_seconds = 0;
  bool failed = false;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Packs from memory to memory, then unpacks the result. The round trip is judged by the two return
// values and the unpacked length. Sizes pass through int32_t, so a file has to stay below 2 GiB.
void run_coder(const Bytes& data, CompressFn compress, DecompressFn decompress, Totals* totals) {
  DataStream input(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
  // Half the input plus 64 KiB: 1,000,000 bytes ask for 565,536.
  DataStream packed(nullptr, StreamKind::memory, static_cast<int32_t>(data.size() / 2 + 65536), StreamMode::write);
  ConversionState state;
  auto start = Clock::now();
  if (!compress(input, packed, "bench", state)) totals->failed = true;
  totals->pack_seconds += seconds_since(start);
  const int32_t packed_size = packed.size();
  totals->packed += packed_size;
  totals->original += static_cast<double>(data.size());
  // The stream just written becomes the input of the decompressor. The switch and the next
  // allocation fall between the two timed sections and count in neither.
  packed.switch_mode();
  DataStream unpacked(nullptr, StreamKind::memory, static_cast<int32_t>(data.size() + 65536), StreamMode::write);
  ConversionState back;
  start = Clock::now();
  if (!decompress(packed, unpacked, back)) totals->failed = true;
  totals->unpack_seconds += seconds_since(start);
  if (unpacked.size() != static_cast<int32_t>(data.size())) totals->failed = true;
}

long file_size(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// Both commands go through the shell, so the times also hold its start and the file traffic.
// Unpacked data goes to /dev/null, which leaves the exit status as the only check of unpacking.
// The temporary name is fixed, so calls must follow one another.
void run_program(const std::string& path, const std::string& pack, const std::string& unpack, size_t size,
                 Totals* totals) {
  const std::string packed = "/tmp/tools_speed_bench.packed";
  auto start = Clock::now();
  if (std::system((pack + " < '" + path + "' > " + packed).c_str()) != 0) totals->failed = true;
  totals->pack_seconds += seconds_since(start);
  start = Clock::now();
  if (std::system((unpack + " < " + packed + " > /dev/null").c_str()) != 0) totals->failed = true;
  totals->unpack_seconds += seconds_since(start);
  // The size has to be taken before the temporary file is removed below.
  totals->packed += static_cast<double>(file_size(packed));
  totals->original += static_cast<double>(size);
  std::remove(packed.c_str());
}

// Both speeds relate to the original size, with 1 MB as 1,000,000 bytes. For example, 2,000,000
// bytes packed to 500,000 in 0.5 s print 25.00% and 4.0 MB/s, so a smaller ratio is better.
void print(const char* name, const Totals& t) {
  std::printf("%-10s %12.0f %12.0f %7.2f%% %9.1f %9.1f%s\n", name, t.original, t.packed,
              t.original > 0 ? t.packed * 100.0 / t.original : 0.0, t.original / 1e6 / t.pack_seconds,
              t.original / 1e6 / t.unpack_seconds, t.failed ? "  FAILED" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : std::string(ORRISK_CORPUS) + "/generic";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", folder.c_str());
    return 1;
  }
  std::vector<std::string> paths;
  while (dirent* entry = readdir(dir)) {
    // Copied, because the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    // Without a dot, find_last_of gives npos, and adding 1 wraps to 0, so the whole name counts as
    // the extension: "README" stays "README".
    const std::string extension = name.substr(name.find_last_of('.') + 1);
    // testdata/ keeps each file's compressed forms beside it.
    if (name[0] == '.' || extension == "axr" || extension == "tvz" || extension == "mrw") continue;
    paths.push_back(folder + "/" + name);
  }
  closedir(dir);

  Totals tvz, mrw, gzip6, gzip9, zstd3;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened is skipped for all five coders, which keeps their totals
    // comparable.
    if (!in) continue;
    // Loaded before any clock starts, so the in-memory coders are not charged for reading it.
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run_coder(data, orrisk::compress_tvz, orrisk::decompress_tvz, &tvz);
    run_coder(data, orrisk::compress_mrw, orrisk::decompress_mrw, &mrw);
    run_program(path, "gzip -6 -c", "gzip -d -c", data.size(), &gzip6);
    run_program(path, "gzip -9 -c", "gzip -d -c", data.size(), &gzip9);
    run_program(path, "zstd -3 -q -c", "zstd -d -q -c", data.size(), &zstd3);
  }
  std::printf("%-10s %12s %12s %8s %9s %9s\n", "coder", "bytes", "packed", "ratio", "pack MB/s", "unpack MB/s");
  print("tvz", tvz);
  print("mrw", mrw);
  print("gzip -6", gzip6);
  print("gzip -9", gzip9);
  print("zstd -3", zstd3);
  return 0;
}
