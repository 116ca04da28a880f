// Helpers for the MP3 layer tests and benchmarks.
#include "mp3/tests/mp3_test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/data_stream.h"
#include "core/tests/sample_files.h"
#include "mp3/mp3_frame_read.h"
#include "mp3/mp3_frame_write.h"
#include "mp3/mp3_huffman_read.h"
#include "mp3/mp3_huffman_write.h"
#include "mp3/mp3_tables.h"

namespace orrisk {

// An unopenable file and an empty one both come back as an empty vector, so callers can't tell
// them apart here.
std::vector<uint8_t> load_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return bytes;
}

// The suffix test is case-sensitive, and the size check keeps the subtraction from wrapping on
// paths shorter than the suffix.
std::vector<std::string> sample_mp3_files(bool refused) {
  std::vector<std::string> names;
  for (const std::string& path : samples::sample_files(refused ? "mp3/refuse" : "mp3")) {
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".mp3") == 0) names.push_back(path);
  }
  return names;
}

std::vector<uint8_t> load_sample(const std::string& relative) { return load_file(samples::sample_path(relative)); }

bool parse_bytes(const std::vector<uint8_t>& bytes, Mp3File& file, ConversionState& state) {
  DataStream input(bytes.data(), StreamKind::memory, static_cast<int32_t>(bytes.size()), StreamMode::read);
  return parse_mp3(input, file, state);
}

// Returns an empty vector when write_mp3 fails; the reason is then in state.
std::vector<uint8_t> write_bytes(Mp3File& file, ConversionState& state) {
  DataStream output(nullptr, StreamKind::memory, 0, StreamMode::write);
  std::vector<uint8_t> bytes;
  if (!write_mp3(output, file, state)) return bytes;
  // Read the size before take_buffer hands the buffer over; from then on this function owns it and
  // must release it with std::free.
  int32_t size = output.size();
  uint8_t* data = output.take_buffer();
  if (data != nullptr) bytes.assign(data, data + size);
  std::free(data);
  return bytes;
}

Mp3Frame silent_frame(int bitrate_index, int sample_rate_index, int channel_mode, bool crc) {
  Mp3Frame f;
  f.bitrate_index = static_cast<uint8_t>(bitrate_index);
  f.sample_rate_index = static_cast<uint8_t>(sample_rate_index);
  f.channel_mode = static_cast<uint8_t>(channel_mode);
  f.channel_count = channel_mode == 3 ? 1 : 2;
  f.has_crc = crc;
  // Four header bytes plus 17 bytes of side information for mono or 32 for two channels, and two
  // more for a CRC.
  f.header_side_length = (f.channel_count == 1 ? 21 : 36) + (crc ? 2 : 0);
  f.frame_length = mp3_frame_length(bitrate_index, sample_rate_index, 0);
  return f;
}

std::vector<uint8_t> build_stream(const std::vector<Mp3Frame>& frames, const std::vector<uint8_t>& lead,
                                  const std::vector<uint8_t>& tail, const std::vector<uint8_t>& main_data) {
  Mp3File file;
  file.lead = lead;
  file.tail = tail;
  file.frames = frames;
  size_t payload = 0;
  for (const Mp3Frame& f : frames) payload += static_cast<size_t>(f.frame_length - f.header_side_length);
  file.main_data = main_data;
  // Fits the main data to the frames exactly, cutting any excess and filling a shortage with
  // zeros. Two 417-byte stereo frames without CRC hold 2 * (417 - 36) = 762 bytes.
  file.main_data.resize(payload, 0);
  ConversionState state;
  return write_bytes(file, state);
}

// An empty result means that parsing or writing failed; the message is lost with the local state.
std::vector<uint8_t> edit_frames(const std::vector<uint8_t>& bytes, const std::function<void(Mp3File&)>& edit) {
  Mp3File file;
  ConversionState state;
  if (!parse_bytes(bytes, file, state)) return {};
  edit(file);
  return write_bytes(file, state);
}

