// Messages of the MP3 frame and Huffman layers, one fixed text each.
#ifndef MP3_MP3_MESSAGES_H_
#define MP3_MP3_MESSAGES_H_

#include "core/library_frame.h"

namespace orrisk {

enum class Mp3Message {
  out_of_memory,
  no_audio,
  not_supported,        // %s: the kind of stream
  corrupted,
  synching_failure,     // %i frames read, %X offset of the first tail byte
  region_size,
  crc_mismatch,
  inconsistent_checksums,
  inconsistent_intensity,
  inconsistent_emphasis,
  mixed_blocks,
  inconsistent_private,
  inconsistent_copyright,
  inconsistent_original,
  nonzero_padbits,
  write_error,
  huffman_decoding_error,  // %i frame index
  bad_huffman_table,       // %i table, %i frame index
  big_values_out_of_bounds,  // %i value, %i limit
};

const char* mp3_message_text(Mp3Message id);

// Formats the message and stores it in the state. Unlike
// ConversionState::set_error, a later message replaces an earlier one,
// while the level only ever rises. Returns false.
bool mp3_report(ConversionState& state, int level, Mp3Message id, ...);

// Appends " (frame #%i at 0x%X)" to the state's message.
void mp3_append_frame_position(ConversionState& state, int32_t frame_number, int32_t offset);

}  // namespace orrisk

#endif  // MP3_MP3_MESSAGES_H_
