// Fuzz target: the glimmet library decoding arbitrary bytes behind its compressed format's first bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/library_fuzz.h"
#include "image/glimmet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kMagic[] = {0x51};
  return orrisk_fuzz::fuzz_compressed(orrisk::glimmet_convert_file, kMagic, sizeof kMagic, data, size);
}
