// Huffman re-encoding of the coefficient store and assembly of the JPEG
// bytes; the mirror of jpeg_scan_decode.
#ifndef JPEG_JPEG_SCAN_ENCODE_H_
#define JPEG_JPEG_SCAN_ENCODE_H_

#include <cstdint>

#include "core/data_stream.h"
#include "jpeg/jpeg_types.h"

namespace orrisk {

// Codes every scan of the header again into state.parts.huffman_data and
// fills the scan and RST positions. Uses state.pad_bit (unknown counts as
// 1). Returns false after an error.
bool encode_scans(JpegCodecState& state);

// Writes SOI, the header with the scan data (stuffing and RST markers put
// back), EOI and the trailing data; records state.jpeg_size.
bool merge_jpeg(JpegCodecState& state, DataStream& output);

}  // namespace orrisk

#endif  // JPEG_JPEG_SCAN_ENCODE_H_
