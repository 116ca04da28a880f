// The header that opens tvz and mrw files: two magic letters, a version
// byte, the original size, the stored file name and a Pearson check byte.
#ifndef TOOLS_LZH_NAMED_HEADER_H_
#define TOOLS_LZH_NAMED_HEADER_H_

#include <cstdint>
#include <string>

#include "core/data_stream.h"

namespace orrisk {

constexpr int kStoredNameLimit = 255;  // characters, without the 0 byte

struct NamedHeader {
  int version = 0;
  uint32_t original_size = 0;
  std::string stored_name;
};

// Writes magic, version, size (most significant byte first), the name cut
// to 255 characters with its 0 byte, and the check; false on a write error.
bool write_named_header(DataStream& output, const char* magic, int version, uint32_t original_size,
                        const std::string& stored_name);

// Reads a header from the input's current position. False when the magic
// differs, a read comes up short, the name has no 0 within 256 bytes, the
// size is 2^31 or more, or the check byte differs.
bool read_named_header(DataStream& input, const char* magic, NamedHeader* header);

// As read_named_header from the start; the input is rewound in every case.
bool recognise_named_header(DataStream& input, const char* magic, NamedHeader* header);

// The file name a decompression writes: the stored name (never anything
// but a plain name in the current directory) or, for an empty or unusable
// stored name, the input name with the extension "unc".
std::string named_header_output_name(const std::string& input_name, const std::string& stored_name);

}  // namespace orrisk

#endif  // TOOLS_LZH_NAMED_HEADER_H_
