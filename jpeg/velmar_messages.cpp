// Messages of the JPEG recompressor.
#include "jpeg/velmar_messages.h"

namespace orrisk {

// Turns message ids and refused SOF marker codes into fixed English texts. Both functions are
// plain switches over string literals, so a returned pointer stays valid for the whole run and is
// never freed. Several texts of message_text are printf formats: the values passed along with the
// id must match their conversions in number, order and type, as the notes beside the enum list
// them. The marker lookup also serves as a test, since null there means that the code is not
// refused, while message_text falls back to an empty text.
const char* message_text(VelmarMessage id) {
  switch (id) {
    case VelmarMessage::segment_size:
      // %2X pads with a space rather than a zero, so code 0xDA prints as "FF DA" but 0x0A would
      // print as "FF  A".
      return "size mismatch in marker segment FF %2X";
    case VelmarMessage::rst_overflow:
      return "Severe false use of RST markers (%i)";
    case VelmarMessage::unexpected_end:
      return "unexpected end of data encountered";
    case VelmarMessage::out_of_memory:
      return "out of memory error";
    case VelmarMessage::no_components:
      return "header contains incomplete information";
    case VelmarMessage::header_incomplete:
      return "header information is incomplete";
    case VelmarMessage::precision:
      return "%i bit data precision is not supported";
    case VelmarMessage::resolution:
      return "resolution is %ix%i, possible malformed JPEG";
    case VelmarMessage::too_many_components:
      return "image has %i components, max 4 are supported";
    case VelmarMessage::rst_out_of_place:
      return "rst marker found out of place";
    case VelmarMessage::soi_out_of_place:
      return "soi marker found out of place";
    case VelmarMessage::eoi_out_of_place:
      return "eoi marker found out of place";
    case VelmarMessage::unknown_marker:
      return "unknown marker found: FF %2X";
    case VelmarMessage::dqt_size:
      return "size mismatch in dqt marker";
    case VelmarMessage::dht_size:
      return "size mismatch in dht marker";
    case VelmarMessage::scan_components:
      return "%i components in scan, only %i are allowed";
    case VelmarMessage::component_id:
      return "component id mismatch in start-of-scan";
    case VelmarMessage::table_number:
      return "huffman table number mismatch";
    case VelmarMessage::spectral:
      return "spectral selection parameter out of range";
    case VelmarMessage::approximation:
      return "successive approximation parameter out of range";
    case VelmarMessage::table_missing:
      return "huffman table missing in scan%i";
    case VelmarMessage::decode_error:
      // The second number is a block index where the caller counts blocks rather than MCUs; the
      // text says mcu either way.
      return "decode error in scan%i / mcu%i";
    case VelmarMessage::inefficient:
      return "reconstruction of inefficient coding not supported";
    case VelmarMessage::pad_bits:
      return "inconsistent use of padbits";
    case VelmarMessage::truncated:
      return "coded image data truncated / too short";
    case VelmarMessage::surplus:
      return "surplus data found after coded image data";
    case VelmarMessage::write_error:
      return "write error, possibly drive is full";
    case VelmarMessage::value_range:
      return "value out of range error: cmp%i, frq%i, val %i, max %i";
    case VelmarMessage::unknown_header:
      return "unknown header code, use newer version of %s";
    case VelmarMessage::incompatible:
      // decode_vlx splits the version byte into tens and units for the last two values: a file
      // with version 24 reads "use velmar v2.4".
      return "incompatible file, use %s v%i.%i";
    case VelmarMessage::unknown_type:
      return "filetype of input stream is unknown";
    // A damaged body is noticed only where it breaks a rule of the format (a
    // symbol no model can give, a byte block that never ends).
    case VelmarMessage::damaged:
      return "compressed data is damaged";
    // Explicit settings are taken from the file unchecked except where the
    // model has no table for them.
    case VelmarMessage::bad_settings:
      return "invalid model settings (cmp%i, segments %i)";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new id has no text here.
  return "";
}

const char* jpeg_refused_frame_message(int marker) {
  switch (marker) {
    case 0xC3:
      return "sof3 marker found, image is coded lossless";
    case 0xC5:
      return "sof5 marker found, image is coded diff. sequential";
    case 0xC6:
      return "sof6 marker found, image is coded diff. progressive";
    case 0xC7:
      return "sof7 marker found, image is coded diff. lossless";
    case 0xC9:
      return "sof9 marker found, image is coded arithm. sequential";
    case 0xCA:
      return "sof10 marker found, image is coded arithm. progressive";
    case 0xCB:
      return "sof11 marker found, image is coded arithm. lossless";
    case 0xCD:
      return "sof13 marker found, image is coded arithm. diff. sequential";
    case 0xCE:
      return "sof14 marker found, image is coded arithm. diff. progressive";
    case 0xCF:
      return "sof15 marker found, image is coded arithm. diff. lossless";
    default:
      // Covers 0xC0 to 0xC2, the baseline, extended and progressive frames, and also 0xC4, 0xC8
      // and 0xCC, which lie in the same range but start no frame. Test for null before using the
      // result as text.
      return nullptr;
  }
}

}  // namespace orrisk
