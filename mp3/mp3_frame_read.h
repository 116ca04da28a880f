// Frame layer, reading side: finds the audio in an MP3 file, splits it into
// lead, frame list, main-data stream and tail, and analyses the frames.
#ifndef MP3_MP3_FRAME_READ_H_
#define MP3_MP3_FRAME_READ_H_

#include <cstdint>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "mp3/mp3_types.h"

namespace orrisk {

// Reads the whole input and fills `file`. Returns false with an error in
// `state`; a CRC mismatch only raises a warning and returns true.
bool parse_mp3(DataStream& input, Mp3File& file, ConversionState& state);

// Fills file.properties; may raise file.raw_frame_count to 1.
void analyse_stream(Mp3File& file);

// Turns the properties into messages: returns false on an error, true
// otherwise (warnings raise the level to 1). A field that only warns is
// set to the value it is treated as (private, copyright 0; original 1;
// side private bits 0).
bool check_stream(Mp3File& file, ConversionState& state);

// Frees everything and returns every property to unset.
void reset_state(Mp3File& file);

// Region starts and big-values end of a granule from its side information.
// Returns false when region0_count + region1_count > 20.
bool compute_regions(Mp3Granule& granule, int sample_rate_index);

// Parses the side information (17 or 32 bytes) into the frame, whose header
// fields (channel_count) must be set.
void read_side_info(const uint8_t* side, Mp3Frame& frame);

// CRC-16 (polynomial 0x8005, start 0xFFFF, MSB first) over header bytes 2-3
// and `side_length` bytes of side information.
uint16_t mp3_crc16(const uint8_t* header, const uint8_t* side, int side_length);

}  // namespace orrisk

#endif  // MP3_MP3_FRAME_READ_H_
