// The JPEG recompressor library: a JPEG file to the VLX format and back.
#ifndef JPEG_VELMAR_H_
#define JPEG_VELMAR_H_

namespace orrisk {

// Compresses a JPEG file or decompresses a VLX file, by its first two
// bytes. `message` (256 bytes or null) receives the result text. A failed
// conversion leaves no output file.
bool velmar_convert_file(const char* input_path, const char* output_path, char* message);
// "Velmar v2.5j".
const char* velmar_library_name();

}  // namespace orrisk

#endif  // JPEG_VELMAR_H_
