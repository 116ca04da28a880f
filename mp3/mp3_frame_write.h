// Frame layer, writing side: rebuilds an MP3 file from lead, frames,
// main-data stream and tail.
#ifndef MP3_MP3_FRAME_WRITE_H_
#define MP3_MP3_FRAME_WRITE_H_

#include <cstdint>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "mp3/mp3_types.h"

namespace orrisk {

// Writes the frame's 4-byte header, CRC (when present) and side information
// into `out` (at least 38 bytes); returns header_side_length.
int32_t write_frame_head(const Mp3Frame& frame, uint8_t* out);

// Writes lead, every frame with its share of the main-data stream, and the
// tail. Sets file.input_size to the bytes written. On a stream error sets
// "write error, possibly drive is full" and returns false.
bool write_mp3(DataStream& output, Mp3File& file, ConversionState& state);

}  // namespace orrisk

#endif  // MP3_MP3_FRAME_WRITE_H_
