// How fast the JPEG library could be with a coefficient model that cost
// nothing: beside velmar's own speed each way, the JPEG stages alone
// (Huffman decoding with the parse, Huffman re-encoding with the merge)
// and the arithmetic coder alone, run on the very intervals that each
// conversion codes, collected from it. The sum of the two is the floor
// under any implementation of the format, whatever its model's layout.
//
// usage: velmar_floor_bench [-r repeats] file.jpg ...
// Built with the coder's trace, so it compiles its own copy of the
// libraries rather than linking them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/data_stream.h"
#include "jpeg/jpeg_parse.h"
#include "jpeg/jpeg_scan_decode.h"
#include "jpeg/jpeg_scan_encode.h"
#include "jpeg/velmar.h"

namespace orrisk {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool same_intervals(const std::vector<CodeInterval>& a, const std::vector<CodeInterval>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].low_count != b[i].low_count || a[i].high_count != b[i].high_count || a[i].scale != b[i].scale) {
      return false;
    }
  }
  return true;
}

// Best of `repeats` runs of f, in seconds.
template <class F>
double best_of(int repeats, F f) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const Clock::time_point start = Clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

bool parse_and_decode(const std::vector<uint8_t>& jpeg, JpegCodecState* state) {
  DataStream input(jpeg.data(), StreamKind::memory, static_cast<int32_t>(jpeg.size()), StreamMode::read);
  uint8_t soi[2];
  input.read(soi, 1, 2);
  return read_jpeg(*state, input) && decode_scans(*state);
}

struct Figures {
  double jpeg_bytes = 0;
  double calls = 0;
  double velmar[2] = {0, 0};   // compress, decompress
  double huffman[2] = {0, 0};  // decode + parse, re-encode + merge
  double coder[2] = {0, 0};    // encode, decode
};

void print_line(const char* name, double bytes, double calls, const double* velmar, const double* huffman,
                const double* coder) {
  const double mb = bytes / 1e6;
  const double floor_c = mb / (huffman[0] + coder[0]);
  const double floor_d = mb / (coder[1] + huffman[1]);
  std::printf("%-46s %5.2f %7.2f %7.2f %7.1f %7.1f %7.1f %7.1f %7.2f %7.2f\n", name, calls / bytes, mb / velmar[0],
              mb / velmar[1], mb / huffman[0], mb / huffman[1], mb / coder[0], mb / coder[1], floor_c, floor_d);
}

int run(int argc, char** argv) {
  int repeats = 3;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else {
      files.push_back(argv[i]);
    }
  }
  const std::string vlx = "velmar_floor_bench.tmp.vlx";
  const std::string back = "velmar_floor_bench.tmp.jpg";
  std::printf("%-46s %5s %7s %7s %7s %7s %7s %7s %7s %7s\n", "MB/s of JPEG", "calls", "velmar", "velmar", "huff",
              "huff", "coder", "coder", "floor", "floor");
  std::printf("%-46s %5s %7s %7s %7s %7s %7s %7s %7s %7s\n", "", "/byte", "comp", "decomp", "decode", "encode", "enc",
              "dec", "comp", "decomp");
  Figures total;
  int failures = 0;
  for (const std::string& file : files) {
    const std::vector<uint8_t> original = read_all(file);
    // The intervals of both directions, which must be the same.
    std::vector<CodeInterval> encoded;
    std::vector<CodeInterval> decoded;
    ArithmeticCoder::trace = &encoded;
    bool ok = velmar_convert_file(file.c_str(), vlx.c_str(), nullptr);
    ArithmeticCoder::trace = &decoded;
    ok = ok && velmar_convert_file(vlx.c_str(), back.c_str(), nullptr);
    ArithmeticCoder::trace = nullptr;
    if (!ok || read_all(back) != original || !same_intervals(encoded, decoded)) {
      std::printf("%-46s FAILED\n", file.c_str());
      ++failures;
      continue;
    }
    double velmar[2];
    velmar[0] = best_of(repeats, [&] { velmar_convert_file(file.c_str(), vlx.c_str(), nullptr); });
    velmar[1] = best_of(repeats, [&] { velmar_convert_file(vlx.c_str(), back.c_str(), nullptr); });

    double huffman[2];
    std::unique_ptr<JpegCodecState> state;
    huffman[0] = best_of(repeats, [&] {
      state.reset(new JpegCodecState());
      parse_and_decode(original, state.get());
    });
    huffman[1] = best_of(repeats, [&] {
      DataStream output(nullptr, StreamKind::memory, static_cast<int32_t>(original.size()) + 65536, StreamMode::write);
      encode_scans(*state) && merge_jpeg(*state, output);
    });

    double coder[2];
    std::vector<uint8_t> body;
    coder[0] = best_of(repeats, [&] {
      DataStream output(nullptr, StreamKind::memory, static_cast<int32_t>(original.size()), StreamMode::write);
      {
        ArithmeticCoder enc(&output, StreamMode::write);
        for (const CodeInterval& interval : encoded) enc.encode(interval);
      }
      const int32_t size = output.position();
      uint8_t* bytes = output.take_buffer();
      body.assign(bytes, bytes + size);
      std::free(bytes);
    });
    uint32_t sink = 0;
    coder[1] = best_of(repeats, [&] {
      DataStream input(body.data(), StreamKind::memory, static_cast<int32_t>(body.size()), StreamMode::read);
      ArithmeticCoder dec(&input, StreamMode::read);
      for (const CodeInterval& interval : encoded) {
        // A model would compare the offset with step multiples here.
        sink += dec.decode_step(interval.scale) + dec.decode_offset();
        dec.decode(interval);
      }
    });
    if (sink == 1) std::printf(" ");

    const double bytes = static_cast<double>(original.size());
    const double calls = static_cast<double>(encoded.size());
    const std::string name = file.substr(file.find_last_of('/') + 1);
    print_line(name.c_str(), bytes, calls, velmar, huffman, coder);
    total.jpeg_bytes += bytes;
    total.calls += calls;
    for (int d = 0; d < 2; ++d) {
      total.velmar[d] += velmar[d];
      total.huffman[d] += huffman[d];
      total.coder[d] += coder[d];
    }
  }
  std::remove(vlx.c_str());
  std::remove(back.c_str());
  if (total.jpeg_bytes > 0) {
    print_line("total", total.jpeg_bytes, total.calls, total.velmar, total.huffman, total.coder);
    const double mb = total.jpeg_bytes / 1e6;
    for (int d = 0; d < 2; ++d) {
      const double floor_time = total.huffman[d] + total.coder[d];
      std::printf("%s: velmar %.1f ns per JPEG byte, of which the floor (Huffman stage + coder alone) %.1f, "
                  "the rest %.1f\n",
                  d == 0 ? "compress  " : "decompress", total.velmar[d] / mb * 1e3, floor_time / mb * 1e3,
                  (total.velmar[d] - floor_time) / mb * 1e3);
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace orrisk

int main(int argc, char** argv) { return orrisk::run(argc, argv); }
