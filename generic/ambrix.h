// The generic compressor library: any file to the AXR format and back. The
// documented interface is the C one of orrisk/orrisk.h; these calls are the
// project's own.
#ifndef GENERIC_AMBRIX_H_
#define GENERIC_AMBRIX_H_

#include <string>

#include "core/data_stream.h"
#include "core/library_frame.h"

namespace orrisk {

// The version byte of the AXR files this library reads and writes.
constexpr int kAmbrixFormatVersion = 6;

// Compresses an ordinary file or decompresses an AXR file, by its header.
// `message` (256 bytes or null) receives the result text.
bool ambrix_convert_file(const char* input_path, const char* output_path, char* message);
// The same between the streams in `state` (see convert_streams).
bool ambrix_convert_streams(ConversionState& state);
const char* ambrix_library_name();
// The library's steps, for a caller that runs, names and times them one by
// one (the stand-alone tool); compression stores state.stored_name in the
// header.
const LibraryFrame& ambrix_frame();
// True when the input starts with a valid AXR header (of any version),
// giving its version byte and stored name; the input is rewound.
bool ambrix_read_header(DataStream& input, int* version, std::string* stored_name);

// The decompressing half alone (target orrisk_generic_decompress, which
// links no encoder): the same for AXR inputs, and any other input refused.
bool ambrix_decompress_file(const char* input_path, const char* output_path, char* message);
bool ambrix_decompress_streams(ConversionState& state);

}  // namespace orrisk

#endif  // GENERIC_AMBRIX_H_
