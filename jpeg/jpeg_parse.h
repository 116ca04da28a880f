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
// an error; with "coded image data truncated / too short" for more blocks,
// all components together, than `block_limit`.
bool setup_image(JpegCodecState& state, int64_t block_limit = INT64_MAX);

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

// Block walk of an interleaved scan: index, in its component's padded
// grid, of block `block_in_mcu` (row by row within the component's H x V
// part) of frame component `component` in the MCU at `mcu_row`, `mcu_column`.
inline int32_t mcu_block_index(const JpegCodecState& state, int component, int32_t mcu_row, int32_t mcu_column,
                               int block_in_mcu) {
  const JpegComponent& c = state.components[component];
  int32_t row = mcu_row * c.v + block_in_mcu / c.h;
  int32_t column = mcu_column * c.h + block_in_mcu % c.h;
  return row * c.block_columns + column;
}

// Walk over the MCUs of an interleaved scan, with its row and column
// stepped along instead of divided out.
struct McuWalk {
  int32_t index = 0;
  int32_t row = 0;
  int32_t column = 0;

  // Steps past the MCU, counting down the MCUs left in the restart
  // interval when there is one. Returns 0 = go on, 1 = the restart interval
  // ended, 2 = the scan ended.
  int next(const JpegCodecState& state, int32_t* interval_left) {
    if (++column == state.mcu_columns) {
      column = 0;
      ++row;
    }
    if (++index >= state.mcu_count) return 2;
    if (state.restart_interval > 0 && --*interval_left == 0) return 1;
    return 0;
  }
};

// Raster walk over the real blocks of one component (single-component
// scans), with the same results as McuWalk::next.
struct BlockWalk {
  int32_t index = 0;
  int32_t row = 0;
  int32_t column = 0;
  int32_t done = 0;  // blocks walked so far

  int next(const JpegComponent& c, int32_t restart_interval, int32_t* interval_left) {
    ++done;
    ++index;
    if (++column == c.real_block_columns) {
      column = 0;
      ++row;
      index = row * c.block_columns;
      if (row == c.real_block_rows) return 2;
    }
    if (restart_interval > 0 && --*interval_left == 0) return 1;
    return 0;
  }
};

}  // namespace orrisk

#endif  // JPEG_JPEG_PARSE_H_
