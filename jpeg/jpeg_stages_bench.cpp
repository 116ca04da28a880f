// Speed of the JPEG stages on JPEG files: read_jpeg + decode_scans, and
// encode_scans + merge_jpeg, in MB of JPEG per second; beside them, when
// the system's JPEG library was found at build time, a coefficient-level
// transcode with it (what jpegtran -copy all does: read the coefficients,
// write them again with every marker copied).
//
// usage: jpeg_stages_bench [FILES...]   (default: the accepted corpus JPEGs)
#include <dirent.h>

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

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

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
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) names.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
  in.err = jpeg_std_error(&in_error);
  out.err = jpeg_std_error(&out_error);
  jpeg_create_decompress(&in);
  jpeg_create_compress(&out);
  jpeg_mem_src(&in, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_save_markers(&in, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&in, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(&in, TRUE);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
  jpeg_copy_critical_parameters(&in, &out);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&out, &buffer, &size);
  jpeg_write_coefficients(&out, coefficients);
  for (jpeg_saved_marker_ptr m = in.marker_list; m != nullptr; m = m->next) {
    jpeg_write_marker(&out, m->marker, m->data, m->data_length);
  }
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
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) files = corpus_files();
  double bytes = 0;
  double decode_time = 0;
  double encode_time = 0;
  double library_time = 0;
  for (const std::string& path : files) {
    std::vector<uint8_t> jpeg = load(path);
    std::unique_ptr<JpegCodecState> probe(new JpegCodecState());
    if (jpeg.size() < 4 || !decode(jpeg, probe.get())) {
      std::printf("skipped %s: %s\n", path.c_str(), probe->message);
      continue;
    }
    // Enough rounds for about 8 MB per file.
    int rounds = std::max(1, static_cast<int>(8e6 / static_cast<double>(jpeg.size())));
    double t0 = now();
    for (int r = 0; r < rounds; ++r) {
      std::unique_ptr<JpegCodecState> state(new JpegCodecState());
      decode(jpeg, state.get());
    }
    double t1 = now();
    for (int r = 0; r < rounds; ++r) {
      DataStream output(nullptr, StreamKind::memory, static_cast<int32_t>(jpeg.size()) + 65536, StreamMode::write);
      if (!encode_scans(*probe) || !merge_jpeg(*probe, output)) {
        std::printf("re-encoding failed: %s\n", probe->message);
        return 1;
      }
    }
    double t2 = now();
#ifdef ORRISK_BENCH_LIBJPEG
    for (int r = 0; r < rounds; ++r) libjpeg_transcode(jpeg);
#endif
    double t3 = now();
    bytes += static_cast<double>(jpeg.size()) * rounds;
    decode_time += t1 - t0;
    encode_time += t2 - t1;
    library_time += t3 - t2;
  }
  double mb = bytes / 1e6;
  std::printf("read_jpeg + decode_scans:  %8.1f MB/s\n", mb / decode_time);
  std::printf("encode_scans + merge_jpeg: %8.1f MB/s\n", mb / encode_time);
  std::printf("both directions:           %8.1f MB/s\n", mb / (decode_time + encode_time));
#ifdef ORRISK_BENCH_LIBJPEG
  std::printf("libjpeg coefficient transcode (jpegtran -copy all): %8.1f MB/s\n", mb / library_time);
  std::printf("speed-up of both directions over it: %.2fx\n", library_time / (decode_time + encode_time));
#endif
  return 0;
}

}  // namespace
}  // namespace orrisk

int main(int argc, char** argv) { return orrisk::run(argc, argv); }
