// The header transformation of the VLX container, both directions, over the
// standard Huffman tables.
#include "jpeg/vlx_container.h"

#include <cstring>

#include "core/binary_model.h"

namespace orrisk {

namespace {

// ISO/IEC 10918-1 Table K.3.
constexpr uint8_t kDcLuminance[16 + 12] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
                                           0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Table K.4.
constexpr uint8_t kDcChrominance[16 + 12] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                                             0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Table K.5.
constexpr uint8_t kAcLuminance[16 + 162] = {
    0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,    1,    0x7d,
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
// Table K.6.
constexpr uint8_t kAcChrominance[16 + 162] = {
    0,    2,    1,    2,    4,    4,    3,    4,    7,    5,    4,    4,    0,    1,    2,    0x77,
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

// Second marker byte of the segments that define Huffman tables (DHT) and, below, quantisation
// tables (DQT); walk_tables compares it with segment[1].
constexpr uint8_t kMarkerDht = 0xC4;
constexpr uint8_t kMarkerDqt = 0xDB;
// No valid table has this many codes of length 1, so a first count this
// large marks a reference.
constexpr uint8_t kFirstReferenceCount = 3;

// Calls visit(table_start, segment_end) for every table of every DHT or DQT
// segment, as `marker` says; visit returns the table's size, or 0 to stop
// looking at the segment.
template <typename Visit>
void walk_tables(std::vector<uint8_t>& header, uint8_t marker, Visit visit) {
  // The header is taken as a plain run of segments from offset 0: two marker bytes, a big-endian
  // length, then the payload. Tables are passed on as offsets into the vector, and the visitors
  // change bytes in place without resizing it, so the segment pointer stays valid.
  const size_t total = header.size();
  size_t position = 0;
  // The subtraction cannot wrap, because position only advances by sizes already checked against
  // what is left.
  while (total - position >= 4) {
    uint8_t* segment = header.data() + position;
    // The stored length counts its own two bytes but not the marker, hence the + 2: a stored 67
    // gives a segment of 69 bytes. The result is at least 2 even for a stored length of 0, so the
    // walk always moves forward.
    const size_t size = ((static_cast<size_t>(segment[2]) << 8) | segment[3]) + 2;
    // A segment running past the end stops the walk quietly; whatever follows stays as it is, and
    // neither caller counts this as a failure.
    if (size > total - position) break;
    if (segment[1] == marker) {
      const size_t end = position + size;
      // Tables start behind the marker and length. A segment shorter than 4 bytes puts table past
      // end, so the inner loop does not run.
      size_t table = position + 4;
      while (table < end) {
        size_t used = visit(table, end);
        if (used == 0) break;
        table += used;
      }
    }
    position += size;
  }
}

// Size of the 8-bit or 16-bit quantisation table at `table`, 0 if it does
// not fit or is of no known precision.
size_t quant_table_size(const std::vector<uint8_t>& header, size_t table, size_t end) {
  // The high four bits of the first byte give the precision. One id byte plus 64 values makes 65
  // bytes for 8-bit entries, and 1 + 2 * 64 = 129 for 16-bit ones.
  const int precision = header[table] >> 4;
  const size_t size = precision == 0 ? 65 : precision == 1 ? 129 : 0;
  return size != 0 && size <= end - table ? size : 0;
}

// Size of the Huffman table at `table` (class/id, counts, symbols), 0 if it
// does not fit.
size_t huffman_table_size(const std::vector<uint8_t>& header, size_t table, size_t end) {
  // 17 is the class/id byte plus the 16 counts, which must all be present before they are summed.
  if (end - table < 17) return 0;
  size_t symbols = 0;
  for (int i = 1; i <= 16; ++i) symbols += header[table + i];
  return 17 + symbols <= end - table ? 17 + symbols : 0;
}

}  // namespace

// The position in this array is the number a reference stores, so reordering the entries would
// change the meaning of existing files. The sizes are 28, 28, 178 and 178.
const StandardHuffmanTable kStandardHuffmanTables[4] = {{kDcLuminance, static_cast<int32_t>(sizeof kDcLuminance)},
                                                        {kDcChrominance, static_cast<int32_t>(sizeof kDcChrominance)},
                                                        {kAcLuminance, static_cast<int32_t>(sizeof kAcLuminance)},
                                                        {kAcChrominance, static_cast<int32_t>(sizeof kAcChrominance)}};

// Both passes rewrite bytes in place and keep every table's length, so segment lengths stay valid
// and restore_header finds the same tables at the same offsets. On failure the header may already
// be partly transformed.
bool transform_header(std::vector<uint8_t>& header) {
  walk_tables(header, kMarkerDqt, [&](size_t table, size_t end) {
    const size_t size = quant_table_size(header, table, end);
    if (size == 65) {
      uint8_t* values = header.data() + table + 1;
      // Runs from the top down so that values[i - 1] is still the original. Differences wrap
      // modulo 256: 16, 11, 10 becomes 16, 251, 255.
      for (int i = 63; i >= 1; --i) values[i] = static_cast<uint8_t>(values[i] - values[i - 1]);
    }
    // A 16-bit table is left alone, but its size still lets the walk step over it to the next one.
    return size;
  });
  bool ok = true;
  walk_tables(header, kMarkerDht, [&](size_t table, size_t end) {
    const size_t size = huffman_table_size(header, table, end);
    if (size == 0) return size;
    uint8_t* body = header.data() + table + 1;
    if (body[0] >= kFirstReferenceCount) ok = false;
    for (int j = 0; j < 4; ++j) {
      const StandardHuffmanTable& standard = kStandardHuffmanTables[j];
      // The class/id byte is left out of the comparison and is never overwritten, so a standard
      // table is recognised under whatever id it has. Size alone cannot tell the two DC tables or
      // the two AC tables apart.
      if (size - 1 == static_cast<size_t>(standard.size) && std::memcmp(body, standard.bytes, size - 1) == 0) {
        std::memset(body, 0, size - 1);
        // The first two counts add up to the symbol number, so huffman_table_size still yields the
        // old size when the header is read back. For entry 2 that is 178 - 16 - 2 = 160, plus 2 in
        // body[1], 162 in all. The first count comes out as 12, 11, 160 or 159, each above the
        // reference threshold.
        body[0] = static_cast<uint8_t>(standard.size - 16 - j);
        body[1] = static_cast<uint8_t>(j);
        break;
      }
    }
    return size;
  });
  return ok;
}

bool restore_header(std::vector<uint8_t>& header) {
  walk_tables(header, kMarkerDqt, [&](size_t table, size_t end) {
    const size_t size = quant_table_size(header, table, end);
    if (size == 65) {
      uint8_t* values = header.data() + table + 1;
      // Runs upwards, against the direction of transform_header, because each sum needs its
      // predecessor already restored: 16, 251 gives 267, which wraps to 11.
      for (int i = 1; i < 64; ++i) values[i] = static_cast<uint8_t>(values[i] + values[i - 1]);
    }
    return size;
  });
  bool ok = true;
  walk_tables(header, kMarkerDht, [&](size_t table, size_t end) {
    const size_t size = huffman_table_size(header, table, end);
    if (size == 0) return size;
    uint8_t* body = header.data() + table + 1;
    if (body[0] >= kFirstReferenceCount) {
      const int j = body[1];
      // The index is checked before it is used on the array, and the size must match exactly so
      // that the copy below fills this table and nothing beyond it.
      if (j > 3 || static_cast<size_t>(kStandardHuffmanTables[j].size) != size - 1) {
        ok = false;
        // Leaves the rest of this segment; later segments are still walked, but the result stays
        // false. The cast keeps the lambda's return type the same in every return.
        return static_cast<size_t>(0);
      }
      std::memcpy(body, kStandardHuffmanTables[j].bytes, size - 1);
    }
    return size;
  });
  return ok;
}

// The model lives for a single bit, so nothing learned from one flag carries over to the next.
// decode_flag has to build its model with the same arguments.
void encode_flag(ArithmeticCoder& coder, int bit) {
  BinaryModel model(1, -1, 255);
  encode_bit(model, coder, bit);
}

int decode_flag(ArithmeticCoder& coder) {
  BinaryModel model(1, -1, 255);
  return decode_bit(model, coder);
}

}  // namespace orrisk
