// Fuzz target: tvz decoding of arbitrary bytes, and the round trip of any
// input through the compressor.
#include <cstddef>
#include <cstdint>

#include "fuzz/memory_round_trip.h"
#include "tools/lzh/tvz_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orrisk_fuzz::fuzz_named_format(data, size, orrisk::recognise_tvz, orrisk::compress_tvz,
                                        orrisk::decompress_tvz);
}
