// Fuzz target: the sondrel library decoding arbitrary bytes behind its compressed format's first bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/library_fuzz.h"
#include "mp3/sondrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kMagic[] = {0x4B,0x57};
  return orrisk_fuzz::fuzz_compressed(orrisk::sondrel_convert_file, kMagic, sizeof kMagic, data, size);
}
