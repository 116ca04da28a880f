// Speed of the frame and Huffman layers on MP3 files: parsing plus Huffman
// reading of every granule, and Huffman writing plus rebuilding the file,
// in MB of MP3 per second, beside a full decoder (mpg123 -t) on the same
// files when it is installed.
//
// usage: mp3_layer_bench [FILES...]   (default: the accepted corpus MP3s)
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/data_stream.h"
#include "mp3/mp3_frame_read.h"
#include "mp3/mp3_frame_write.h"
#include "mp3/mp3_huffman_read.h"
#include "mp3/mp3_huffman_write.h"

namespace orrisk {
namespace {

// Times the MP3 layers file by file and checks that writing restores the input exactly. main loads
// a file, screens it with one untimed decode, times repeated decodes that store nothing, then
// times encode on a separately stored decode and compares each result with the loaded bytes.
// Decoded carries the values between the two directions in stream order, so encode must walk
// frames and granules just as decode did. mpg123, when its version call succeeds, is timed once
// per file as a child process.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened gives an empty vector, which main reports as skipped.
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

struct StoredGranule {
  Mp3Granule granule;
  int granule_in_frame;
  uint8_t scfsi;
  GranuleValues values;
  std::vector<uint8_t> leftover;  // the left-over bits, one per byte
};

struct Decoded {
  Mp3File file;
  std::vector<StoredGranule> granules;
  std::vector<std::vector<uint8_t>> ancillary;  // per clean frame
  std::vector<uint8_t> head;                    // main data before the first clean frame
};

// Parses and reads every granule; with `keep`, stores what the writer needs.
bool decode(const std::vector<uint8_t>& bytes, Decoded& out, bool keep) {
  ConversionState state;
  DataStream input(bytes.data(), StreamKind::memory, static_cast<int32_t>(bytes.size()), StreamMode::read);
  if (!parse_mp3(input, out.file, state)) return false;
  const Mp3File& file = out.file;
  HuffReader reader(file.main_data.data(), static_cast<int32_t>(file.main_data.size()));
  const int32_t raw = file.raw_frame_count;
  int64_t head_bits = int64_t{file.frames[raw].main_data_offset} * 8;
  // encode writes these bytes first, so the frames' data starts at the same offset again.
  if (keep) {
    out.head.assign(file.main_data.begin(), file.main_data.begin() + file.frames[raw].main_data_offset);
  }
  reader.skip_bits(head_bits);
  GranuleValues values[2];
  uint8_t buffer[2048];
  for (size_t i = static_cast<size_t>(raw); i < file.frames.size(); ++i) {
    const Mp3Frame& frame = file.frames[i];
    for (int gr = 0; gr < 2; ++gr) {
      for (int ch = 0; ch < frame.channel_count; ++ch) {
        // A copy, because read_spectrum changes the granule: the copy with decoded_end set is what
        // encode needs, while the parsed frame stays as it was.
        Mp3Granule g = frame.granules[ch][gr];
        uint8_t scfsi = frame.granules[ch][0].scfsi;
        // read_spectrum measures against part2_3_length from the granule's start, so the count
        // restarts before the scalefactors.
        reader.reset_count();
        read_scalefactors(reader, g, gr, scfsi, values[ch]);
        if (!read_spectrum(reader, g, frame.index, values[ch], state)) return false;
        if (keep) out.granules.push_back({g, gr, scfsi, values[ch], {}});
        // These bits are read even when not kept, or the next granule would start at the wrong
        // bit.
        for (int32_t b = 0; b < values[ch].leftover_bits; ++b) {
          uint32_t bit = reader.read_bit();
          if (keep) out.granules.back().leftover.push_back(static_cast<uint8_t>(bit));
        }
      }
    }
    int32_t bits = ancillary_bit_count(frame);
    // At most 2040 bytes are let through, which fits the 2048 bytes of buffer.
    if (bits < 0 || bits > 8 * 2040) return false;
    read_ancillary(reader, bits, buffer);
    if (keep) out.ancillary.emplace_back(buffer, buffer + (bits + 7) / 8);
  }
  return true;
}

// Replaces d.file.main_data but leaves the granules, ancillary bytes and head alone, so main can
// call it repeatedly on one Decoded.
std::vector<uint8_t> encode(Decoded& d) {
  HuffWriter writer(0);
  for (uint8_t b : d.head) writer.write_bits(b, 8);
  size_t next = 0;
  const Mp3File& file = d.file;
  for (size_t i = static_cast<size_t>(file.raw_frame_count); i < file.frames.size(); ++i) {
    const Mp3Frame& frame = file.frames[i];
    for (int k = 0; k < 2 * frame.channel_count; ++k) {
      StoredGranule& s = d.granules[next++];
      writer.reset_count();
      write_scalefactors(writer, s.granule, s.granule_in_frame, s.scfsi, s.values);
      write_spectrum(writer, s.granule, s.values);
      for (uint8_t bit : s.leftover) writer.write_bit(bit);
    }
    const std::vector<uint8_t>& anc = d.ancillary[i - static_cast<size_t>(file.raw_frame_count)];
    write_ancillary(writer, ancillary_bit_count(frame), anc.data());
  }
  // length() counts whole bytes only. The ancillary bits fill each frame up to a byte boundary, so
  // no bits are left pending here.
  d.file.main_data.assign(writer.data(), writer.data() + writer.length());
  DataStream output(nullptr, StreamKind::memory, static_cast<int32_t>(file.input_size) + 1024, StreamMode::write);
  ConversionState state;
  write_mp3(output, d.file, state);
  int32_t size = output.size();
  uint8_t* data = output.take_buffer();
  std::vector<uint8_t> result(data, data + size);
  std::free(data);
  return result;
}

}  // namespace
}  // namespace orrisk

