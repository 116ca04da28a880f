// The VLX container: magic, optional explicit model settings, version, and
// one arithmetic-coded body holding the transformed JPEG header, the flags
// with their data and the coefficient payload of every component.
#ifndef JPEG_VLX_CONTAINER_H_
#define JPEG_VLX_CONTAINER_H_

#include <cstdint>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/data_stream.h"
#include "jpeg/jpeg_types.h"

namespace orrisk {

constexpr uint8_t kVlxMagic[2] = {0x56, 0x51};  // "VQ"
constexpr int kVlxVersion = 25;
// Versions below this are of a format family this decoder does not know.
constexpr int kVlxOldestVersion = 20;
constexpr char kVelmarShortName[] = "velmar";

// The four Huffman tables of ISO/IEC 10918-1 Annex K (K.3 DC luminance,
// K.4 DC chrominance, K.5 AC luminance, K.6 AC chrominance): 16 counts
// followed by the symbols.
struct StandardHuffmanTable {
  const uint8_t* bytes;
  int32_t size;  // 16 + number of symbols
};
extern const StandardHuffmanTable kStandardHuffmanTables[4];

// Makes common header content cheap to code: 8-bit quantisation tables
// become differences, standard Huffman tables a reference. Fails only for a
// Huffman table whose first count would read back as a reference.
bool transform_header(std::vector<uint8_t>& header);
// Undoes transform_header; fails on a reference that names no standard
// table or does not fit its segment.
bool restore_header(std::vector<uint8_t>& header);

// Bytes coded as symbols in the context of the byte before, closed by the
// end symbol 256; the length is not stored.
void encode_byte_block(ArithmeticCoder& coder, const uint8_t* bytes, size_t length);
// Returns false on a damaged block (impossible symbol, or input exhausted).
bool decode_byte_block(ArithmeticCoder& coder, std::vector<uint8_t>* bytes);

// One bit at a fixed probability of one half.
void encode_flag(ArithmeticCoder& coder, int bit);
int decode_flag(ArithmeticCoder& coder);

// Writes the whole VLX file. Needs the state after scan decoding and the
// preparation steps; transforms state.parts.header in place. Records the
// failure in the state and returns false.
bool encode_vlx(JpegCodecState& state, DataStream& output);

// Reads a VLX file whose two magic bytes are consumed, restores the header
// (running setup_image), the flags and the coefficients; the DC plane then
// holds residuals. Records the failure in the state and returns false.
bool decode_vlx(JpegCodecState& state, DataStream& input);

}  // namespace orrisk

#endif  // JPEG_VLX_CONTAINER_H_
