// The image recompressor Glimmet: PNM, BMP and Radiance HDR images to GMV
// files and back. The documented interface is the C one of orrisk/orrisk.h;
// these calls are the project's own.
#ifndef IMAGE_GLIMMET_H_
#define IMAGE_GLIMMET_H_

#include "core/library_frame.h"

namespace orrisk {

// Compresses an image or decompresses a GMV file, as the input's first two
// bytes say. `message` (256 bytes, may be null) receives the result text.
bool glimmet_convert_file(const char* input_path, const char* output_path, char* message);
// The same between the streams in `state` (see convert_streams).
bool glimmet_convert_streams(ConversionState& state);

// "Glimmet v1.6c"
const char* glimmet_library_name();

// The decompressing half alone (target orrisk_image_decompress, which links
// no encoder): the same for GMV inputs, and any other input refused.
bool glimmet_decompress_file(const char* input_path, const char* output_path, char* message);
bool glimmet_decompress_streams(ConversionState& state);

}  // namespace orrisk

#endif  // IMAGE_GLIMMET_H_
