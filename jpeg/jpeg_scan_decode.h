// Huffman decoding of all scans of a JPEG into the coefficient store, with
// the checks that keep out codings the re-encoder would not reproduce.
#ifndef JPEG_JPEG_SCAN_DECODE_H_
#define JPEG_JPEG_SCAN_DECODE_H_

#include "jpeg/jpeg_types.h"

namespace orrisk {

// Decodes state.parts.huffman_data, applying DHT, SOS and DRI in header
// order; writes the coefficient store and state.pad_bit. Returns false
// after an error or a warning (both are recorded in the state).
bool decode_scans(JpegCodecState& state);

}  // namespace orrisk

#endif  // JPEG_JPEG_SCAN_DECODE_H_
