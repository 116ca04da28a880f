// Fuzz bodies shared by the library targets: the original-format target
// feeds the bytes as they are (compression, with its round trip), the
// compressed-format target forces the format's first bytes so that the
// bytes always reach the decoder.
#ifndef FUZZ_LIBRARY_FUZZ_H_
#define FUZZ_LIBRARY_FUZZ_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace orrisk_fuzz {

inline int fuzz_original(ConvertFn convert, const uint8_t* data, size_t size) {
  check_conversion(convert, data, size);
  return 0;
}

inline int fuzz_compressed(ConvertFn convert, const uint8_t* magic, size_t magic_size, const uint8_t* data,
                           size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (bytes.size() < magic_size) bytes.resize(magic_size);
  std::memcpy(bytes.data(), magic, magic_size);
  check_conversion(convert, bytes.data(), bytes.size());
  return 0;
}

}  // namespace orrisk_fuzz

#endif  // FUZZ_LIBRARY_FUZZ_H_
