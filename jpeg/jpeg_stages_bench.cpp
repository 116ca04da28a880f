// Speed of the JPEG stages on JPEG files: read_jpeg + decode_scans, and
// encode_scans + merge_jpeg, in MB of JPEG per second; beside them, when
// the system's JPEG library was found at build time, a coefficient-level
// transcode with it (what jpegtran -copy all does: read the coefficients,
// write them again with every marker copied), and the jpegtran command
// itself when it is installed (one process per file, output discarded).
//
// usage: jpeg_stages_bench [--only-decode | --only-encode | --only-library] [FILES...]
//        (default: the accepted corpus JPEGs; the options time one part only,
//        for profiling)
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/data_stream.h"
#include "jpeg/jpeg_parse.h"
#include "jpeg/jpeg_scan_decode.h"
#include "jpeg/jpeg_scan_encode.h"

#ifdef ORRISK_BENCH_LIBJPEG
extern "C" {
#include <jpeglib.h>
}
#endif

namespace orrisk {
namespace {

// Runs jpegtran -copy all on one file with its output discarded; false when
// it cannot be started or fails.
bool run_jpegtran(const std::string& path) {
  // A child process is forked so that the command can take its place while this process waits and
  // keeps the clock; each call therefore includes the cost of starting a process.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      // Both output streams go to /dev/null, so neither the JPEG that jpegtran writes nor its
      // messages mix with the benchmark's report.
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    // The argument list needs a null of pointer type at its end, hence the cast. execlp returns
    // only when the command could not be started.
    execlp("jpegtran", "jpegtran", "-copy", "all", path.c_str(), static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio flushing, so report text still buffered at the fork
    // is not printed a second time by the child. The non-zero status makes the parent return
    // false.
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  // A child ended by a signal has no exit status and counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The clock is monotonic with an arbitrary zero, so only differences between two calls mean
// anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A file that cannot be opened gives an empty vector, which run() then skips through its size
// check.
std::vector<uint8_t> load(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return bytes;
}

std::vector<std::string> corpus_files() {
  std::string dir = std::string(ORRISK_CORPUS) + "/jpeg";
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // The length test keeps the subtraction from wrapping round on names shorter than the
      // suffix.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) names.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  // readdir gives names in no fixed order; sorting makes every run take the files in the same
  // order.
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the two SOI bytes off the stream first, so that read_jpeg starts at the first marker
// segment. decode_scans runs only if the header was read.
bool decode(const std::vector<uint8_t>& jpeg, JpegCodecState* state) {
  DataStream input(jpeg.data(), StreamKind::memory, static_cast<int32_t>(jpeg.size()), StreamMode::read);
  uint8_t soi[2];
  input.read(soi, 1, 2);
  return read_jpeg(*state, input) && decode_scans(*state);
}

#ifdef ORRISK_BENCH_LIBJPEG
bool libjpeg_transcode(const std::vector<uint8_t>& jpeg) {
  jpeg_decompress_struct in;
  jpeg_compress_struct out;
  jpeg_error_mgr in_error;
  jpeg_error_mgr out_error;
  // The error managers have to be in place before the create calls, which can already report
  // errors.
  in.err = jpeg_std_error(&in_error);
  out.err = jpeg_std_error(&out_error);
  jpeg_create_decompress(&in);
  jpeg_create_compress(&out);
  jpeg_mem_src(&in, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  // Markers must be asked for before the header is read, or the library drops them; 0xFFFF is
  // large enough to keep any payload whole.
  jpeg_save_markers(&in, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&in, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(&in, TRUE);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
  jpeg_copy_critical_parameters(&in, &out);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, the library allocates the output itself; it is released with free at the
  // end.
  jpeg_mem_dest(&out, &buffer, &size);
  jpeg_write_coefficients(&out, coefficients);
  // Saved markers go between jpeg_write_coefficients, which starts the file, and
  // jpeg_finish_compress, which writes the scan data.
  for (jpeg_saved_marker_ptr m = in.marker_list; m != nullptr; m = m->next) {
    jpeg_write_marker(&out, m->marker, m->data, m->data_length);
  }
  // The coefficient arrays belong to the decompressor and are read here, so it may be finished and
  // destroyed only afterwards.
  jpeg_finish_compress(&out);
  jpeg_destroy_compress(&out);
  jpeg_finish_decompress(&in);
  jpeg_destroy_decompress(&in);
  std::free(buffer);
  return size > 0;
}
#endif

int run(int argc, char** argv) {
  std::vector<std::string> files;
  bool run_decode = true;
  bool run_encode = true;
  bool run_library = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--only-decode") {
      run_encode = run_library = false;
    } else if (arg == "--only-encode") {
      run_decode = run_library = false;
    } else if (arg == "--only-library") {
      run_decode = run_encode = false;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) files = corpus_files();
  // Each round takes every file once, so the figures weigh files by size.
  std::vector<std::vector<uint8_t>> jpegs;
  // Decoded states are kept so that the encoding loop can start from them without decoding inside
  // its timed part.
  std::vector<std::unique_ptr<JpegCodecState>> decoded;
  std::vector<std::string> kept_files;
  double corpus_bytes = 0;
  for (const std::string& path : files) {
    std::vector<uint8_t> jpeg = load(path);
    std::unique_ptr<JpegCodecState> state(new JpegCodecState());
    // SOI and EOI alone take four bytes, so anything shorter cannot be a JPEG.
    if (jpeg.size() < 4 || !decode(jpeg, state.get())) {
      std::printf("skipped %s: %s\n", path.c_str(), state->message.c_str());
      continue;
    }
    corpus_bytes += static_cast<double>(jpeg.size());
    jpegs.push_back(std::move(jpeg));
    decoded.push_back(std::move(state));
    // Stays in step with jpegs, so the command is timed on the same files as the other parts.
    kept_files.push_back(path);
  }
  // Also guarantees that corpus_bytes is above zero for the division below.
  if (jpegs.empty()) return 1;
  // Aims at about 100 MB per part: 8 MB of files gives 12 rounds, while 250 MB gives 0, raised to
  // 1.
  const int rounds = std::max(1, static_cast<int>(100e6 / corpus_bytes));
  double t0 = now();
  for (int r = 0; run_decode && r < rounds; ++r) {
    for (const std::vector<uint8_t>& jpeg : jpegs) {
      // Every pass decodes into a new state, so its construction and release count towards the
      // decoding time.
      std::unique_ptr<JpegCodecState> state(new JpegCodecState());
      decode(jpeg, state.get());
    }
  }
  double t1 = now();
  for (int r = 0; run_encode && r < rounds; ++r) {
    for (size_t i = 0; i < jpegs.size(); ++i) {
      DataStream output(nullptr, StreamKind::memory, static_cast<int32_t>(jpegs[i].size()) + 65536, StreamMode::write);
      // encode_scans must come first, since merge_jpeg writes out the scan data it produces. The
      // same state is encoded again in each round.
      if (!encode_scans(*decoded[i]) || !merge_jpeg(*decoded[i], output)) {
        std::printf("re-encoding failed: %s\n", decoded[i]->message.c_str());
        return 1;
      }
    }
  }
  double t2 = now();
#ifdef ORRISK_BENCH_LIBJPEG
  for (int r = 0; run_library && r < rounds; ++r) {
    for (const std::vector<uint8_t>& jpeg : jpegs) libjpeg_transcode(jpeg);
  }
#endif
  double t3 = now();
  // The command once over the files, then as many rounds as the rest.
  bool have_jpegtran = run_library && run_decode && run_encode;
  for (int r = 0; have_jpegtran && r < rounds; ++r) {
    for (const std::string& path : kept_files) {
      if (!run_jpegtran(path)) {
        // One failure ends both loops and drops the command's figures from the report.
        have_jpegtran = false;
        break;
      }
    }
  }
  double t4 = now();
  // Bytes handled by each part over all rounds: 8 MB in 12 rounds is 96 MB, which in 0.5 s makes
  // 192 MB/s.
  const double bytes = corpus_bytes * rounds;
  const double decode_time = t1 - t0;
  const double encode_time = t2 - t1;
  const double library_time = t3 - t2;
  std::printf("%zu files, %.1f MB, %d rounds\n", jpegs.size(), corpus_bytes / 1e6, rounds);
  double mb = bytes / 1e6;
  std::printf("read_jpeg + decode_scans:  %8.1f MB/s\n", mb / decode_time);
  std::printf("encode_scans + merge_jpeg: %8.1f MB/s\n", mb / encode_time);
  std::printf("both directions:           %8.1f MB/s\n", mb / (decode_time + encode_time));
#ifdef ORRISK_BENCH_LIBJPEG
  std::printf("libjpeg coefficient transcode (jpegtran -copy all): %8.1f MB/s\n", mb / library_time);
  std::printf("speed-up of both directions over it: %.2fx\n", library_time / (decode_time + encode_time));
#endif
  if (have_jpegtran) {
    const double command_time = t4 - t3;
    std::printf("jpegtran -copy all, one process per file:           %8.1f MB/s\n", mb / command_time);
    // Above 1 means this codec is faster: 3 s for the command against 1.5 s for both directions
    // prints 2.00x.
    std::printf("speed-up of both directions over it: %.2fx\n", command_time / (decode_time + encode_time));
  } else if (run_library && run_decode && run_encode) {
    std::printf("jpegtran not installed or failing: command not timed\n");
  }
  return 0;
}

}  // namespace
}  // namespace orrisk

int main(int argc, char** argv) { return orrisk::run(argc, argv); }
