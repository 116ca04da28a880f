// Header rules of the image parser: PNM tokens, BMP header variants and
// masks, HDR lines, and what the rows make of the bytes after a header.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "image/image_parse.h"
#include "image/image_rows.h"
#include "image/tests/image_test_util.h"

namespace orrisk {
namespace image {
namespace {

// Feeds byte sequences built in memory to parse_image_header and read_image_row and compares the
// results with expected descriptions, messages and samples. Header tests go through parse, or
// parse_text for textual formats, which also reports the byte the stream stands on afterwards; BMP
// input is first assembled by bmp_header from a BmpFields. Row tests go through read_row, which
// parses a header first because the row reader needs both the description and a stream left at the
// first pixel byte. Every call builds its own stream and ConversionState, so no case depends on an
// earlier one.
struct Parsed {
  bool ok = false;
  std::string message;
  ImageDescription description;
  std::vector<uint8_t> header;
  int32_t next_byte = -1;  // the first byte after the header
};

Parsed parse(const std::vector<uint8_t>& file, ImageType type) {
  Parsed result;
  DataStream input(file.data(), StreamKind::memory, static_cast<int32_t>(file.size()), StreamMode::read);
  ConversionState state;
  result.ok = parse_image_header(input, type, &result.header, &result.description, state);
  result.message = state.message;
  // Holds for every parse in these tests: success must leave no level set and failure must set the
  // error level, even where the caller only looks at the message.
  EXPECT_EQ(state.error_level, result.ok ? kLevelNone : kLevelError);
  // Must come after the parse, since it shows where the parser left the stream.
  result.next_byte = input.get_byte();
  return result;
}

// The bytes follow the string's length, so no terminating zero is added; cases that end without a
// separator rely on that.
Parsed parse_text(const std::string& text, ImageType type) { return parse(bytes_of(text), type); }

TEST(PnmHeader, TokenRules) {
  // The expected maximum_value is 0 for 255, 65535 and a written 0, and the written number
  // otherwise. Depth is 8 bits per component up to 255 and 16 above, so P6 with 256 gives 3 * 16 =
  // 48. Numbers take C prefixes: 0x10 is 16 and 010 is 8. header_length includes the single
  // separator after the last number.
  const struct {
    const char* text;
    int64_t width, height;
    int bits_per_pixel;
    int32_t maximum_value;
    size_t header_length;
  } kCases[] = {
      {"P6 3 2 255\nxyz", 3, 2, 24, 0, 11},
      // The header ends with the CR; the LF is the first pixel byte.
      {"P6 3 2 255\r\nxyz", 3, 2, 24, 0, 11},
      // A comment holding spaces and digits is one skipped token.
      {"P5 3\n# 12 34 comment 56\n2 255 ", 3, 2, 8, 0, 30},
      {"P5 3#x 2 255\n", 3, 2, 8, 0, 13},
      {"P5\r0x10 010 1000 ", 16, 8, 16, 1000, 17},
      {"P5 7 5 65535\n", 7, 5, 16, 0, 13},
      {"P5 7 5 0\n", 7, 5, 8, 0, 9},
      {"P5 7 5 254\n", 7, 5, 8, 254, 11},
      {"P6 4 4 256\n", 4, 4, 48, 256, 11},
      // The second field of a tab-led token still converts: only separators split.
      {"P5 \t9 1 255\n", 9, 1, 8, 0, 12},
      {"P4 9 2\n", 9, 2, 1, 0, 7},
      // The first byte of the magic is not checked (a GMV file holds Q there).
      {"Q5 1 1 255\n", 1, 1, 8, 0, 11},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // All cases pass pgm, P4 and P6 included, so the expected 1 and 24 bits per pixel have to come
    // from the digit in the magic.
    Parsed p = parse_text(c.text, ImageType::pgm);
    ASSERT_TRUE(p.ok) << p.message;
    EXPECT_EQ(p.description.width, c.width);
    EXPECT_EQ(p.description.height, c.height);
    EXPECT_EQ(p.description.bits_per_pixel, c.bits_per_pixel);
    EXPECT_EQ(p.description.maximum_value, c.maximum_value);
    EXPECT_EQ(p.header.size(), c.header_length);
    // The saved header is the input verbatim, with comments and separators kept.
    EXPECT_TRUE(std::equal(p.header.begin(), p.header.end(), c.text));
  }
  Parsed crlf = parse_text("P6 3 2 255\r\nxyz", ImageType::ppm);
  EXPECT_EQ(crlf.next_byte, 0x0A);
  Parsed pbm = parse_text("P4 9 2\n", ImageType::pbm);
  EXPECT_EQ(pbm.description.type, ImageType::pbm);
  // Rows are whole bytes: 9 pixels of one bit take 2 bytes, which hold 16 pixels.
  EXPECT_EQ(pbm.description.row_width, 16);
  EXPECT_EQ(pbm.description.component_count, 1);
}

TEST(PnmHeader, Failures) {
  // The number in the message is -1 when a field is malformed. In the other cases it equals the
  // fields closed by a separator, magic included: "P5 3 2 255" has no separator after 255, which
  // leaves 3.
  const struct {
    std::string text;
    const char* message;
  } kCases[] = {
      {"P6\t3 2 255\n", "error in header structure (#-1)"},
      {"P66 3 2 255\n", "error in header structure (#-1)"},
      {"P5 x 2 255\n", "error in header structure (#-1)"},
      {"P5 3 2 -x\n", "error in header structure (#-1)"},
      {"P5", "error in header structure (#0)"},
      {"P5 3 2 255", "error in header structure (#3)"},
      {"P5 3 # comment without end", "error in header structure (#2)"},
      {"P5 3 2 " + std::string(1100, ' ') + "255\n", "error in header structure (#3)"},
      {"P5 3 2 70000\n", "maximum value (70000) not supported"},
      {"P5 0 2 255\n", "image contains no data"},
      {"P5 3 -2 255\n", "image contains no data"},
  };
  for (const auto& c : kCases) {
    // Cut short so that the case with 1100 spaces does not flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 20));
    Parsed p = parse_text(c.text, ImageType::pgm);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message, c.message);
  }
}

// A BMP file header and info header of the given size; the fields not named
// are zero, the pixel data follows the masks.
struct BmpFields {
  // 12 selects the short layout with 16-bit width and height; any other value writes the 40-byte
  // field layout, zero-filled up to the pixel offset.
  uint32_t info_size = 40;
  int32_t width = 4;
  int32_t height = 2;
  int bpp = 24;
  uint32_t compression = 0;
  uint32_t image_size = 0;
  uint32_t colours_used = 0;
  std::vector<uint32_t> masks;  // written after the 40 bytes of fields
  uint32_t extra = 0;           // bytes of palette or gap before the pixels
};

// Builds the 14-byte file header, the info header, masks, zero filler and 64 pixel bytes. Nothing
// is validated, so tests can ask for combinations the parser must reject.
std::vector<uint8_t> bmp_header(const BmpFields& f) {
  std::vector<uint8_t> b = {'B', 'M'};
  // Masks after a 40-byte header move the pixels: three of them give 14 + 40 + 12 = 66. In a
  // larger header they lie inside info_size, so 56 gives 70 with or without masks.
  uint32_t offset = 14 + (f.info_size == 40 ? 40 + 4 * static_cast<uint32_t>(f.masks.size()) : f.info_size) + f.extra;
  append_le(&b, offset + 64, 4);
  append_le(&b, 0, 4);
  append_le(&b, offset, 4);
  append_le(&b, f.info_size, 4);
  if (f.info_size == 12) {
    append_le(&b, static_cast<uint32_t>(f.width), 2);
    append_le(&b, static_cast<uint32_t>(f.height), 2);
    append_le(&b, 1, 2);
    append_le(&b, static_cast<uint32_t>(f.bpp), 2);
  } else {
    append_le(&b, static_cast<uint32_t>(f.width), 4);
    // The cast keeps the two's complement bits, so a height of -40 is written as D8 FF FF FF.
    append_le(&b, static_cast<uint32_t>(f.height), 4);
    append_le(&b, 1, 2);
    append_le(&b, static_cast<uint32_t>(f.bpp), 2);
    append_le(&b, f.compression, 4);
    append_le(&b, f.image_size, 4);
    // Covers two 4-byte fields at once; append_le writes zeros beyond the fourth byte.
    append_le(&b, 0, 8);
    append_le(&b, f.colours_used, 4);
    append_le(&b, 0, 4);
    for (uint32_t m : f.masks) append_le(&b, m, 4);
  }
  while (b.size() < offset) b.push_back(0);
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(BmpHeader, HeaderVariants) {
  BmpFields core;
  core.info_size = 12;
  core.width = 5;
  core.height = 3;
  core.bpp = 8;
  // A palette of 256 entries of 3 bytes each.
  core.extra = 3 * 256;
  Parsed os2 = parse(bmp_header(core), ImageType::bmp);
  ASSERT_TRUE(os2.ok) << os2.message;
  EXPECT_EQ(os2.description.width, 5);
  // Rows are padded to 4 bytes and row_width counts the padding as pixels: 5 bytes become 8.
  EXPECT_EQ(os2.description.row_width, 8);
  EXPECT_EQ(os2.description.component_count, 1);
  EXPECT_EQ(os2.description.components[0].maximum, 255);
  // The 12-byte header has no image size field to compute an end from.
  EXPECT_EQ(os2.description.image_end, 0);
  EXPECT_EQ(os2.header.size(), 14u + 12 + 768);
  EXPECT_EQ(os2.next_byte, 0);

  BmpFields v3;
  v3.width = 33;
  // A negative height is accepted, and the description holds its magnitude.
  v3.height = -40;
  v3.bpp = 1;
  v3.image_size = 320;
  v3.colours_used = 2;
  v3.extra = 8;
  Parsed bilevel = parse(bmp_header(v3), ImageType::bmp);
  ASSERT_TRUE(bilevel.ok) << bilevel.message;
  EXPECT_EQ(bilevel.description.height, 40);
  // 33 bits need 5 bytes, padded to 8, which is 64 pixels.
  EXPECT_EQ(bilevel.description.row_width, 64);
  EXPECT_EQ(bilevel.description.maximum_value, 2);
  // The pixels start at 14 + 40 + 8 = 62. Only 64 pixel bytes follow in the input, so the header
  // parse must not insist on all 320.
  EXPECT_EQ(bilevel.description.image_end, 62 + 320);
  EXPECT_EQ(bilevel.description.little_endian, 1);

  BmpFields four;
  four.width = 3;
  four.bpp = 4;
  Parsed nibbles = parse(bmp_header(four), ImageType::bmp);
  ASSERT_TRUE(nibbles.ok);
  EXPECT_EQ(nibbles.description.row_width, 8);
  EXPECT_EQ(nibbles.description.components[0].maximum, 15);

  BmpFields rgb;
  rgb.width = 3;
  Parsed rgb24 = parse(bmp_header(rgb), ImageType::bmp);
  ASSERT_TRUE(rgb24.ok);
  // The padding of 24-bit rows is not a whole number of pixels, so row_width stays 3; only
  // image_row_bytes rounds the 9 bytes up to 12.
  EXPECT_EQ(rgb24.description.row_width, 3);
  EXPECT_EQ(rgb24.description.component_count, 3);
  EXPECT_EQ(rgb24.description.components[0].shift, 16);
  EXPECT_EQ(rgb24.description.components[2].shift, 0);
  EXPECT_EQ(image_row_bytes(rgb24.description), 12);

  rgb.bpp = 32;
  Parsed rgb32 = parse(bmp_header(rgb), ImageType::bmp);
  ASSERT_TRUE(rgb32.ok);
  EXPECT_EQ(rgb32.description.component_count, 4);
  EXPECT_EQ(rgb32.description.components[3].shift, 24);
}

TEST(BmpHeader, BitFieldMasks) {
  // 16 bits with a 56-byte info header: alpha mask 0, bit 15 unused.
  BmpFields f;
  f.info_size = 56;
  f.bpp = 16;
  f.compression = 3;
  std::vector<uint8_t> rgb555 = bmp_header(f);
  const uint32_t masks[] = {0x7C00, 0x03E0, 0x001F, 0};
  for (int i = 0; i < 4; ++i) {
    // Fills the masks in place, low byte first, where bmp_header left zeros: 0x7C00 becomes 00 7C
    // 00 00 at offset 54.
    for (int k = 0; k < 4; ++k) rgb555[54 + 4 * i + k] = static_cast<uint8_t>(masks[i] >> (8 * k));
  }
  Parsed p = parse(rgb555, ImageType::bmp);
  ASSERT_TRUE(p.ok) << p.message;
  EXPECT_EQ(p.description.component_count, 3);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(p.description.components[c].bit_count, 5);
    EXPECT_EQ(p.description.components[c].maximum, 31);
    EXPECT_EQ(p.description.components[c].shift, 10 - 5 * c);
  }
  EXPECT_EQ(p.description.unused_bits, 0x8000u);
  // 4 pixels of 2 bytes are 8 bytes, already a multiple of 4, so no padding is added.
  EXPECT_EQ(p.description.row_width, 4);

  // The same masks after a 40-byte header keep the alpha mask FF000000.
  f.info_size = 40;
  f.masks = {0x7C00, 0x03E0, 0x001F};
  Parsed v3 = parse(bmp_header(f), ImageType::bmp);
  EXPECT_FALSE(v3.ok);
  // FF000000 lies outside a 16-bit pixel, so the mask with index 3 is the one reported.
  EXPECT_EQ(v3.message, "corrupted BMP component mask 3:FF000000");

  // At 32 bits that alpha mask is the fourth component.
  f.bpp = 32;
  f.masks = {0xFF0000, 0xFF00, 0xFF};
  Parsed argb = parse(bmp_header(f), ImageType::bmp);
  ASSERT_TRUE(argb.ok) << argb.message;
  EXPECT_EQ(argb.description.component_count, 4);
  EXPECT_EQ(argb.description.components[3].shift, 24);
  EXPECT_EQ(argb.description.components[3].maximum, 255);
  EXPECT_EQ(argb.description.unused_bits, 0u);

  // Red 6 bits but blue 5: the colour contexts could not hold them.
  f.info_size = 56;
  f.bpp = 16;
  f.masks = {0xFC00, 0x03E0, 0x001F, 0};
  // These masks are contiguous and do not overlap, so only their widths of 6, 5 and 5 bits can
  // cause the rejection.
  Parsed widths = parse(bmp_header(f), ImageType::bmp);
  EXPECT_FALSE(widths.ok);
  EXPECT_EQ(widths.message, "BMP component mask widths not supported");
  // Green wider than red and blue is what 565 images have.
  f.masks = {0xF800, 0x07E0, 0x001F, 0};
  EXPECT_TRUE(parse(bmp_header(f), ImageType::bmp).ok);
}

TEST(BmpHeader, Failures) {
  // Takes a copy of the fields. The caller's f keeps its values between checks, so each check
  // changes only what differs until f is reset.
  auto message_for = [](BmpFields f) { return parse(bmp_header(f), ImageType::bmp).message; };
  BmpFields f;
  f.info_size = 64;
  EXPECT_EQ(message_for(f), "unknown BMP version or unsupported file type");
  f = BmpFields();
  f.compression = 1;
  f.bpp = 8;
  EXPECT_EQ(message_for(f), "BMP RLE8 decoding is not supported");
  f.compression = 2;
  f.bpp = 4;
  EXPECT_EQ(message_for(f), "BMP RLE4 decoding is not supported");
  f.compression = 4;
  EXPECT_EQ(message_for(f), "probably not a proper BMP file");
  f.compression = 0;
  // 16 bits per pixel without bit fields is rejected.
  f.bpp = 16;
  EXPECT_EQ(message_for(f), "probably not a proper BMP file");
  f.compression = 3;
  f.bpp = 8;
  EXPECT_EQ(message_for(f), "probably not a proper BMP file");
  f = BmpFields();
  f.bpp = 48;
  EXPECT_EQ(message_for(f), "48bpp is not supported");
  f = BmpFields();
  f.bpp = 16;
  f.compression = 3;
  f.info_size = 56;
  f.masks = {0x7C00, 0x03E0, 0x001F, 0};
  f.colours_used = 0x8000;
  // The masks are the accepted 555 set, which leaves the colour count as the only cause.
  EXPECT_EQ(message_for(f), "bad BMP \"color used\" value: 32768");
  f.colours_used = 0;
  f.info_size = 40;
  f.masks = {0x7C00, 0x03E0, 0x001D};
  // 0x1D is binary 11101, and the gap at bit 1 makes the mask invalid. Mask 3 would fail too at 16
  // bits, but the first bad mask is reported.
  EXPECT_EQ(message_for(f), "corrupted BMP component mask 2:0000001D");
  f.bpp = 32;
  f.masks = {0x3FFFF, 0, 0};
  EXPECT_EQ(message_for(f), "corrupted BMP component mask 0:0003FFFF");
  f.masks = {0xFF0000, 0xFF00, 0xFF};
  f.colours_used = 0xFFFFFFFFu;
  // The field is printed as a signed number, so 0xFFFFFFFF appears as -1.
  EXPECT_EQ(message_for(f), "bad BMP \"color used\" value: -1");
  // Masks that would lie in the pixel data.
  f = BmpFields();
  f.bpp = 32;
  f.compression = 3;
  // Without masks the pixels start at 54, exactly where the first mask would have to be.
  EXPECT_EQ(message_for(f), "unknown BMP version or unsupported file type");
  f = BmpFields();
  f.width = 0;
  EXPECT_EQ(message_for(f), "image contains no data");

  // Pixel data offsets inside the headers or past the file.
  std::vector<uint8_t> b = bmp_header(BmpFields());
  // Byte 10 is the low byte of the pixel offset; 40 falls inside the 54 bytes of headers.
  b[10] = 40;
  EXPECT_EQ(parse(b, ImageType::bmp).message, "unknown BMP version or unsupported file type");
  b[10] = 0;
  b[11] = 9;  // 2304, above the limit
  EXPECT_EQ(parse(b, ImageType::bmp).message, "unknown BMP version or unsupported file type");
  b = bmp_header(BmpFields());
  b.resize(50);
  EXPECT_EQ(parse(b, ImageType::bmp).message, "unknown BMP version or unsupported file type");
  // Ends before the pixel offset field, which starts at byte 10.
  b.resize(10);
  EXPECT_EQ(parse(b, ImageType::bmp).message, "unknown BMP version or unsupported file type");
}

TEST(HdrHeader, Lines) {
  const std::string kFirst = "#?RADIANCE\n# made by hand\nEXPOSURE=1.0\n";
  // Spaces after the equals sign are skipped, and the xyze format is accepted.
  Parsed flat = parse_text(kFirst + "FORMAT=  32-bit_rle_xyze\n\n-Y 3 +X 5\nRGBE", ImageType::hdr);
  ASSERT_TRUE(flat.ok) << flat.message;
  EXPECT_EQ(flat.description.height, 3);
  EXPECT_EQ(flat.description.width, 5);
  EXPECT_EQ(flat.description.component_count, 4);
  EXPECT_EQ(flat.description.components[0].shift, 24);
  EXPECT_EQ(flat.next_byte, 'R');
  // Neither a FORMAT line nor an empty line is required. The first number becomes the height and
  // the second the width, whichever axis letters they carry.
  Parsed no_format = parse_text(kFirst + "+X 7 -Y 2\n", ImageType::hdr);
  ASSERT_TRUE(no_format.ok);
  EXPECT_EQ(no_format.description.height, 7);
  EXPECT_EQ(no_format.description.width, 2);
  EXPECT_TRUE(parse_text("Q?RADIANCE\n-Y 1 +X 1\n", ImageType::hdr).ok);

  // A size of 0 is a bad resolution string, while a negative one parses and then counts as no
  // data. The resolution line needs its line feed, and a line of 5000 characters is too long.
  const struct {
    std::string text;
    const char* message;
  } kCases[] = {
      {"#?RADIANCX\n-Y 3 +X 5\n", "looked like HDR, but unknown"},
      {"#?RAD\n-Y 3 +X 5\n", "looked like HDR, but unknown"},
      {kFirst + "FORMAT 32-bit_rle_rgbe\n-Y 3 +X 5\n", "bad HDR FORMAT string"},
      {kFirst + "FORMAT=   \n-Y 3 +X 5\n", "bad HDR FORMAT string"},
      {kFirst + "FORMAT=32-bit_rle_abcd\n-Y 3 +X 5\n", "unknown HDR format: 32-bit_rle_abcd"},
      {kFirst + "-Y 3 +Y 5\n", "bad HDR resolution string: -Y 3 +Y 5"},
      {kFirst + "-Y 3 *X 5\n", "bad HDR resolution string: -Y 3 *X 5"},
      {kFirst + "-Y 3 +X 0\n", "bad HDR resolution string: -Y 3 +X 0"},
      {kFirst + "-Y 3 +X\n", "bad HDR resolution string: -Y 3 +X"},
      {kFirst + "-Y 3 +X -4\n", "image contains no data"},
      {kFirst + "-Y 3 +X 5", "unknown file or corrupted HDR header"},
      {"#?RADIANCE\n" + std::string(5000, 'a') + "\n-Y 3 +X 5\n", "unknown file or corrupted HDR header"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Parsed p = parse_text(c.text, ImageType::hdr);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message, c.message);
  }
}

// What read_image_row makes of the bytes after a header.
struct RowResult {
  int status = -1;
  std::vector<std::vector<int32_t>> planes;
};

RowResult read_row(const std::string& header_text, const std::vector<uint8_t>& pixels, ImageType type) {
  std::vector<uint8_t> file = bytes_of(header_text);
  file.insert(file.end(), pixels.begin(), pixels.end());
  DataStream input(file.data(), StreamKind::memory, static_cast<int32_t>(file.size()), StreamMode::read);
  ConversionState state;
  std::vector<uint8_t> header;
  ImageDescription d;
  RowResult result;
  EXPECT_TRUE(parse_image_header(input, type, &header, &d, state)) << state.message;
  RowScratch scratch;
  EXPECT_TRUE(scratch.prepare(d));
  // The rows start as -1, which no expected sample equals, so an entry the reader skips shows up.
  // They hold row_width entries, padding pixels included.
  result.planes.assign(d.component_count, std::vector<int32_t>(static_cast<size_t>(d.row_width), -1));
  int32_t* planes[4] = {};
  // Taken only after the assign above, since resizing the planes would invalidate the pointers.
  // Slots beyond component_count stay null.
  for (int c = 0; c < d.component_count; ++c) planes[c] = result.planes[c].data();
  result.status = read_image_row(input, d, scratch, planes);
  return result;
}

TEST(ImageRows, SamplesFlagsAndRuns) {
  RowResult pgm16 = read_row("P5 2 1 1000\n", {0x03, 0xE8, 0x03, 0xE9}, ImageType::pgm);
  EXPECT_EQ(pgm16.status, kRowFlagged);
  // Samples are big-endian: 03E8 is 1000 and 03E9 is 1001. The second exceeds the maximum, so it
  // is clamped to 1000 and the row is flagged.
  EXPECT_EQ(pgm16.planes[0], (std::vector<int32_t>{1000, 1000}));
  RowResult ppm = read_row("P6 2 1 255\n", {1, 2, 3, 4, 5, 6}, ImageType::ppm);
  EXPECT_EQ(ppm.status, kRowClean);
  EXPECT_EQ(ppm.planes[2], (std::vector<int32_t>{3, 6}));
  RowResult pbm = read_row("P4 10 1\n", {0xA5, 0xC1}, ImageType::pbm);
  // Bits come highest first, and the 6 padding bits of the second byte are delivered too: C1 is
  // 11000001.
  EXPECT_EQ(pbm.planes[0], (std::vector<int32_t>{1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(read_row("P5 3 1 255\n", {1, 2}, ImageType::pgm).status, kRowEnded);

  const std::string kHdr = "#?RADIANCE\n-Y 1 +X 3\n";
  // 2, 2, 0, 3 announces a run-coded row of width 3, then the components follow one after another.
  // A count above 0x80 repeats the next byte count - 0x80 times, and a smaller one copies that
  // many bytes: 2, 1, 2, 0x81, 2 gives 1, 2, 2.
  RowResult runs = read_row(kHdr, {2, 2, 0, 3, 0x83, 9, 2, 1, 2, 0x81, 2, 0x82, 4, 1, 5, 0x83, 7}, ImageType::hdr);
  // Flagged is not a failure here: all samples of the row are still delivered.
  EXPECT_EQ(runs.status, kRowFlagged);
  EXPECT_EQ(runs.planes[0], (std::vector<int32_t>{9, 9, 9}));
  EXPECT_EQ(runs.planes[1], (std::vector<int32_t>{1, 2, 2}));
  EXPECT_EQ(runs.planes[2], (std::vector<int32_t>{4, 4, 5}));
  EXPECT_EQ(runs.planes[3], (std::vector<int32_t>{7, 7, 7}));
  EXPECT_EQ(read_row(kHdr, {2, 2, 0, 3, 0x84, 9}, ImageType::hdr).status, kRowEnded);
  // The first component is complete, but the second announces 4 literal bytes for a row of 3.
  EXPECT_EQ(read_row(kHdr, {2, 2, 0, 3, 0x83, 9, 4, 1, 2, 3, 4}, ImageType::hdr).status, kRowEnded);
  // The width in the marker is 4 rather than 3, so these bytes are not a run marker but the first
  // of three plain pixels. That is why the fourth plane starts with 4.
  RowResult flat = read_row(kHdr, {2, 2, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8}, ImageType::hdr);
  EXPECT_EQ(flat.status, kRowClean);
  EXPECT_EQ(flat.planes[3], (std::vector<int32_t>{4, 4, 8}));
}

}  // namespace
}  // namespace image
}  // namespace orrisk
