// The MP3 recompressor library: MPEG-1 Layer III files to the SNQ format and
// back, restoring the MP3 byte for byte.
#ifndef MP3_SONDREL_H_
#define MP3_SONDREL_H_

namespace orrisk {

// Compresses an MP3 file or decompresses an SNQ file, by its first two bytes.
// `message` (256 bytes or null) receives the result text.
bool sondrel_convert_file(const char* input_path, const char* output_path, char* message);
// "Sondrel v1.0f".
const char* sondrel_library_name();

}  // namespace orrisk

#endif  // MP3_SONDREL_H_
