// Helpers for the MP3 layer tests and benchmarks: loading files, building
// small synthetic streams, and the full Huffman round trip of a stream.
#ifndef MP3_TESTS_MP3_TEST_UTIL_H_
#define MP3_TESTS_MP3_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/library_frame.h"
#include "mp3/mp3_huffman_read.h"
#include "mp3/mp3_types.h"

namespace orrisk {

std::vector<uint8_t> load_file(const std::string& path);
// The MP3 files of testdata/mp3 (or mp3/refuse) and, when it is configured,
// of the wider corpus; see core/tests/sample_files.h.
std::vector<std::string> sample_mp3_files(bool refused);
// A file ("mp3/lame-cbr128-crc.mp3") from testdata/, else from the wider
// corpus; empty when neither holds it.
std::vector<uint8_t> load_sample(const std::string& relative);

// parse_mp3 over a memory copy of `bytes`.
bool parse_bytes(const std::vector<uint8_t>& bytes, Mp3File& file, ConversionState& state);
// write_mp3 into memory.
std::vector<uint8_t> write_bytes(Mp3File& file, ConversionState& state);

// An MPEG-1 Layer III frame whose granules are all empty (part2_3_length 0).
Mp3Frame silent_frame(int bitrate_index = 9, int sample_rate_index = 0, int channel_mode = 1, bool crc = false);
// The file made of lead, frames (their payloads zero unless main_data is
// given) and tail.
std::vector<uint8_t> build_stream(const std::vector<Mp3Frame>& frames, const std::vector<uint8_t>& lead = {},
                                  const std::vector<uint8_t>& tail = {}, const std::vector<uint8_t>& main_data = {});

// Parses `bytes`, lets `edit` change header or side-information fields of
// the frames (not their lengths), and writes the file again with fresh
// CRCs. Empty when the input does not parse.
std::vector<uint8_t> edit_frames(const std::vector<uint8_t>& bytes, const std::function<void(Mp3File&)>& edit);

// One granule the way the main-data model reads it: the scalefactors, then
// the spectrum, counting from the granule's start.
bool read_granule(HuffReader& reader, Mp3Granule& granule, int granule_in_frame, uint8_t scfsi,
                  int32_t frame_index, GranuleValues& values, ConversionState& state);

struct HuffmanRoundTrip {
  bool ok = false;
  std::string message;
  std::vector<uint8_t> rebuilt;  // the main-data stream written back
  int64_t granules = 0;
  int64_t cut_granules = 0;       // big values ended early
  int64_t leftover_granules = 0;  // granules with left-over bits
  int64_t leftover_bits = 0;
  bool overconsumed = false;      // some granule read more than part2_3_length
  bool offsets_agree = true;      // the reader stood at every frame's main data
};

// Reads every granule of every clean frame with the HuffReader and writes
// the same values back with the HuffWriter; the payloads of raw frames and
// every ancillary bit are copied as they are.
HuffmanRoundTrip huffman_round_trip(const Mp3File& file);

}  // namespace orrisk

#endif  // MP3_TESTS_MP3_TEST_UTIL_H_
