// The self-extractor's program file, carried by the archive tool and
// written in front of the entries of a self-extracting archive. The data
// is generated from the built self-extractor.
#ifndef ARCHIVE_SFX_STUB_DATA_H_
#define ARCHIVE_SFX_STUB_DATA_H_

#include <cstdint>

namespace orrisk {

extern const uint8_t kSfxStub[];
extern const int64_t kSfxStubSize;

}  // namespace orrisk

#endif  // ARCHIVE_SFX_STUB_DATA_H_
