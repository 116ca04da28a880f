// Fixed data of the JPEG format shared by the decoding and encoding sides.
#ifndef JPEG_JPEG_TABLES_H_
#define JPEG_JPEG_TABLES_H_

#include <cstdint>

namespace orrisk {

// Natural position (8 * row + column) of each zigzag index (ISO/IEC
// 10918-1, Figure A.6). Sixteen extra entries let a corrupt run index past
// 63 without leaving the table.
extern const uint8_t kZigzagToNatural[64 + 16];
// Zigzag index of each natural position.
extern const uint8_t kNaturalToZigzag[64];

}  // namespace orrisk

#endif  // JPEG_JPEG_TABLES_H_
