// Messages of the image recompressor.
#include "image/glimmet_messages.h"

namespace orrisk {
namespace image {

namespace {

// Pairs an id with its text. The id is stored in the entry, so a text is found by comparing ids
// and the table's order need not follow the enum's.
struct MessageEntry {
  GlimmetMessage id;
  const char* text;
};

// Several texts are printf formats, so the conversions must keep the order and types of the
// arguments noted beside the enum. In "%ibpp" the conversion is just %i: 24 gives "24bpp is not
// supported". In "%i:%08X" the mask is zero-padded to eight digits: component 1 with mask 0xF800
// gives "1:0000F800".
const MessageEntry kMessages[] = {
    {GlimmetMessage::header_structure, "error in header structure (#%i)"},
    {GlimmetMessage::maximum_value, "maximum value (%i) not supported"},
    {GlimmetMessage::bmp_version, "unknown BMP version or unsupported file type"},
    {GlimmetMessage::bmp_rle8, "BMP RLE8 decoding is not supported"},
    {GlimmetMessage::bmp_rle4, "BMP RLE4 decoding is not supported"},
    {GlimmetMessage::bmp_improper, "probably not a proper BMP file"},
    {GlimmetMessage::bmp_colours_used, "bad BMP \"color used\" value: %i"},
    {GlimmetMessage::depth_unsupported, "%ibpp is not supported"},
    {GlimmetMessage::bmp_mask, "corrupted BMP component mask %i:%08X"},
    // The cross-component contexts of the colour coder assume that red and
    // blue have the same width and green is not narrower.
    {GlimmetMessage::bmp_mask_widths, "BMP component mask widths not supported"},
    {GlimmetMessage::hdr_header, "unknown file or corrupted HDR header"},
    {GlimmetMessage::hdr_unknown, "looked like HDR, but unknown"},
    {GlimmetMessage::hdr_format_string, "bad HDR FORMAT string"},
    {GlimmetMessage::hdr_format, "unknown HDR format: %s"},
    {GlimmetMessage::hdr_resolution, "bad HDR resolution string: %s"},
    {GlimmetMessage::no_data, "image contains no data"},
    {GlimmetMessage::out_of_memory, "out of memory error"},
    {GlimmetMessage::unexpected_end, "unexpected end of file"},
    {GlimmetMessage::hdr_rle, "bitwise reconstruction of HDR RLE not guaranteed"},
    {GlimmetMessage::bad_data, "excess data or bad data found"},
    {GlimmetMessage::bmp_size, "incorrect BMP size in header"},
    {GlimmetMessage::bmp_junk, "junk data after BMP end-of-image"},
    {GlimmetMessage::junk, "junk data after end-of-image"},
    {GlimmetMessage::unknown_type, "filetype of input stream is unknown"},
    {GlimmetMessage::unreadable, "could not read file / file not found"},
    {GlimmetMessage::incompatible, "incompatible file, use %s v%i.%i"},
    {GlimmetMessage::write_error, "write error, possibly drive is full"},
};

}  // namespace

// Returns the text unformatted, with its conversions still in place. It points to a string
// literal, which lives as long as the program and must not be freed or written to.
const char* message_text(GlimmetMessage id) {
  for (const MessageEntry& entry : kMessages) {
    if (entry.id == id) return entry.text;
  }
  // An id without an entry ends here, so the result is never null. A new enumerator without a
  // table entry still compiles.
  return "";
}

}  // namespace image
}  // namespace orrisk
