// Fuzz bodies for the formats coded in memory: bytes with a valid header are
// decoded, anything else must compress and come back byte for byte.
#ifndef FUZZ_MEMORY_ROUND_TRIP_H_
#define FUZZ_MEMORY_ROUND_TRIP_H_

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "fuzz/fuzz_support.h"
#include "tools/lzh/named_header.h"

namespace orrisk_fuzz {

using NamedRecogniseFn = bool (*)(orrisk::DataStream&, orrisk::NamedHeader*);
using NamedCompressFn = bool (*)(orrisk::DataStream&, orrisk::DataStream&, const std::string&,
                                 orrisk::ConversionState&);
using NamedDecompressFn = bool (*)(orrisk::DataStream&, orrisk::DataStream&, orrisk::ConversionState&);

// The tvz and mrw formats: a decoder that succeeds wrote exactly the size
// its header claims.
inline int fuzz_named_format(const uint8_t* data, size_t size, NamedRecogniseFn recognise, NamedCompressFn compress,
                             NamedDecompressFn decompress) {
  using namespace orrisk;
  DataStream input(data, StreamKind::memory, static_cast<int32_t>(size), StreamMode::read);
  NamedHeader header;
  if (recognise(input, &header)) {
    // Large size claims only let zero-bit codes or a lone-symbol table
    // write long outputs with no data behind them.
    if (header.original_size > (1u << 20)) return 0;
    DataStream output(nullptr, StreamKind::memory, 0, StreamMode::write);
    ConversionState state;
    if (decompress(input, output, state) && output.size() != static_cast<int32_t>(header.original_size)) {
      std::abort();
    }
    return 0;
  }
  DataStream packed(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState state;
  if (!compress(input, packed, "name.txt", state)) std::abort();
  packed.switch_mode();
  DataStream restored(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState back;
  if (!decompress(packed, restored, back)) std::abort();
  expect_bytes(restored, data, size);
  return 0;
}

}  // namespace orrisk_fuzz

#endif  // FUZZ_MEMORY_ROUND_TRIP_H_
