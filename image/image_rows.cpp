// Pixel rows in the layouts of PNM, BMP and Radiance HDR files.
#include "image/image_rows.h"

#include <cstdlib>
#include <cstring>

#include "image/glimmet_messages.h"

namespace orrisk {
namespace image {

namespace {

// Turns the raw bytes of one image row into a plane of integers per component and back, then deals
// with what follows the last row. The sizes worked out here feed RowScratch::prepare, which must
// succeed before read_image_row or write_image_row use its buffer and its pixel and padding
// counts. Both pick a branch by image type, component count and depth. The reader flags data the
// writer could not reproduce from the planes, such as non-zero padding. After the rows,
// check_after_image inspects the input's tail and write_bmp_tail recreates it as zeros.
bool several_components(const ImageDescription& d) { return d.component_count > 1; }

int64_t pixel_bytes_of(const ImageDescription& d) {
  // Bits are multiplied out before the division, so samples may share a byte. The result is cut
  // down, which asks for a row_width that fills whole bytes: 64 one-bit pixels give 8.
  if (!several_components(d)) return d.row_width * d.bits_per_pixel / 8;
  return d.row_width * (d.bits_per_pixel / 8);
}

// Clamps a sample to a non-zero limit, noting the excess.
inline int32_t limit_sample(int32_t v, int32_t limit, bool* flagged) {
  // A limit of 0 switches the check off. The flag is only set here and not cleared, so one excess
  // marks the whole row: with limit 1000, 1001 becomes 1000 and the row is flagged.
  if (limit != 0 && v > limit) {
    *flagged = true;
    return limit;
  }
  return v;
}

// Run-length coded HDR row: each of the four channels in turn as runs.
int read_hdr_rle_row(DataStream& input, const ImageDescription& d, int32_t* const* planes) {
  const int64_t width = d.row_width;
  for (int channel = 0; channel < 4; ++channel) {
    int32_t* plane = planes[channel];
    int64_t x = 0;
    while (x < width) {
      int n = input.get_byte();
      if (n < 0) return kRowEnded;
      // Counts above 128 repeat one byte n - 128 times, so 131 followed by 9 stores three nines;
      // smaller counts announce that many literal bytes.
      if (n > 128) {
        int value = input.get_byte();
        // The run length is checked against the row before anything is stored, so an overlong run
        // is reported like an early end instead of running past the plane.
        if (value < 0 || x + (n - 128) > width) return kRowEnded;
        for (int i = 0; i < n - 128; ++i) plane[x++] = value;
      } else {
        if (x + n > width) return kRowEnded;
        for (int i = 0; i < n; ++i) {
          int value = input.get_byte();
          if (value < 0) return kRowEnded;
          plane[x++] = value;
        }
      }
    }
  }
  // Even a well-formed row is flagged: the planes keep the values but not how they were split into
  // runs, and write_image_row writes HDR rows uncoded.
  return kRowFlagged;
}

}  // namespace

RowScratch::~RowScratch() { std::free(bytes_); }

int64_t image_row_bytes(const ImageDescription& d) {
  int64_t bytes = pixel_bytes_of(d);
  // Rounds up to a multiple of 4: 9 bytes gain 3, and the outer remainder turns 4 into 0 for rows
  // that already fit.
  if (d.type == ImageType::bmp) bytes += (4 - bytes % 4) % 4;
  return bytes;
}

bool RowScratch::prepare(const ImageDescription& d) {
  std::free(bytes_);
  pixel_bytes_ = pixel_bytes_of(d);
  padding_bytes_ = image_row_bytes(d) - pixel_bytes_;
  // The 8 spare bytes keep the request above zero for an empty row and leave room for the four
  // bytes an HDR read takes first.
  bytes_ = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(pixel_bytes_ + padding_bytes_ + 8), 1));
  return bytes_ != nullptr;
}

