// Messages of the MP3 recompressor.
#include "mp3/sondrel_messages.h"

namespace orrisk {

// Each text is a printf format that goes with the arguments given to ConversionState::set_error,
// so changing a placeholder's type or order means changing the callers too. The frame tests
// compare the finished messages word for word. The switch has no default, which lets a compiler
// warn when a new enumerator has no case here.
const char* message_text(SondrelMessage id) {
  switch (id) {
    case SondrelMessage::out_of_memory:
      // An empty input also ends with this text: the frame tests expect it for a file of zero
      // bytes.
      return "out of memory error";
    case SondrelMessage::no_audio:
      return "no mpeg audio data recognized";
    case SondrelMessage::not_supported:
      return "file is %s, not supported";
    case SondrelMessage::corrupted:
      return "corrupted file, compression not possible";
    case SondrelMessage::synching_failure:
      return "synching failure (frame #%i at 0x%X)";
    // Raised while a frame is parsed, so it names the frame.
    case SondrelMessage::region_size:
      return "region size out of bounds (frame #%i at 0x%X)";
    case SondrelMessage::crc_mismatch:
      // Parsing raises this as a warning and still succeeds; it is the compressor's parse step
      // that stops on any level but none.
      return "crc checksum mismatch";
    case SondrelMessage::inconsistent_checksums:
      return "inconsistent use of checksums, not supported";
    case SondrelMessage::inconsistent_intensity:
      return "inconsistent use of int stereo, not supported";
    case SondrelMessage::inconsistent_emphasis:
      return "inconsistent use of emphasis, not supported";
    case SondrelMessage::mixed_blocks:
      return "mixed blocks used, not supported";
    case SondrelMessage::inconsistent_private:
      return "inconsistent private bit";
    case SondrelMessage::inconsistent_copyright:
      return "inconsistent copyright bit";
    case SondrelMessage::inconsistent_original:
      return "inconsistent original bit";
    case SondrelMessage::nonzero_padbits:
      return "non-zero padbits found";
    case SondrelMessage::write_error:
      return "write error, possibly drive is full";
    case SondrelMessage::huffman_decoding_error:
      return "huffman decoding error (in frame #%i)";
    case SondrelMessage::bad_huffman_table:
      return "bad huffman table (%i) used (in frame #%i)";
    case SondrelMessage::big_values_out_of_bounds:
      return "big value pairs out of bounds (%i>%i)";
    case SondrelMessage::incompatible:
      return "incompatible file, use %s v%i.%i";
    case SondrelMessage::unexpected_end:
      return "unexpected end of data";
    case SondrelMessage::not_proper:
      return "not a proper SNQ file";
    case SondrelMessage::prediction_error:
      return "ancilary prediction error, please report";
    case SondrelMessage::unknown_type:
      return "filetype of input stream is unknown";
  }
  // Reached only by a value that is none of the enumerators; the caller then gets an empty text,
  // not a null pointer.
  return "";
}

}  // namespace orrisk
