// Message texts of the MP3 frame and Huffman layers.
#include "mp3/mp3_messages.h"

#include <cstdarg>
#include <cstdio>

namespace orrisk {

// Turns message ids into text and keeps the result in the ConversionState that a conversion
// carries along. mp3_report takes the format from mp3_message_text, fills in the caller's
// arguments, replaces the stored message and raises the error level. mp3_append_frame_position
// adds to whatever message is stored at that moment, so it has to follow the report it belongs to;
// a later report would wipe the position again.
const char* mp3_message_text(Mp3Message id) {
  switch (id) {
    case Mp3Message::out_of_memory: return "out of memory error";
    case Mp3Message::no_audio: return "no mpeg audio data recognized";
    case Mp3Message::not_supported: return "file is %s, not supported";
    case Mp3Message::corrupted: return "corrupted file, compression not possible";
    case Mp3Message::synching_failure: return "synching failure (frame #%i at 0x%X)";
    case Mp3Message::region_size: return "region size out of bounds";
    case Mp3Message::crc_mismatch: return "crc checksum mismatch";
    case Mp3Message::inconsistent_checksums: return "inconsistent use of checksums, not supported";
    case Mp3Message::inconsistent_intensity: return "inconsistent use of int stereo, not supported";
    case Mp3Message::inconsistent_emphasis: return "inconsistent use of emphasis, not supported";
    case Mp3Message::mixed_blocks: return "mixed blocks used, not supported";
    case Mp3Message::inconsistent_private: return "inconsistent private bit";
    case Mp3Message::inconsistent_copyright: return "inconsistent copyright bit";
    case Mp3Message::inconsistent_original: return "inconsistent original bit";
    case Mp3Message::nonzero_padbits: return "non-zero padbits found";
    case Mp3Message::write_error: return "write error, possibly drive is full";
    case Mp3Message::huffman_decoding_error: return "huffman decoding error (in frame #%i)";
    case Mp3Message::bad_huffman_table: return "bad huffman table (%i) used (in frame #%i)";
    case Mp3Message::big_values_out_of_bounds: return "big value pairs out of bounds (%i>%i)";
  }
  return "";
}

bool mp3_report(ConversionState& state, int level, Mp3Message id, ...) {
  char text[256];
  va_list args;
  va_start(args, id);
  // The arguments must match the conversions of the chosen text in number and type, since nothing
  // checks them here; text beyond 255 characters is cut.
  std::vsnprintf(text, sizeof text, mp3_message_text(id), args);
  va_end(args);
  state.message = std::string(text).substr(0, kMessageLimit);
  if (level > state.error_level) state.error_level = level;
  return false;
}

void mp3_append_frame_position(ConversionState& state, int32_t frame_number, int32_t offset) {
  char text[64];
  std::snprintf(text, sizeof text, " (frame #%i at 0x%X)", static_cast<int>(frame_number),
                static_cast<unsigned>(offset));
  // The limit applies to the joined text, so after a long message it is the position that is cut
  // short or lost.
  state.message = (state.message + text).substr(0, kMessageLimit);
}

}  // namespace orrisk
