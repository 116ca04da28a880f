// Fixed tables of MPEG-1 Layer III (ISO/IEC 11172-3): bitrates, sample
// rates, scalefactor bands, slen pairs and the Huffman codes of Table B.7,
// with the decoding lookup tables built from them.
#ifndef MP3_MP3_TABLES_H_
#define MP3_MP3_TABLES_H_

#include <cstdint>

namespace orrisk {

// kBitrateKbps[version is MPEG-1 ? 0 : 1][layer 1..3 as 0..2][index].
extern const int16_t kBitrateKbps[2][3][16];
// kSampleRate[version bits][index]; version bits 1 (reserved) holds zeros.
extern const int32_t kSampleRate[4][4];

// Scalefactor band starts per MPEG-1 sample rate index: long blocks
// L[0..22], short blocks S[0..13].
extern const int16_t kLongBandStart[3][23];
extern const int16_t kShortBandStart[3][14];

// (slen1, slen2) by scalefac_compress.
extern const uint8_t kSlen[16][2];

// linbits of the 32 pair tables; tables 4 and 14 do not exist.
extern const uint8_t kLinbits[32];
inline bool huffman_table_exists(int table) { return table != 4 && table != 14 && table >= 0 && table < 32; }

// Encoding: code and length of (x, y), x and y 0..15, for each table (the
// code of table 16 or 24 for tables 17-23 and 25-31). Entries beyond a
// table's size have length 0.
struct HuffCode {
  uint16_t code;
  uint8_t length;
};
const HuffCode* pair_codes(int table);  // 256 entries, index x * 16 + y
// Quadruple tables A (0) and B (1), indexed by the 4-bit value.
extern const HuffCode kQuadCodes[2][16];

// Decoding lookup: the entry at the top `bits` bits of the window either
// holds a complete code (length > 0: code length, value x * 16 + y) or
// points at a further table (length 0, next = its first entry, bits = its
// width) for the bits after the first `bits`.
struct HuffLookup {
  uint16_t value_or_next;
  uint8_t length;  // 0: chains on
  uint8_t bits;    // width of the chained table when length is 0
};
struct PairDecoder {
  const HuffLookup* entries;
  int first_bits;
};
// Built once on first use; shared and read-only afterwards.
const PairDecoder& pair_decoder(int table);
// Quad decoding: entry at the top 6 bits of the window: value << 4 | length.
const uint8_t* quad_decoder(int table);

// MPEG-1 Layer III frame length in bytes.
int32_t mp3_frame_length(int bitrate_index, int sample_rate_index, int padding);

}  // namespace orrisk

#endif  // MP3_MP3_TABLES_H_
