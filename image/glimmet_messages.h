// Messages of the image recompressor, one fixed text each.
#ifndef IMAGE_GLIMMET_MESSAGES_H_
#define IMAGE_GLIMMET_MESSAGES_H_

namespace orrisk {
namespace image {

enum class GlimmetMessage {
  header_structure,       // %i: fields read so far, or -1
  maximum_value,          // %i: the PNM maximum value
  bmp_version,
  bmp_rle8,
  bmp_rle4,
  bmp_improper,
  bmp_colours_used,       // %i: the colours-used field
  depth_unsupported,      // %i: bits per pixel
  bmp_mask,               // %i component, %08X mask
  bmp_mask_widths,
  hdr_header,
  hdr_unknown,
  hdr_format_string,
  hdr_format,             // %s: rest of the FORMAT line
  hdr_resolution,         // %s: the resolution line
  no_data,
  out_of_memory,
  unexpected_end,
  hdr_rle,
  bad_data,
  bmp_size,
  bmp_junk,
  junk,
  unknown_type,
  unreadable,
  incompatible,           // %s name, %i major, %i minor
  write_error,
};

// The text of a message; ConversionState::set_error finds it by the id.
const char* message_text(GlimmetMessage id);

}  // namespace image
}  // namespace orrisk

#endif  // IMAGE_GLIMMET_MESSAGES_H_
