// The MP3 recompressor library: MPEG-1 Layer III files to the SNQ format and
// back, restoring the MP3 byte for byte. The documented interface is the C
// one of orrisk/orrisk.h; these calls are the project's own.
#ifndef MP3_SONDREL_H_
#define MP3_SONDREL_H_

#include "core/library_frame.h"

namespace orrisk {

// Compresses an MP3 file or decompresses an SNQ file, by its first two bytes.
// `message` (256 bytes or null) receives the result text.
bool sondrel_convert_file(const char* input_path, const char* output_path, char* message);
// The same between the streams in `state` (see convert_streams).
bool sondrel_convert_streams(ConversionState& state);
// "Sondrel v1.0f".
const char* sondrel_library_name();

// The decompressing half alone (target orrisk_mp3_decompress, which links
// no encoder): the same for SNQ inputs, and any other input refused.
bool sondrel_decompress_file(const char* input_path, const char* output_path, char* message);
bool sondrel_decompress_streams(ConversionState& state);

}  // namespace orrisk

#endif  // MP3_SONDREL_H_
