// The FNV-1a hash the tests use to pin compressed outputs byte for byte.
#ifndef CORE_TESTS_OUTPUT_HASH_H_
#define CORE_TESTS_OUTPUT_HASH_H_

#include <cstdint>
#include <vector>

namespace orrisk {

inline uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

}  // namespace orrisk

#endif  // CORE_TESTS_OUTPUT_HASH_H_