bool read_granule(HuffReader& reader, Mp3Granule& granule, int granule_in_frame, uint8_t scfsi,
                  int32_t frame_index, GranuleValues& values, ConversionState& state) {
  // part2_3_length covers scalefactors as well as spectrum, so counting has to restart before the
  // scalefactors are read.
  reader.reset_count();
  read_scalefactors(reader, granule, granule_in_frame, scfsi, values);
  return read_spectrum(reader, granule, frame_index, values, state);
}

HuffmanRoundTrip huffman_round_trip(const Mp3File& file) {
  HuffmanRoundTrip result;
  ConversionState state;
  const std::vector<uint8_t>& stream = file.main_data;
  HuffReader reader(stream.data(), static_cast<int32_t>(stream.size()));
  HuffWriter writer(static_cast<int32_t>(stream.size()) + 1024);
  // Moves bits unchanged in 32-bit steps, then the remainder: 70 bits go as 32, 32 and 6. A count
  // of zero or less copies nothing.
  auto copy_bits = [&reader, &writer](int64_t bits) {
    for (; bits >= 32; bits -= 32) writer.write_bits(reader.read_bits(32), 32);
    if (bits > 0) writer.write_bits(reader.read_bits(static_cast<int>(bits)), static_cast<int>(bits));
  };
  const int32_t raw = file.raw_frame_count;
  // Raw frames are not decoded; whatever precedes the first decoded frame's main data is copied as
  // it is, so reader and writer start level.
  if (raw < static_cast<int32_t>(file.frames.size())) copy_bits(int64_t{file.frames[raw].main_data_offset} * 8);
  // Kept per channel across granules, because scalefactor groups that granule 1 shares are not
  // read again and must still hold granule 0's values.
  GranuleValues values[2];
  for (size_t i = static_cast<size_t>(raw); i < file.frames.size(); ++i) {
    const Mp3Frame& frame = file.frames[i];
    // The reader is never moved to the stated offset; a mismatch is only recorded.
    if (reader.position() != int64_t{frame.main_data_offset} * 8) result.offsets_agree = false;
    for (int gr = 0; gr < 2; ++gr) {
      for (int ch = 0; ch < frame.channel_count; ++ch) {
        // A copy, since reading sets decoded_end and the cut below changes region bounds while
        // file is const.
        Mp3Granule g = frame.granules[ch][gr];
        uint8_t scfsi = frame.granules[ch][0].scfsi;
        if (!read_granule(reader, g, gr, scfsi, frame.index, values[ch], state)) {
          result.message = state.message;
          return result;
        }
        if (values[ch].leftover_bits < 0) result.overconsumed = true;
        ++result.granules;
        if (g.decoded_end < g.big_values_end) {
          ++result.cut_granules;
          // As the model does on decompression: the regions end at the cut.
          g.big_values_end = g.decoded_end;
          // With regions starting at 8 and 16 and a cut at 12, the first start stays 8 and the
          // second becomes 12, so no pair that was not read gets written.
          g.region1_start = std::min(g.region1_start, g.decoded_end);
          g.region2_start = std::min(g.region2_start, g.decoded_end);
        }
        if (values[ch].leftover_bits > 0) {
          ++result.leftover_granules;
          result.leftover_bits += values[ch].leftover_bits;
        }
        writer.reset_count();
        write_scalefactors(writer, g, gr, scfsi, values[ch]);
        write_spectrum(writer, g, values[ch]);
        // The reader stands just behind the last whole code, so the left-over bits follow directly
        // and complete the count compared below.
        copy_bits(values[ch].leftover_bits);
        if (writer.written() != g.part2_3_length) {
          result.message = "granule rewritten with a different length in frame " + std::to_string(frame.index);
          return result;
        }
      }
    }
    // Whatever the granules leave of the frame's main data must be copied too, or the next frame
    // would start at the wrong bit. A negative count means the granules claim more bits than there
    // are.
    int32_t ancillary = ancillary_bit_count(frame);
    if (ancillary < 0) {
      result.message = "negative ancillary bit count";
      return result;
    }
    copy_bits(ancillary);
  }
  result.rebuilt.assign(writer.data(), writer.data() + writer.length());
  result.ok = true;
  return result;
}

}  // namespace orrisk
