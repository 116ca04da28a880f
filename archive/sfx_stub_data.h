// The self-extractor's program file, carried by the archive tool and
// written in front of the entries of a self-extracting archive.
#ifndef ARCHIVE_SFX_STUB_DATA_H_
#define ARCHIVE_SFX_STUB_DATA_H_

#include <cstdint>

namespace orrisk {

const uint8_t* sfx_stub_data();
int64_t sfx_stub_size();

}  // namespace orrisk

#endif  // ARCHIVE_SFX_STUB_DATA_H_