int read_image_row(DataStream& input, const ImageDescription& d, RowScratch& scratch, int32_t* const* planes) {
  uint8_t* b = scratch.bytes();
  const int64_t width = d.row_width;
  const int32_t limit = d.maximum_value;
  bool flagged = false;
  if (d.type == ImageType::hdr) {
    if (input.read(b, 1, 4) != 4) return kRowEnded;
    // Two bytes of 2 and then the width, high byte first, mark a run-length coded row: 2 2 2 0 for
    // 512 pixels. Otherwise these four bytes are already the first pixel, so they stay in the
    // buffer and only the rest is read.
    if (b[0] == 2 && b[1] == 2 && b[2] == (width >> 8) && b[3] == (width & 255)) {
      return read_hdr_rle_row(input, d, planes);
    }
    int32_t rest = static_cast<int32_t>(scratch.pixel_bytes() - 4);
    if (input.read(b + 4, 1, rest) != rest) return kRowEnded;
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* p = b + 4 * x;
      planes[0][x] = p[0];
      planes[1][x] = p[1];
      planes[2][x] = p[2];
      planes[3][x] = p[3];
    }
    return kRowClean;
  }
  const int32_t total = static_cast<int32_t>(scratch.pixel_bytes() + scratch.padding_bytes());
  if (input.read(b, 1, total) != total) return kRowEnded;
  const bool le = d.little_endian != 0;
  if (!several_components(d)) {
    int32_t* out = planes[0];
    switch (d.bits_per_pixel) {
      case 1:
        // The leftmost pixel sits in the top bit: pixel 10 is bit 5 of byte 1.
        for (int64_t x = 0; x < width; ++x) out[x] = (b[x >> 3] >> (7 - (x & 7))) & 1;
        break;
      case 4:
        for (int64_t x = 0; x < width; ++x) {
          int32_t v = (b[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
          out[x] = limit_sample(v, limit, &flagged);
        }
        break;
      case 8:
        for (int64_t x = 0; x < width; ++x) out[x] = limit_sample(b[x], limit, &flagged);
        break;
      default:
        for (int64_t x = 0; x < width; ++x) {
          const uint8_t* p = b + 2 * x;
          int32_t v = le ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]);
          out[x] = limit_sample(v, limit, &flagged);
        }
        break;
    }
  } else if (d.type == ImageType::bmp) {
    const int n = d.bits_per_pixel / 8;
    const int count = d.component_count;
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* p = b + n * x;
      uint32_t pixel = 0;
      // Joins the pixel low byte first, so 1F 7C becomes 0x7C1F; a component with shift 10 and
      // maximum 31 then reads 31.
      for (int i = n - 1; i >= 0; --i) pixel = pixel << 8 | p[i];
      for (int c = 0; c < count; ++c) {
        const ComponentDescriptor& cd = d.components[c];
        int32_t v = static_cast<int32_t>((pixel >> cd.shift) & static_cast<uint32_t>(cd.maximum));
        planes[c][x] = limit_sample(v, limit, &flagged);
      }
      // The writer rebuilds a pixel from its components alone, so set bits outside them would be
      // lost.
      if ((pixel & d.unused_bits) != 0) flagged = true;
    }
  } else if (d.bits_per_pixel == 24) {
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* p = b + 3 * x;
      for (int c = 0; c < 3; ++c) planes[c][x] = limit_sample(p[c], limit, &flagged);
    }
  } else {
    for (int64_t x = 0; x < width; ++x) {
      const uint8_t* p = b + 6 * x;
      for (int c = 0; c < 3; ++c) {
        const uint8_t* s = p + 2 * c;
        int32_t v = le ? (s[0] | s[1] << 8) : (s[0] << 8 | s[1]);
        planes[c][x] = limit_sample(v, limit, &flagged);
      }
    }
  }
  for (int64_t i = 0; i < scratch.padding_bytes(); ++i) {
    if (b[scratch.pixel_bytes() + i] != 0) flagged = true;
  }
  return flagged ? kRowFlagged : kRowClean;
}

