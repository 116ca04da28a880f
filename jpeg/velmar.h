// The JPEG recompressor library: a JPEG file to the VLX format and back.
// The documented interface is the C one of orrisk/orrisk.h; these calls are
// the project's own.
#ifndef JPEG_VELMAR_H_
#define JPEG_VELMAR_H_

#include "core/library_frame.h"

namespace orrisk {

// The first two bytes of every VLX file.
constexpr unsigned char kVelmarMagic[2] = {'V', 'Q'};

// Compresses a JPEG file or decompresses a VLX file, by its first two
// bytes. `message` (256 bytes or null) receives the result text. A failed
// conversion leaves no output file.
bool velmar_convert_file(const char* input_path, const char* output_path, char* message);
// The same between the streams in `state` (see convert_streams); with
// state.discard_metadata a decompression leaves out the meta-information.
bool velmar_convert_streams(ConversionState& state);
// "Velmar v2.5j".
const char* velmar_library_name();

// The decompressing half alone (target orrisk_jpeg_decompress, which links
// no encoder): the same for VLX inputs, and any other input refused.
bool velmar_decompress_file(const char* input_path, const char* output_path, char* message);
bool velmar_decompress_streams(ConversionState& state);
// Its steps, for a caller that runs, names and times them one by one
// (clear_work before and after them); they start after the magic.
const LibraryFrame& velmar_decompress_frame();

}  // namespace orrisk

#endif  // JPEG_VELMAR_H_
