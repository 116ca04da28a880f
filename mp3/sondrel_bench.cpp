// Sondrel beside xz -9, zstd -19 and bzip2 -9 on the same MP3 files, in one
// run: bytes, share of the MP3 size, MB of MP3 per second each way and peak
// memory. Every conversion runs in a process of its own (this program calls
// itself for Sondrel), so that the peak memory is that of one conversion.
//
// usage: sondrel_bench [FILES...]   (default: the accepted corpus MP3s)
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mp3/sondrel.h"

namespace {

// The default is a failed run, which is what run_process returns when fork or wait4 fails. peak_kb
// takes ru_maxrss, which Linux gives in kilobytes.
struct Run {
  bool ok = false;
  double seconds = 0;
  long peak_kb = 0;
};

// Runs argv with stdin and stdout redirected (either may be null).
Run run_process(const std::vector<std::string>& args, const char* in_path, const char* out_path) {
  // wait4 reports the usage of this one child, so an earlier, larger process cannot raise its
  // peak. The time is wall-clock and includes starting the program.
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit, so stdio buffers copied from the parent are not flushed a
    // second time. 127 is the shell's status for a command that could not be run.
    if (in_path != nullptr && std::freopen(in_path, "rb", stdin) == nullptr) _exit(127);
    if (out_path != nullptr && std::freopen(out_path, "wb", stdout) == nullptr) _exit(127);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Searches PATH for a bare name such as xz and returns only on failure.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child ended by a signal counts as failed, not just one with a non-zero status.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_kb = usage.ru_maxrss;
  return r;
}

long file_size(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fclose(f);
  return n;
}

// EOF takes part in the comparison like a byte value, so a file that is a prefix of the other
// differs at its end, and two empty files are equal. A file that cannot be opened makes the result
// false.
bool same_bytes(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  while (same) {
    int ca = std::fgetc(fa), cb = std::fgetc(fb);
    if (ca != cb) same = false;
    if (ca == EOF || cb == EOF) break;
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

// Sums over all files for one tool, except peak_kb, which is the largest single run, and ok, which
// one failure clears for good.
struct Totals {
  const char* name;
  long long in = 0, out = 0;
  double pack = 0, unpack = 0;
  long peak_kb = 0;
  bool ok = true;
};

}  // namespace

int main(int argc, char** argv) {
  // The mode in which the program calls itself: one conversion, with the exit status as the only
  // result that run_process sees.
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) {
    return orrisk::sondrel_convert_file(argv[2], argv[3], nullptr) ? 0 : 1;
  }
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) {
    const std::string dir = std::string(ORRISK_CORPUS) + "/mp3";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mp3") == 0) files.push_back(dir + "/" + name);
      }
      closedir(d);
    }
    // readdir gives no fixed order; sorting makes runs comparable.
    std::sort(files.begin(), files.end());
  }
  char self[4096];
  // readlink adds no terminating zero, so one byte is kept free for it. The link gives the path of
  // the running program however it was started.
  const ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_length <= 0) return 1;
  self[self_length] = 0;
  // The process id keeps the work files of simultaneous runs apart.
  const std::string work = "/tmp/sondrel_bench_" + std::to_string(static_cast<long>(getpid()));
  const std::string packed = work + ".pack", unpacked = work + ".unpack";

  Totals totals[4] = {{"sondrel"}, {"xz -9"}, {"zstd -19"}, {"bzip2 -9"}};
  // The order must match totals. Entry 0 stays empty because Sondrel is started through self.
  const std::vector<std::string> packers[4] = {
      {}, {"xz", "-9", "-c"}, {"zstd", "-19", "-c", "-q"}, {"bzip2", "-9", "-c"}};
  const std::vector<std::string> unpackers[4] = {
      {}, {"xz", "-d", "-c"}, {"zstd", "-d", "-c", "-q"}, {"bzip2", "-d", "-c"}};
  long largest_input = 0;
  for (const std::string& path : files) {
    const long size = file_size(path);
    largest_input = std::max(largest_input, size);
    for (int t = 0; t < 4; ++t) {
      Run pack, unpack;
      // Without this, output left by the previous tool could pass for the result of one that wrote
      // nothing.
      std::remove(packed.c_str());
      std::remove(unpacked.c_str());
      if (t == 0) {
        pack = run_process({self, "--convert", path, packed}, nullptr, nullptr);
        // The same option serves both ways, since the library picks the direction from the first
        // two bytes of its input.
        unpack = run_process({self, "--convert", packed, unpacked}, nullptr, nullptr);
      } else {
        pack = run_process(packers[t], path.c_str(), packed.c_str());
        unpack = run_process(unpackers[t], packed.c_str(), unpacked.c_str());
      }
      const bool ok = pack.ok && unpack.ok && same_bytes(path, unpacked);
      if (!ok) std::fprintf(stderr, "%s failed on %s\n", totals[t].name, path.c_str());
      totals[t].ok = totals[t].ok && ok;
      totals[t].in += size;
      totals[t].out += file_size(packed);
      totals[t].pack += pack.seconds;
      totals[t].unpack += unpack.seconds;
      totals[t].peak_kb = std::max({totals[t].peak_kb, pack.peak_kb, unpack.peak_kb});
    }
  }
  std::remove(packed.c_str());
  std::remove(unpacked.c_str());
  std::printf("%zu files, largest %ld bytes; MB/s are MB of MP3 per second\n", files.size(), largest_input);
  std::printf("%-10s %12s %12s %8s %10s %10s %10s\n", "tool", "bytes in", "bytes out", "share", "pack MB/s",
              "unpack MB/s", "peak MB");
  for (const Totals& t : totals) {
    // MB means 10^6 bytes here, so 50,000,000 bytes packed in 4 seconds show as 12.50, while the
    // peak column divides kilobytes by 1024.
    const double mb = static_cast<double>(t.in) / 1e6;
    std::printf("%-10s %12lld %12lld %7.2f%% %10.2f %10.2f %10.1f%s\n", t.name, t.in, t.out,
                t.in > 0 ? 100.0 * static_cast<double>(t.out) / static_cast<double>(t.in) : 0.0,
                t.pack > 0 ? mb / t.pack : 0.0, t.unpack > 0 ? mb / t.unpack : 0.0,
                static_cast<double>(t.peak_kb) / 1024.0, t.ok ? "" : "  (failures)");
  }
  // Only Sondrel's result decides the exit status; a failure of another tool, such as one not
  // installed, shows only in the output.
  return totals[0].ok ? 0 : 1;
}