void write_image_row(DataStream& output, const ImageDescription& d, RowScratch& scratch,
                     const int32_t* const* planes) {
  uint8_t* b = scratch.bytes();
  const int64_t width = d.row_width;
  const bool le = d.little_endian != 0;
  if (d.type == ImageType::hdr) {
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* p = b + 4 * x;
      for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(planes[c][x]);
    }
  } else if (!several_components(d)) {
    const int32_t* in = planes[0];
    switch (d.bits_per_pixel) {
      case 1:
        // Pixels are only ORed in below, so bits left from the previous row must be cleared first.
        std::memset(b, 0, static_cast<size_t>(scratch.pixel_bytes()));
        for (int64_t x = 0; x < width; ++x) {
          if (in[x] != 0) b[x >> 3] = static_cast<uint8_t>(b[x >> 3] | (0x80 >> (x & 7)));
        }
        break;
      case 4:
        for (int64_t x = 0; x + 1 < width; x += 2) {
          b[x >> 1] = static_cast<uint8_t>((in[x] & 15) << 4 | (in[x + 1] & 15));
        }
        if (width & 1) b[width >> 1] = static_cast<uint8_t>((in[width - 1] & 15) << 4);
        break;
      case 8:
        for (int64_t x = 0; x < width; ++x) b[x] = static_cast<uint8_t>(in[x]);
        break;
      default:
        for (int64_t x = 0; x < width; ++x) {
          uint8_t hi = static_cast<uint8_t>(in[x] >> 8), lo = static_cast<uint8_t>(in[x]);
          b[2 * x] = le ? lo : hi;
          b[2 * x + 1] = le ? hi : lo;
        }
        break;
    }
  } else if (d.type == ImageType::bmp) {
    const int n = d.bits_per_pixel / 8;
    const int count = d.component_count;
    for (int64_t x = 0; x < width; ++x) {
      uint32_t pixel = 0;
      for (int c = 0; c < count; ++c) pixel |= static_cast<uint32_t>(planes[c][x]) << d.components[c].shift;
      uint8_t* p = b + n * x;
      for (int i = 0; i < n; ++i) {
        int byte_index = le ? i : n - 1 - i;
        p[byte_index] = static_cast<uint8_t>(pixel >> (8 * i));
      }
    }
  } else if (d.bits_per_pixel == 24) {
    for (int64_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) b[3 * x + c] = static_cast<uint8_t>(planes[c][x]);
    }
  } else {
    for (int64_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        uint8_t hi = static_cast<uint8_t>(planes[c][x] >> 8), lo = static_cast<uint8_t>(planes[c][x]);
        b[6 * x + 2 * c] = le ? lo : hi;
        b[6 * x + 2 * c + 1] = le ? hi : lo;
      }
    }
  }
  std::memset(b + scratch.pixel_bytes(), 0, static_cast<size_t>(scratch.padding_bytes()));
  output.write(b, 1, static_cast<int32_t>(scratch.pixel_bytes() + scratch.padding_bytes()));
}

void check_after_image(DataStream& input, const ImageDescription& d, ConversionState& state) {
  int64_t position = input.position();
  if (d.type == ImageType::bmp) {
    // Only zeros may fill the gap up to image_end, because write_bmp_tail can produce nothing
    // else. An image_end at or before the current position skips the loop.
    while (position < d.image_end) {
      int c = input.get_byte();
      if (c < 0) {
        state.set_error(kLevelWarning, GlimmetMessage::bmp_size);
        break;
      }
      ++position;
      if (c != 0) {
        state.set_error(kLevelWarning, GlimmetMessage::bmp_junk);
        break;
      }
    }
  }
  if (input.position() != input.size()) state.set_error(kLevelWarning, GlimmetMessage::junk);
}

void write_bmp_tail(DataStream& output, const ImageDescription& d) {
  static const uint8_t kZeros[4096] = {};
  int64_t position = output.position();
  while (position < d.image_end) {
    int64_t n = d.image_end - position;
    // A tail of 10000 bytes goes out as 4096, 4096 and 1808; a short write ends the loop early.
    if (n > static_cast<int64_t>(sizeof kZeros)) n = sizeof kZeros;
    if (output.write(kZeros, 1, static_cast<int32_t>(n)) != n) break;
    position += n;
  }
}

}  // namespace image
}  // namespace orrisk
