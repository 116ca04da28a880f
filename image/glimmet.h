// The image recompressor Glimmet: PNM, BMP and Radiance HDR images to GMV
// files and back.
#ifndef IMAGE_GLIMMET_H_
#define IMAGE_GLIMMET_H_

namespace orrisk {

// Compresses an image or decompresses a GMV file, as the input's first two
// bytes say. `message` (256 bytes, may be null) receives the result text.
bool glimmet_convert_file(const char* input_path, const char* output_path, char* message);

// "Glimmet v1.6c"
const char* glimmet_library_name();

}  // namespace orrisk

#endif  // IMAGE_GLIMMET_H_
