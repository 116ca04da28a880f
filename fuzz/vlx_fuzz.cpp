// Fuzz target: the velmar library decoding arbitrary bytes behind its compressed format's first bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/library_fuzz.h"
#include "jpeg/velmar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kMagic[] = {0x56,0x51};
  return orrisk_fuzz::fuzz_compressed(orrisk::velmar_convert_file, kMagic, sizeof kMagic, data, size);
}
