// Times glimmet compression and decompression of image files in one
// process and checks that each comes back byte for byte.
//
// usage: glimmet_bench [-k WORK_DIR] [FILES_OR_DIRS...]   (default: the corpus images)
// Prints per file: bytes, GMV bytes, ratio and MB/s each way (MB = 10^6
// bytes of the image file), then the totals.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/glimmet.h"

namespace {

// Converts each image to GMV and back through files in a work directory, timing both directions
// and comparing the restored bytes with the original. The same library call serves both ways,
// since it picks the direction from the input's first bytes. main gathers the paths through
// add_files, seconds_of times each conversion, and read_all loads the results afterwards, outside
// the timed part. Refused files are listed but stay out of the totals.
std::vector<unsigned char> read_all(const std::string& path) {
  std::vector<unsigned char> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  // An unreadable file gives the same empty result as an empty one.
  if (f == nullptr) return bytes;
  unsigned char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(f);
  return bytes;
}

// A path that stat cannot read counts as no directory, so a mistyped name is kept as a file and
// later printed as refused.
bool is_directory(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

void add_files(const std::string& path, std::vector<std::string>* files) {
  if (!is_directory(path)) {
    files->push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    std::string full = path + "/" + name;
    // testdata/ keeps each image's GMV file beside it.
    const bool golden = name.size() > 4 && name.compare(name.size() - 4, 4, ".gmv") == 0;
    if (name[0] != '.' && !is_directory(full) && name != "README.md" && !golden) names.push_back(full);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  files->insert(files->end(), names.begin(), names.end());
}

double seconds_of(bool (*run)(const char*, const char*, char*), const char* in, const char* out, bool* ok) {
  char message[256];
  // The best of a few runs, so that small files are not timed by the clock.
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    *ok = run(in, out, message);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
    // *ok always describes the last run made, so one failure among the three is enough to fail the
    // file.
    if (!*ok) break;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work = "/tmp";
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    // A -k without a value after it falls through and is taken as a path.
    if (std::strcmp(argv[i], "-k") == 0 && i + 1 < argc) {
      work = argv[++i];
    } else {
      add_files(argv[i], &files);
    }
  }
  if (files.empty()) add_files(std::string(ORRISK_CORPUS) + "/image", &files);
  std::printf("%s\n", orrisk::glimmet_library_name());
  std::printf("%-40s %10s %10s %7s %9s %9s\n", "file", "bytes", "gmv", "ratio", "comp", "decomp");
  double total_in = 0, total_out = 0, total_c = 0, total_d = 0;
  for (const std::string& file : files) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // name.
    std::string base = file.substr(file.find_last_of('/') + 1);
    std::string gmv = work + "/" + base + ".gmv";
    std::string back = work + "/" + base + ".back";
    bool ok = false;
    double c = seconds_of(orrisk::glimmet_convert_file, file.c_str(), gmv.c_str(), &ok);
    if (!ok) {
      std::printf("%-40s refused\n", base.c_str());
      continue;
    }
    double d = seconds_of(orrisk::glimmet_convert_file, gmv.c_str(), back.c_str(), &ok);
    std::vector<unsigned char> original = read_all(file);
    std::vector<unsigned char> packed = read_all(gmv);
    // Testing ok first keeps a .back file left by an earlier run from passing as a match.
    bool same = ok && read_all(back) == original;
    double mb = original.size() / 1e6;
    std::printf("%-40s %10zu %10zu %7.4f %6.2f MB/s %6.2f MB/s%s\n", base.c_str(), original.size(), packed.size(),
                static_cast<double>(packed.size()) / original.size(), mb / c, mb / d, same ? "" : "  MISMATCH");
    total_in += original.size();
    total_out += packed.size();
    total_c += c;
    total_d += d;
  }
  // If every file was refused, the sums are zero and the divisions below would have no meaning.
  if (total_in > 0) {
    std::printf("total: %.0f bytes to %.0f bytes, ratio %.4f, compress %.2f MB/s, decompress %.2f MB/s\n", total_in,
                total_out, total_out / total_in, total_in / 1e6 / total_c, total_in / 1e6 / total_d);
  }
  return 0;
}
