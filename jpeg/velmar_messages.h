// Messages of the JPEG recompressor, one fixed text each: the structure,
// scan decoding and re-encoding stages, the coefficient preparation and
// model, the VLX container and the library entry.
#ifndef JPEG_VELMAR_MESSAGES_H_
#define JPEG_VELMAR_MESSAGES_H_

namespace orrisk {

enum class VelmarMessage {
  segment_size,  // marker code
  rst_overflow,  // count
  unexpected_end,
  out_of_memory,
  no_components,
  header_incomplete,
  precision,            // bits
  resolution,           // width, height
  too_many_components,  // count
  rst_out_of_place,
  soi_out_of_place,
  eoi_out_of_place,
  unknown_marker,  // marker code
  dqt_size,
  dht_size,
  scan_components,  // in scan, in frame
  component_id,
  table_number,
  spectral,
  approximation,
  table_missing,  // scan
  decode_error,   // scan, mcu or block
  inefficient,
  pad_bits,
  truncated,
  surplus,
  write_error,
  value_range,     // component, zigzag index, value, limit
  unknown_header,  // short name
  incompatible,    // short name, major, minor
  unknown_type,
  damaged,
  bad_settings,  // component, segment count
};

// The text of a message; ConversionState::set_error finds it by the id.
const char* message_text(VelmarMessage id);

// Refusal text of an SOF marker of a coding this system does not handle
// (0xC3, 0xC5-0xC7, 0xC9-0xCB, 0xCD-0xCF), or null for any other code.
const char* jpeg_refused_frame_message(int marker);

}  // namespace orrisk

#endif  // JPEG_VELMAR_MESSAGES_H_
