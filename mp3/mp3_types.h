// The MP3 recompressor's picture of a file: lead, frame list with parsed
// side information, main-data stream and tail, plus the per-channel value
// arrays that the Huffman layer fills and the main-data model codes.
#ifndef MP3_MP3_TYPES_H_
#define MP3_MP3_TYPES_H_

#include <cstdint>
#include <vector>

namespace orrisk {

// Spectral lines 0..577 (count1 quadruples may reach line 577) with one zero
// guard slot on each side, so line j lives at slot j + 1.
constexpr int kLineCount = 578;
constexpr int kLineSlots = kLineCount + 2;
constexpr int kMaxGranuleLines = 576;

// StreamProperties values: a field is either the one value all frames share,
// or one of these marks.
constexpr uint8_t kPropertyVaries = 254;
constexpr uint8_t kPropertyUnset = 255;

struct Mp3Granule {
  int32_t granule_number = 0;  // frame index * 2 + granule
  uint8_t scfsi = 0;           // held by granule 0 of each channel
  int16_t part2_3_length = 0;
  int16_t big_values = 0;
  int16_t global_gain = 0;
  uint8_t scalefac_compress = 0;
  uint8_t window_switching_flag = 0;
  uint8_t preflag = 0;
  uint8_t scalefac_scale = 0;
  uint8_t count1table_select = 0;
  uint8_t table_select[3] = {0, 0, 0};  // the third is 0 with window switching
  uint8_t region0_count = 0;
  uint8_t region1_count = 0;
  // Derived line numbers 0..576: where region 1 and 2 start and where the big
  // values end (2 * big_values, lowered by an early end in the model).
  int16_t region1_start = 0;
  int16_t region2_start = 0;
  int16_t big_values_end = 0;
  int16_t decoded_end = 0;  // lines actually decoded (set by the Huffman layer)
  uint8_t block_type = 0;
  uint8_t mixed_block_flag = 0;
  uint8_t subblock_gain[3] = {0, 0, 0};
  // The granule of the same channel that follows or precedes in time; one
  // chain per channel through all frames (set by link_frames).
  Mp3Granule* next = nullptr;
  Mp3Granule* previous = nullptr;
};

struct Mp3Frame {
  // Position in the list from 0; -1 while a suspect frame is being parsed.
  int32_t index = 0;
  uint8_t version_bits = 3;  // 3 = MPEG-1
  uint8_t layer_bits = 1;    // 1 = Layer III
  bool has_crc = false;      // the inverse of the protection bit
  uint8_t bitrate_index = 0;
  uint8_t sample_rate_index = 0;  // 0 = 44.1 kHz, 1 = 48 kHz, 2 = 32 kHz
  uint8_t padding = 0;
  uint8_t private_bit = 0;
  uint8_t channel_mode = 0;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  uint8_t mid_side = 0;      // mode extension, upper bit
  uint8_t intensity = 0;     // mode extension, lower bit
  uint8_t copyright = 0;
  uint8_t original = 0;
  uint8_t emphasis = 0;
  int16_t main_data_begin = 0;
  uint8_t side_private_bits = 0;  // 5 bits mono, 3 bits otherwise
  Mp3Granule granules[2][2];      // [channel][granule]
  int32_t frame_length = 0;       // bytes, padding included
  int32_t header_side_length = 0; // 21 or 36, plus 2 with CRC
  int32_t main_data_bytes = 0;    // ceil(main_data_bits / 8)
  // Bytes of the main-data stream between the end of this frame's main data
  // and the start of the next frame's (for the last frame: to the end).
  int32_t ancillary_bytes = 0;
  int32_t main_data_offset = 0;  // position of this frame's main data in the stream
  int32_t main_data_bits = 0;    // sum of part2_3_length
  uint8_t channel_count = 2;     // 1 for mode 3
  Mp3Frame* next = nullptr;
  Mp3Frame* previous = nullptr;
};

struct StreamProperties {
  // Either the value all frames share or kPropertyVaries; kPropertyUnset
  // before analyse_stream. protection holds has_crc (1 = frames carry a CRC);
  // preflag and scalefac_scale are taken over every granule.
  uint8_t private_bit = kPropertyUnset;
  uint8_t copyright = kPropertyUnset;
  uint8_t original = kPropertyUnset;
  uint8_t padding = kPropertyUnset;
  uint8_t bitrate_index = kPropertyUnset;
  uint8_t protection = kPropertyUnset;
  uint8_t mid_side = kPropertyUnset;
  uint8_t intensity = kPropertyUnset;
  uint8_t emphasis = kPropertyUnset;
  uint8_t side_private_bits = kPropertyUnset;
  uint8_t preflag = kPropertyUnset;
  uint8_t scalefac_scale = kPropertyUnset;
  // Flags: 0, 1, or kPropertyUnset.
  uint8_t reservoir_used = kPropertyUnset;         // some main_data_begin > 0
  uint8_t scfsi_used = kPropertyUnset;
  uint8_t window_switching_used = kPropertyUnset;
  uint8_t mixed_blocks_used = kPropertyUnset;
  uint8_t subblock_gain_used = kPropertyUnset;
  // Some granule of channel 1 differs from channel 0 of the same granule in
  // block type or in window_switching_flag.
  uint8_t channels_differ = kPropertyUnset;
  int32_t frame_count = 0;
  int32_t channel_count = 0;
};

struct Mp3File {
  std::vector<uint8_t> lead;       // bytes before the first frame
  std::vector<Mp3Frame> frames;    // in file order; links set by link_frames
  std::vector<uint8_t> main_data;  // concatenated payloads of all frames
  std::vector<uint8_t> tail;       // bytes after the last frame
  int32_t raw_frame_count = 0;     // leading frames stored verbatim (0..255)
  int32_t input_size = 0;          // size of the MP3
  int32_t sample_rate_index = 0;   // shared by every frame
  int32_t channel_mode = 0;        // shared by every frame
  StreamProperties properties;
};

// Per-channel values of one granule's main data. Line arrays are indexed
// line + 1 (see kLineSlots); they keep their contents from granule to
// granule where the Huffman layer does not overwrite them: a magnitude is
// written for every line read, a sign only for non-zero magnitudes, an
// escape value and length only where one is read.
struct GranuleValues {
  uint8_t magnitude[kLineSlots] = {};   // 0..15; 15 stands for 15 + escape with linbits
  uint8_t sign[kLineSlots] = {};        // 1 = negative
  uint16_t escape_value[kLineSlots] = {};
  uint8_t escape_length[kLineSlots] = {};  // bit length of the escape value
  // Scalefactors in reading order: long blocks by band 0..20 (groups not
  // read keep their old slots), short blocks pass * 12 + slot (slots 0-5
  // with slen1, 6-11 with slen2).
  uint8_t scalefactors[36] = {};
  int32_t leftover_bits = 0;  // part2_3_length bits after the last decoded value

  uint8_t& mag(int line) { return magnitude[line + 1]; }
  uint8_t& sgn(int line) { return sign[line + 1]; }
  uint16_t& esc(int line) { return escape_value[line + 1]; }
  uint8_t& esc_len(int line) { return escape_length[line + 1]; }
};

// Sets index, granule numbers and every frame and granule link from the
// order of file.frames; call after the vector has its final size.
void link_frames(Mp3File& file);

}  // namespace orrisk

#endif  // MP3_MP3_TYPES_H_