int main(int argc, char** argv) {
  using namespace orrisk;
  std::vector<std::string> paths(argv + 1, argv + argc);
  if (paths.empty()) {
    std::string dir = ORRISK_CORPUS "/mp3";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The size test keeps substr's start in range and passes over a file named just .mp3.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".mp3") paths.push_back(dir + "/" + name);
      }
      closedir(d);
    }
    std::sort(paths.begin(), paths.end());
  }
  const bool have_mpg123 = std::system("mpg123 --version > /dev/null 2>&1") == 0;
  std::printf("%-48s %10s %12s %12s %12s\n", "file", "bytes", "read MB/s", "write MB/s", "mpg123 MB/s");
  double total_bytes = 0, total_read = 0, total_write = 0, total_mpg = 0;
  for (const std::string& path : paths) {
    std::vector<uint8_t> bytes = load(path);
    Decoded kept;
    if (bytes.empty() || !decode(bytes, kept, true)) {
      std::printf("%-48s skipped (not accepted)\n", path.substr(path.find_last_of('/') + 1).c_str());
      continue;
    }
    // About 8 MB of input per measurement: 1,000,000 bytes give 8 passes, 10,000,000 give 0,
    // raised to 1. Empty files were skipped above, so the divisor is not 0.
    const int reps = std::max(1, static_cast<int>(8e6 / static_cast<double>(bytes.size())));
    double t0 = now();
    for (int r = 0; r < reps; ++r) {
      Decoded d;
      decode(bytes, d, false);
    }
    double read_seconds = (now() - t0) / reps;
    // Stored outside the timed span, as encode needs the granules that the timed passes drop.
    Decoded for_writing;
    decode(bytes, for_writing, true);
    t0 = now();
    bool same = true;
    // encode stands left of && so that it runs in every pass, even after a mismatch; one mismatch
    // keeps same false.
    for (int r = 0; r < reps; ++r) same = encode(for_writing) == bytes && same;
    double write_seconds = (now() - t0) / reps;
    double mpg_seconds = 0;
    if (have_mpg123) {
      std::string command = "mpg123 -q -t '" + path + "' > /dev/null 2>&1";
      t0 = now();
      // -1 marks a failed run: the row then shows 0.0 and the total gains no time.
      if (std::system(command.c_str()) != 0) mpg_seconds = -1;
      else mpg_seconds = now() - t0;
    }
    double mb = static_cast<double>(bytes.size()) / 1e6;
    total_bytes += mb;
    total_read += read_seconds;
    total_write += write_seconds;
    total_mpg += mpg_seconds > 0 ? mpg_seconds : 0;
    std::printf("%-48s %10zu %12.1f %12.1f %12.1f%s\n", path.substr(path.find_last_of('/') + 1).c_str(),
                bytes.size(), mb / read_seconds, mb / write_seconds, mpg_seconds > 0 ? mb / mpg_seconds : 0.0,
                same ? "" : "  (rebuilt file differs!)");
  }
  // With no file accepted the sums are 0, and the total row, which divides by them, is left out.
  if (total_read > 0) {
    std::printf("%-48s %10.0f %12.1f %12.1f %12.1f\n", "total", total_bytes * 1e6, total_bytes / total_read,
                total_bytes / total_write, total_mpg > 0 ? total_bytes / total_mpg : 0.0);
  }
  return 0;
}
