// The generic compressor library: any file to the AXR format and back.
#ifndef GENERIC_AMBRIX_H_
#define GENERIC_AMBRIX_H_

namespace orrisk {

// Compresses an ordinary file or decompresses an AXR file, by its header.
// `message` (256 bytes or null) receives the result text.
bool ambrix_convert_file(const char* input_path, const char* output_path, char* message);
const char* ambrix_library_name();

}  // namespace orrisk

#endif  // GENERIC_AMBRIX_H_
