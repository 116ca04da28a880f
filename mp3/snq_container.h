// SNQ container: the 11-byte header with the stream's constant fields and
// section flags, the raw block that keeps the side information of damaged
// stream starts, and the raw-frame transformation that makes those frames'
// payload travel as ancillary bits.
#ifndef MP3_SNQ_CONTAINER_H_
#define MP3_SNQ_CONTAINER_H_

#include <cstdint>
#include <vector>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "mp3/mp3_side_model.h"
#include "mp3/mp3_types.h"

namespace orrisk {

constexpr uint8_t kSnqMagic0 = 0x4B;  // "KW"
constexpr uint8_t kSnqMagic1 = 0x57;
constexpr int kSnqVersion = 10;
constexpr int kSnqHeaderSize = 11;

// The header after the magic. Fields are held wide so that one table of
// them serves the writer and the reader.
struct SnqHeader {
  uint32_t version = kSnqVersion;
  // Sample rate index << 6 | channel mode << 4 | bitrate index (0 = varies).
  uint32_t format = 0;
  // Which granule and frame fields the body codes (bit 7 padding down to
  // bit 0 scalefac_scale), with the intensity-stereo bit of all frames.
  uint32_t coded_fields = 0;
  // Bits every frame shares (CRC, original, copyright, private, emphasis)
  // and whether lead and tail are present.
  uint32_t shared_bits = 0;
  // Reservoir used, channels differ in block type, raw block follows.
  uint32_t stream_flags = 0;
  uint32_t frame_count = 0;
};

// Bit 5 of the stream flags.
constexpr uint32_t kSnqRawBlockFlag = 0x20;

// The header of a parsed and transformed file (call make_raw_block first:
// the reservoir flag is taken after the transformation).
SnqHeader snq_header_for(const Mp3File& file);
SnqFlags snq_flags(const SnqHeader& header);
void put_snq_header(const SnqHeader& header, uint8_t* out);

// Reads magic, version, the four flag bytes and the frame count. Returns false with
// "incompatible file, use %s v%i.%i", "unexpected end of data" or "not a
// proper SNQ file".
bool read_snq_header(DataStream& input, SnqHeader* header, ConversionState& state);

// Records every raw frame (count byte first) with its true values, then
// turns those frames into empty ones whose payload is ancillary data.
// Empty when the file has no raw frames.
std::vector<uint8_t> make_raw_block(Mp3File& file);

// Decompression: the first frames (at most 256) with the header's fixed
// fields, zeroed granules, linked; decode_side_info makes the rest from the
// first. Returns false with "not a proper SNQ file" for a frame count that
// no MP3 of this format can have, given the body's size.
bool create_frames(const SnqHeader& header, int32_t body_size, Mp3File& file, ConversionState& state);

// Reads the raw block (count byte and records) after the header.
bool read_raw_block(DataStream& input, const Mp3File& file, std::vector<uint8_t>* block, ConversionState& state);

// Copies the raw records back into their frames.
void restore_raw_frames(const std::vector<uint8_t>& block, Mp3File& file);

}  // namespace orrisk

#endif  // MP3_SNQ_CONTAINER_H_
