// Main-data Huffman layer, reading side.
#include "mp3/mp3_huffman_read.h"

#include "mp3/mp3_tables.h"
#include "mp3/sondrel_messages.h"

namespace orrisk {

namespace {

constexpr int kGroupStart[5] = {0, 6, 11, 16, 21};

int bit_length(uint32_t value) { return value != 0 ? 32 - __builtin_clz(value) : 0; }

}  // namespace

HuffReader::HuffReader(const uint8_t* data, int32_t size)
    : data_(data), size_(data == nullptr || size < 0 ? 0 : size) {}

void read_scalefactors(HuffReader& reader, const Mp3Granule& granule, int granule_in_frame, uint8_t scfsi,
                       GranuleValues& values) {
  int slen1 = kSlen[granule.scalefac_compress & 15][0];
  int slen2 = kSlen[granule.scalefac_compress & 15][1];
  uint8_t* sf = values.scalefactors;
  if (granule.block_type == 2) {
    // Three passes of 6 + 6 values; the same bits as the standard's
    // band-by-window order, grouped so that each pass is one context run.
    for (int pass = 0; pass < 3; ++pass) {
      for (int slot = 0; slot < 12; ++slot) {
        int slen = slot < 6 ? slen1 : slen2;
        sf[pass * 12 + slot] = static_cast<uint8_t>(slen ? reader.read_bits(slen) : 0);
      }
    }
    return;
  }
  for (int group = 0; group < 4; ++group) {
    if (granule_in_frame == 1 && ((scfsi >> (3 - group)) & 1)) continue;
    int slen = group < 2 ? slen1 : slen2;
    for (int band = kGroupStart[group]; band < kGroupStart[group + 1]; ++band) {
      sf[band] = static_cast<uint8_t>(slen ? reader.read_bits(slen) : 0);
    }
  }
}

bool read_spectrum(HuffReader& stream, Mp3Granule& granule, int32_t frame_index, GranuleValues& values,
                   ConversionState& state) {
  const int32_t length = granule.part2_3_length;
  if (stream.consumed() > length) {
    return state.set_error(kLevelError, SondrelMessage::huffman_decoding_error, static_cast<int>(frame_index));
  }
  if (granule.big_values_end > kMaxGranuleLines) {
    return state.set_error(kLevelError, SondrelMessage::big_values_out_of_bounds, static_cast<int>(granule.big_values),
                           kMaxGranuleLines / 2);
  }
  // A copy in locals: the stores of the values are byte stores, which may
  // alias anything behind a reference, and would make every bit position
  // go through memory.
  HuffReader reader = stream;
  uint8_t* mag = values.magnitude + 1;
  uint8_t* sign = values.sign + 1;
  uint16_t* esc = values.escape_value + 1;
  uint8_t* esc_len = values.escape_length + 1;
  const int region_end[3] = {granule.region1_start, granule.region2_start, granule.big_values_end};
  int line = 0;
  bool cut = false;
  for (int region = 0; region < 3; ++region) {
    int table = granule.table_select[region];
    if (table == 4 || table == 14) {
      stream = reader;
      return state.set_error(kLevelError, SondrelMessage::bad_huffman_table, table, static_cast<int>(frame_index));
    }
    int end = cut ? line : region_end[region];
    if (table == 0) {
      for (; line < end; ++line) mag[line] = 0;
      continue;
    }
    const int linbits = kLinbits[table];
    const PairDecoder& decoder = pair_decoder(table);
    for (; line < end; line += 2) {
      const int32_t before = reader.consumed();
      int xy[2];
      reader.decode_pair(decoder, &xy[0], &xy[1]);
      // Read into locals and stored only once the pair is known to fit, so
      // that a pair given back leaves the arrays as the decoder, which never
      // sees it, holds them.
      uint32_t escape[2] = {0, 0};
      uint32_t negative[2] = {0, 0};
      if (__builtin_expect(linbits == 0 || (xy[0] != 15 && xy[1] != 15), 1)) {
        // No escape between them: both signs from one look at the stream.
        // A sign bit follows a non-zero value only; taken without a branch,
        // as whether a value is 0 is close to a coin toss.
        const uint32_t window = reader.peek();
        const int first = xy[0] != 0 ? 1 : 0;
        negative[0] = window >> 31;
        negative[1] = (window << first) >> 31;
        reader.skip_read(first + (xy[1] != 0 ? 1 : 0));
      } else {
        for (int k = 0; k < 2; ++k) {
          if (xy[k] == 15 && linbits) escape[k] = reader.read_bits(linbits);
          const int present = xy[k] != 0 ? 1 : 0;
          negative[k] = reader.peek() >> 31;
          reader.skip_read(present);
        }
      }
      if (reader.consumed() > length) {
        mag[line] = 0;
        mag[line + 1] = 0;
        reader.rewind_bits(reader.consumed() - before);
        cut = true;
        break;
      }
      for (int k = 0; k < 2; ++k) {
        if (xy[k] == 15 && linbits) {
          esc[line + k] = static_cast<uint16_t>(escape[k]);
          esc_len[line + k] = static_cast<uint8_t>(bit_length(escape[k]));
        }
        sign[line + k] = xy[k] != 0 ? static_cast<uint8_t>(negative[k]) : sign[line + k];
        mag[line + k] = static_cast<uint8_t>(xy[k]);
      }
    }
  }
  if (!cut) {
    const uint8_t* quads = quad_decoder(granule.count1table_select & 1);
    while (line < kMaxGranuleLines && reader.consumed() != length) {
      const int32_t before = reader.consumed();
      uint8_t old_sign[4];
      const int value = reader.decode_quad(quads);
      // The signs of the non-zero values, taken from one look at the stream.
      const uint32_t window = reader.peek();
      int used = 0;
      for (int k = 0; k < 4; ++k) {
        old_sign[k] = sign[line + k];
        const int m = (value >> (3 - k)) & 1;
        mag[line + k] = static_cast<uint8_t>(m);
        const uint8_t bit = static_cast<uint8_t>((window << used) >> 31);
        sign[line + k] = m != 0 ? bit : old_sign[k];
        used += m;
      }
      reader.skip_read(used);
      if (reader.consumed() > length) {
        for (int k = 0; k < 4; ++k) {
          mag[line + k] = 0;
          sign[line + k] = old_sign[k];
        }
        reader.rewind_bits(reader.consumed() - before);
        break;
      }
      line += 4;
    }
  }
  granule.decoded_end = static_cast<int16_t>(line);
  values.leftover_bits = length - reader.consumed();
  stream = reader;
  return true;
}

int32_t ancillary_bit_count(const Mp3Frame& frame) {
  return (frame.main_data_bytes + frame.ancillary_bytes) * 8 - frame.main_data_bits;
}

void read_ancillary(HuffReader& reader, int32_t bits, uint8_t* out) {
  int32_t whole = bits / 8;
  for (int32_t i = 0; i < whole; ++i) out[i] = static_cast<uint8_t>(reader.read_bits(8));
  if (bits % 8) out[whole] = static_cast<uint8_t>(reader.read_bits(bits % 8));
}

}  // namespace orrisk
