// Main-data Huffman layer, writing side: the mirror of mp3_huffman_read.
#include "mp3/mp3_huffman_write.h"

#include "mp3/mp3_tables.h"

namespace orrisk {

namespace {
// Turns a granule's stored values back into bits: scalefactors, then spectral pairs and
// quadruples; ancillary bits are a separate call. All three functions append where the HuffWriter
// stands, so the order of calls is the order in the stream. The spectrum goes through a
// HuffAppender, which holds the writer's state until write_spectrum returns.
constexpr int kGroupStart[5] = {0, 6, 11, 16, 21};
}  // namespace

void write_scalefactors(HuffWriter& writer, const Mp3Granule& granule, int granule_in_frame, uint8_t scfsi,
                        const GranuleValues& values) {
  int slen1 = kSlen[granule.scalefac_compress & 15][0];
  int slen2 = kSlen[granule.scalefac_compress & 15][1];
  const uint8_t* sf = values.scalefactors;
  if (granule.block_type == 2) {
    for (int pass = 0; pass < 3; ++pass) {
      for (int slot = 0; slot < 12; ++slot) {
        int slen = slot < 6 ? slen1 : slen2;
        if (slen) writer.write_bits(sf[pass * 12 + slot], slen);
      }
    }
    return;
  }
  for (int group = 0; group < 4; ++group) {
    // A set bit means granule 1 shares this group with granule 0, so nothing is written for it;
    // group 0 is bit 3. With scfsi 8, granule 1 skips bands 0 to 5 and starts at band 6.
    if (granule_in_frame == 1 && ((scfsi >> (3 - group)) & 1)) continue;
    int slen = group < 2 ? slen1 : slen2;
    if (slen == 0) continue;
    for (int band = kGroupStart[group]; band < kGroupStart[group + 1]; ++band) writer.write_bits(sf[band], slen);
  }
}

void write_spectrum(HuffWriter& huff_writer, const Mp3Granule& granule, const GranuleValues& values) {
  HuffAppender writer(huff_writer);
  const uint8_t* mag = values.magnitude + 1;
  const uint8_t* sign = values.sign + 1;
  const uint16_t* esc = values.escape_value + 1;
  auto clamp = [](int v, int high) { return v < 0 ? 0 : (v > high ? high : v); };
  const int big_end = clamp(granule.big_values_end, kMaxGranuleLines);
  const int region_end[3] = {clamp(granule.region1_start, big_end), clamp(granule.region2_start, big_end), big_end};
  int line = 0;
  for (int region = 0; region < 3; ++region) {
    int table = granule.table_select[region];
    int end = region_end[region];
    if (table == 0 || !huffman_table_exists(table)) {
      // No bits stand for these lines, but line must still move on, or the next region would code
      // them with its own table.
      if (line < end) line = end;
      continue;
    }
    const int linbits = kLinbits[table];
    const HuffCode* codes = pair_codes(table);
    // Each value's escape bits and sign join the code without a branch:
    // absent parts are appended with a length of 0.
    const uint32_t linbits_mask = (1u << linbits) - 1;
    for (; line < end; line += 2) {
      const int x = mag[line] & 15, y = mag[line + 1] & 15;
      const HuffCode& code = codes[x * 16 + y];
      const int sx = x != 0 ? 1 : 0, sy = y != 0 ? 1 : 0;
      const int ex = x == 15 ? linbits : 0, ey = y == 15 ? linbits : 0;
      // The mask keeps only the parts that exist. For x = 15, 4 linbits, escape 5 and sign 1 the
      // tail is 01011 in five bits; for x = 3 the mask is 1 and leaves the sign alone; for x = 0
      // it is 0.
      const uint32_t tail_x = ((esc[line] & linbits_mask) << 1 | (sign[line] & 1u)) & ((1u << (ex + sx)) - 1);
      const uint32_t tail_y = ((esc[line + 1] & linbits_mask) << 1 | (sign[line + 1] & 1u)) & ((1u << (ey + sy)) - 1);
      // Code and both tails in one append: at most 19 + 2 * 14 bits.
      const int tail_length = ex + sx + ey + sy;
      writer.append_bits((static_cast<uint64_t>(code.code) << tail_length) | (tail_x << (ey + sy)) | tail_y,
                         code.length + tail_length);
    }
  }
  const int decoded_end = clamp(granule.decoded_end, kLineCount);
  const int table = granule.count1table_select & 1;
  const HuffCode* quad_codes = kQuadCodes[table];
  for (line = big_end; line + 4 <= decoded_end; line += 4) {
    // The quadruple's code and its signs in one append.
    uint32_t signs = 0;
    int value = 0;
    int count = 0;
    for (int k = 0; k < 4; ++k) {
      const int present = mag[line + k] != 0 ? 1 : 0;
      // Zero lines add no sign bit. Magnitudes 1, 0, 0, 1 with signs 1 and 0 on the outer lines
      // give value 9, count 2 and signs 10 in binary.
      signs = (signs << present) | (sign[line + k] & 1u & static_cast<uint32_t>(present));
      value = value * 2 + present;
      count += present;
    }
    const HuffCode& code = quad_codes[value];
    writer.append_bits((static_cast<uint32_t>(code.code) << count) | signs, code.length + count);
  }
}

void write_ancillary(HuffWriter& writer, int32_t bits, const uint8_t* data) {
  int32_t whole = bits / 8;
  for (int32_t i = 0; i < whole; ++i) writer.write_bits(data[i], 8);
  // The rest sits right-aligned in its byte: 19 bits are two whole bytes and the low 3 bits of
  // data[2].
  if (bits % 8) writer.write_bits(data[whole], bits % 8);
}

}  // namespace orrisk
