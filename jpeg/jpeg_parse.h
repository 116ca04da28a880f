// Splitting a JPEG into header segments, entropy-coded data and trailing
// bytes; interpreting marker segments into the header model; deriving the
// block geometry; walking the blocks of a scan.
#ifndef JPEG_JPEG_PARSE_H_
#define JPEG_JPEG_PARSE_H_

#include <cstdint>
#include <vector>

#include "core/data_stream.h"
#include "jpeg/jpeg_types.h"

namespace orrisk {

// Reads the rest of a JPEG whose two SOI bytes are already consumed into
// state.parts, records state.jpeg_size and runs setup_image. On failure
// sets the error level and message and returns false.
bool read_jpeg(JpegCodecState& state, DataStream& input);

// Applies one whole marker segment (FF, code, length bytes, payload) of
// `size` bytes to the header model. Never reads past `size`. Returns false
// after an error; a warning (unknown marker) is recorded and returns true.
bool parse_segment(JpegCodecState& state, int marker, const uint8_t* segment, int32_t size);

// Parses the header (all but DHT, SOS, DRI), checks it, derives geometry,
// allocates the zeroed coefficient store and per-block arrays and sets the
// automatic model settings unless settings_explicit. Returns false after
// an error.
bool setup_image(JpegCodecState& state);

// Keeps only the SOF0-2, DHT, SOS, DQT and DRI segments of the header.
bool strip_metadata(JpegCodecState& state);

// Walks the header segments in file order: calls visit(segment, size) for
// each whole segment. Stops at a segment that does not fit the header.
// Returns the number of header bytes that formed whole segments.
template <typename Visit>
int32_t walk_header(const std::vector<uint8_t>& header, Visit visit) {
  int32_t position = 0;
  const int32_t total = static_cast<int32_t>(header.size());
  while (total - position >= 4) {
    const uint8_t* segment = header.data() + position;
    int32_t size = ((segment[2] << 8) | segment[3]) + 2;
    if (size < 4 || size > total - position) break;
    if (!visit(segment, size)) return position + size;
    position += size;
  }
  return position;
}

// Block walk of an interleaved scan. Gives the block index of block
// `block_in_mcu` of scan component `scan_component` (frame component
// `component`) in MCU `mcu`; after the MCU's last block advances `mcu` and
// counts down `interval_left` (when there is a restart interval).
// Returns 0 = go on, 1 = the restart interval ended, 2 = the scan ended.
int next_mcu(const JpegCodecState& state, int32_t* mcu, int component, int scan_component, int block_in_mcu,
             int32_t* block_index, int32_t* interval_left);

}  // namespace orrisk

#endif  // JPEG_JPEG_PARSE_H_
