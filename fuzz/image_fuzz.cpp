// Fuzz target: the glimmet library on arbitrary bytes as an original file (compression and its round trip).
#include <cstddef>
#include <cstdint>

#include "fuzz/library_fuzz.h"
#include "image/glimmet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orrisk_fuzz::fuzz_original(orrisk::glimmet_convert_file, data, size);
}
