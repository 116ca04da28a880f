// Messages of the MP3 recompressor, one fixed text each: the frame and
// Huffman layers, the models, the SNQ container and the library entry.
#ifndef MP3_SONDREL_MESSAGES_H_
#define MP3_SONDREL_MESSAGES_H_

namespace orrisk {

enum class SondrelMessage {
  out_of_memory,
  no_audio,
  not_supported,  // %s: the kind of stream
  corrupted,
  synching_failure,  // %i frames read, %X offset of the first tail byte
  region_size,       // %i frames read, %X offset of the frame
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
  huffman_decoding_error,    // %i frame index
  bad_huffman_table,         // %i table, %i frame index
  big_values_out_of_bounds,  // %i value, %i limit
  incompatible,              // %s library name, %i major, %i minor of the file's version
  unexpected_end,
  not_proper,
  prediction_error,
  unknown_type,  // the decompressing half given anything but an SNQ file
};

// The text of a message; ConversionState::set_error finds it by the id.
const char* message_text(SondrelMessage id);

}  // namespace orrisk

#endif  // MP3_SONDREL_MESSAGES_H_
