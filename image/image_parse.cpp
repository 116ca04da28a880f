// Image headers: PNM tokens, BMP file and info headers with their colour
// masks, Radiance HDR header lines.
#include "image/image_parse.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "image/glimmet_messages.h"

namespace orrisk {
namespace image {

namespace {

// --- PNM ---------------------------------------------------------------

// Only these separate tokens; a tab is an ordinary character.
inline bool is_pnm_separator(int c) { return c == 0x20 || c == 0x0A || c == 0x0D; }

// Keeps every byte it takes from the input, so `header` ends up as an exact copy of what was
// consumed and the stream stands at the first pixel byte.
struct PnmReader {
  DataStream& input;
  std::vector<uint8_t>& header;
  // Next header byte, or -1 when the input or the header buffer runs out.
  int next() {
    // Tested before the read, so that no byte leaves the input without being kept.
    if (static_cast<int32_t>(header.size()) >= kPnmHeaderLimit) return -1;
    int c = input.get_byte();
    if (c >= 0) header.push_back(static_cast<uint8_t>(c));
    return c;
  }
};

// Reads the next token that is not a comment; false when the header ends
// first. The separator after the token is consumed and kept.
bool next_pnm_token(PnmReader& reader, std::string* token) {
  for (;;) {
    int c;
    do {
      c = reader.next();
      if (c < 0) return false;
    } while (is_pnm_separator(c));
    // A '#' opens a comment only where a token could begin; within one it is an ordinary
    // character, so "12#5" is a single token.
    if (c == '#') {
      do {
        c = reader.next();
        if (c < 0) return false;
      } while (c != 0x0A && c != 0x0D);
      continue;
    }
    token->assign(1, static_cast<char>(c));
    for (;;) {
      c = reader.next();
      // A token cut off by the end of the input does not count, even if its digits are complete.
      if (c < 0) return false;
      if (is_pnm_separator(c)) return true;
      token->push_back(static_cast<char>(c));
    }
  }
}

// Fields 0 to 3 are the format, width, height and maximum value; a failure reports the index of
// the field that could not be read, or -1 for a token that did not convert.
bool parse_pnm(DataStream& input, std::vector<uint8_t>* header, ImageDescription* d, ConversionState& state) {
  PnmReader reader{input, *header};
  std::string token;
  int fields = 0;
  int field_total = 4;
  int width = 0;
  int height = 0;
  unsigned maxval = 255;
  while (fields < field_total) {
    if (!next_pnm_token(reader, &token)) {
      return state.set_error(kLevelError, GlimmetMessage::header_structure, fields);
    }
    bool converted = true;
    switch (fields) {
      case 0:
        // Only the second character selects the format. The first is left out of the test because
        // it differs in the header kept in a GMV file.
        if (token.size() != 2 || token[1] < '4' || token[1] > '6') {
          converted = false;
        } else if (token[1] == '4') {
          d->type = ImageType::pbm;
          field_total = 3;
        } else {
          d->type = token[1] == '5' ? ImageType::pgm : ImageType::ppm;
        }
        break;
      case 1:
        converted = std::sscanf(token.c_str(), "%i", &width) == 1;
        break;
      case 2:
        converted = std::sscanf(token.c_str(), "%i", &height) == 1;
        break;
      default:
        // A negative number wraps round in %u: "-1" becomes 4294967295 and is refused by the 65535
        // limit below.
        converted = std::sscanf(token.c_str(), "%u", &maxval) == 1;
        break;
    }
    if (!converted) return state.set_error(kLevelError, GlimmetMessage::header_structure, -1);
    ++fields;
  }
  d->width = width;
  d->height = height;
  d->little_endian = 0;
  d->maximum_value = 0;
  if (d->type == ImageType::pbm) {
    d->component_count = 1;
    d->bits_per_pixel = 1;
    d->components[0] = {1, 0, 1};
    // Eight pixels share a byte, so the coded row covers whole bytes: a width of 10 gives (10 + 7)
    // / 8 * 8 = 16.
    d->row_width = (d->width + 7) / 8 * 8;
    if (d->width <= 0) d->row_width = d->width;
    return true;
  }
  if (maxval > 65535) {
    return state.set_error(kLevelError, GlimmetMessage::maximum_value, static_cast<int>(maxval));
  }
  // Samples above 255 take two bytes each, which doubles the pixel size: 48 bits for a wide ppm.
  const bool wide = maxval > 255;
  d->component_count = d->type == ImageType::pgm ? 1 : 3;
  d->bits_per_pixel = (d->type == ImageType::pgm ? 8 : 24) * (wide ? 2 : 1);
  for (int c = 0; c < d->component_count; ++c) d->components[c] = {wide ? 65535 : 255, 0, wide ? 16 : 8};
  // A limit is stored only where it is tighter than the sample width. With 1000 the components
  // keep 65535 as their maximum, but component_limit returns 1000; with 0, 255 or 65535 it falls
  // back to the component.
  if (maxval != 0 && maxval != 255 && maxval != 65535) d->maximum_value = static_cast<int32_t>(maxval);
  d->row_width = d->width;
  return true;
}

// --- BMP ---------------------------------------------------------------

inline uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
// Built up from single bytes, so neither the host's byte order nor the alignment of p matters.
inline uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Splits a colour mask into position and width: 0x00FF0000 gives shift 16, maximum 255 and 8 bits.
// `index` serves only the error message.
bool describe_mask(uint32_t mask, int index, int bits_per_pixel, ComponentDescriptor* out, ConversionState& state) {
  *out = ComponentDescriptor();
  // An absent component is valid and stays all zero. This must come before the bit scan, whose
  // result is undefined for 0.
  if (mask == 0) return true;
  int shift = __builtin_ctz(mask);
  uint32_t maximum = mask >> shift;
  int bits = __builtin_popcount(mask);
  // Adding 1 to an unbroken run of ones clears them all, while a gap leaves a bit behind: 5 & 6 =
  // 4. A full 32-bit mask wraps to 0 and passes that test, but is stopped by the width limit.
  if ((maximum & (maximum + 1)) != 0 || shift + bits > bits_per_pixel || bits >= 17) {
    return state.set_error(kLevelError, GlimmetMessage::bmp_mask, index, mask);
  }
  *out = {static_cast<int32_t>(maximum), shift, bits};
  return true;
}

// Works in two reads: the first 18 bytes give the pixel offset and the info header size, and once
// these are checked the rest up to the offset follows. All fields are then taken from the kept
// copy.
bool parse_bmp(DataStream& input, std::vector<uint8_t>* header, ImageDescription* d, ConversionState& state) {
  uint8_t start[18];
  if (input.read(start, 1, 18) != 18) return state.set_error(kLevelError, GlimmetMessage::bmp_version);
  const uint32_t offset = le32(start + 10);
  const uint32_t info_size = le32(start + 14);
  if (info_size != 12 && info_size != 40 && info_size != 56 && info_size != 108 && info_size != 124) {
    return state.set_error(kLevelError, GlimmetMessage::bmp_version);
  }
  // The header fields are read from the kept header bytes only, so the
  // pixel data must not start inside the info header: the decompressor sees
  // the GMV version byte and the coded pixels there instead.
  if (offset > static_cast<uint32_t>(kBmpHeaderLimit) || offset < 14 + info_size ||
      static_cast<int64_t>(offset) > input.size()) {
    return state.set_error(kLevelError, GlimmetMessage::bmp_version);
  }
  header->assign(start, start + 18);
  header->resize(offset);
  // The offset is at least 14 + 12 = 26 here, so this is positive and the fixed fields of either
  // layout lie inside the buffer.
  const int32_t rest = static_cast<int32_t>(offset) - 18;
  if (input.read(header->data() + 18, 1, rest) != rest) {
    return state.set_error(kLevelError, GlimmetMessage::bmp_version);
  }
  const uint8_t* h = header->data();
  uint32_t compression = 0;
  uint32_t colours_used = 0;
  // The short info header has unsigned 16-bit sizes and neither compression nor colour count,
  // which therefore stay 0.
  if (info_size == 12) {
    d->width = le16(h + 18);
    d->height = le16(h + 20);
    d->bits_per_pixel = static_cast<int>(le16(h + 24));
    d->image_end = 0;
  } else {
    d->width = static_cast<int32_t>(le32(h + 18));
    // Widened before the sign is dropped, since the negation of -2147483648 does not fit 32 bits.
    // The row direction is not recorded in the description.
    int64_t height = static_cast<int32_t>(le32(h + 22));
    d->height = height < 0 ? -height : height;
    d->bits_per_pixel = static_cast<int>(le16(h + 28));
    compression = le16(h + 30);
    d->image_end = static_cast<int64_t>(offset) + le32(h + 34);
    colours_used = le32(h + 46);
  }
  d->type = ImageType::bmp;
  d->little_endian = 1;
  const int bpp = d->bits_per_pixel;
  // Pixels that fill four bytes, the unit to which rows are padded. At 4 bits a width of 10
  // becomes 16 pixels, or 8 bytes; at 24 bits the width stays as it is.
  int64_t multiple = bpp == 1 ? 32 : bpp == 4 ? 8 : bpp == 8 ? 4 : bpp == 16 ? 2 : 1;
  d->row_width = d->width <= 0 ? d->width : (d->width + multiple - 1) / multiple * multiple;

  if (compression == 1) return state.set_error(kLevelError, GlimmetMessage::bmp_rle8);
  if (compression == 2) return state.set_error(kLevelError, GlimmetMessage::bmp_rle4);
  // Masks are required at 16 bits, for which no default layout is set below, and refused for
  // palette images.
  if ((compression != 0 && compression != 3) || (compression == 0 && bpp == 16) ||
      (compression == 3 && bpp <= 8)) {
    return state.set_error(kLevelError, GlimmetMessage::bmp_improper);
  }
  // For palette images this sets the index alphabet, one larger than the count. The range check
  // follows further down, on the unsigned value.
  d->maximum_value = static_cast<int32_t>(colours_used);
  if (bpp <= 8) {
    d->component_count = 1;
    d->components[0] = bpp == 1 ? ComponentDescriptor{1, 0, 1}
                       : bpp == 4 ? ComponentDescriptor{15, 0, 4}
                                  : ComponentDescriptor{255, 0, 8};
  } else {
    if (bpp > 32) return state.set_error(kLevelError, GlimmetMessage::depth_unsupported, bpp);
    // The order is red, green, blue, alpha; the predictive coder relies on green being component
    // 1.
    uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
    if (compression == 0) {
      d->component_count = bpp < 32 ? 3 : 4;
    } else {
      // Masks that lie in the pixel data would not survive in the kept header.
      if (offset < 66) return state.set_error(kLevelError, GlimmetMessage::bmp_version);
      masks[0] = le32(h + 54);
      masks[1] = le32(h + 58);
      masks[2] = le32(h + 62);
      // An info header above 40 bytes has at least 56, so the offset is 70 or more and these four
      // bytes are in the kept header.
      if (info_size > 40) masks[3] = le32(h + 66);
      d->component_count = masks[3] != 0 ? 4 : 3;
      uint32_t used = 0;
      for (int c = 0; c < d->component_count; ++c) used |= masks[c];
      if (colours_used > used) {
        return state.set_error(kLevelError, GlimmetMessage::bmp_colours_used, static_cast<int>(colours_used));
      }
      // A shift by 32 would be undefined, hence the separate case. With 16-bit pixels and masks
      // 0x7C00, 0x03E0 and 0x001F, the unused bits come out as 0x8000.
      uint32_t pixel_bits = bpp >= 32 ? 0xFFFFFFFFu : (1u << bpp) - 1;
      d->unused_bits = pixel_bits & ~used;
    }
    for (int c = 0; c < d->component_count; ++c) {
      if (!describe_mask(masks[c], c, bpp, &d->components[c], state)) return false;
    }
  }
  // The coders' bit-length tables end at 16 bits; a larger limit is no
  // palette or colour count any image could use.
  if (bpp > 1 && colours_used > 65535) {
    return state.set_error(kLevelError, GlimmetMessage::bmp_colours_used, static_cast<int>(colours_used));
  }
  if (d->component_count >= 3 && d->maximum_value == 0) {
    // Red and blue borrow each other's residual lengths as context, and
    // green their mean: the range of each context must hold them.
    int b0 = d->components[0].bit_count;
    int b1 = d->components[1].bit_count;
    int b2 = d->components[2].bit_count;
    // Widths 5-6-5 pass and 6-5-6 do not. With a declared limit the test is skipped, as all
    // components then share that limit and so the same context range.
    if (b0 != b2 || b1 < b0) return state.set_error(kLevelError, GlimmetMessage::bmp_mask_widths);
  }
  return true;
}

// --- HDR ---------------------------------------------------------------

bool parse_hdr(DataStream& input, std::vector<uint8_t>* header, ImageDescription* d, ConversionState& state) {
  // Only the first line is told apart by its number; later ones are recognised by how they begin,
  // and the resolution line ends the header.
  int line_number = 0;
  for (;;) {
    // An index and not a pointer, because the vector may move as it grows.
    const size_t line_start = header->size();
    int c;
    do {
      // The limit covers the whole header so far, not the single line.
      if (static_cast<int32_t>(header->size()) >= kHdrHeaderLimit) {
        return state.set_error(kLevelError, GlimmetMessage::hdr_header);
      }
      c = input.get_byte();
      if (c < 0) return state.set_error(kLevelError, GlimmetMessage::hdr_header);
      header->push_back(static_cast<uint8_t>(c));
    } while (c != 0x0A);
    std::string line(header->begin() + static_cast<std::ptrdiff_t>(line_start), header->end() - 1);
    if (line_number++ == 0) {
      // The comparison starts at the second character, since the first differs in a GMV file's
      // header. The length test comes first so that all nine characters exist.
      if (line.size() < 10 || line.compare(1, 9, "?RADIANCE") != 0) {
        return state.set_error(kLevelError, GlimmetMessage::hdr_unknown);
      }
      continue;
    }
    if (line.compare(0, 6, "FORMAT") == 0) {
      size_t at = line.find('=');
      if (at != std::string::npos) {
        ++at;
        while (at < line.size() && line[at] == ' ') ++at;
      }
      if (at == std::string::npos || at >= line.size()) {
        return state.set_error(kLevelError, GlimmetMessage::hdr_format_string);
      }
      // Just these 15 characters are compared, so text after the format name is accepted.
      if (line.compare(at, 15, "32-bit_rle_rgbe") != 0 && line.compare(at, 15, "32-bit_rle_xyze") != 0) {
        return state.set_error(kLevelError, GlimmetMessage::hdr_format, line.c_str() + at);
      }
      continue;
    }
    // Lines matching neither test are kept in the header but not interpreted. A format line is
    // optional: the resolution line is accepted without one.
    if (line.size() >= 2 && (line[0] == '+' || line[0] == '-') && (line[1] == 'X' || line[1] == 'Y')) {
      char sign1 = 0, axis1 = 0, sign2 = 0, axis2 = 0;
      int height = 0, width = 0;
      // The first number becomes the height whichever axis it names: "-Y 512 +X 768" gives 512
      // rows of 768 pixels.
      int items = std::sscanf(line.c_str(), "%c%c %i %c%c %i", &sign1, &axis1, &height, &sign2, &axis2, &width);
      if (items != 6 || width == 0 || (sign2 != '+' && sign2 != '-') || (axis2 != 'X' && axis2 != 'Y') ||
          axis1 == axis2) {
        return state.set_error(kLevelError, GlimmetMessage::hdr_resolution, line.c_str());
      }
      d->type = ImageType::hdr;
      d->component_count = 4;
      d->bits_per_pixel = 32;
      // The shifts are 24, 16, 8 and 0, so the exponent, component 3, sits in the lowest byte of a
      // pixel.
      for (int k = 0; k < 4; ++k) d->components[k] = {255, 24 - 8 * k, 8};
      d->width = width;
      d->height = height;
      d->row_width = width;
      d->maximum_value = 0;
      d->little_endian = 0;
      return true;
    }
  }
}

}  // namespace

// Clears both outputs, since the parsers set only the fields their format needs, then runs the
// parser for the type and applies the size check common to all.
bool parse_image_header(DataStream& input, ImageType type, std::vector<uint8_t>* header,
                        ImageDescription* description, ConversionState& state) {
  *description = ImageDescription();
  header->clear();
  bool ok = false;
  switch (type) {
    case ImageType::bmp:
      ok = parse_bmp(input, header, description, state);
      break;
    case ImageType::hdr:
      ok = parse_hdr(input, header, description, state);
      break;
    default:
      // The three PNM types share a parser, which sets the type from the header itself.
      ok = parse_pnm(input, header, description, state);
      break;
  }
  if (!ok) return false;
  // Zero and negative sizes pass through the parsers' rounding without turning positive, so this
  // one test catches them for every format.
  if (description->row_width <= 0 || description->height <= 0) {
    return state.set_error(kLevelError, GlimmetMessage::no_data);
  }
  return true;
}

}  // namespace image
}  // namespace orrisk
