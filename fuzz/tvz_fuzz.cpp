// Fuzz target: tvz decoding of arbitrary bytes, and the round trip of any
// input through the compressor.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "tools/lzh/tvz_format.h"

using namespace orrisk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t n = static_cast<int32_t>(size);
  DataStream input(data, StreamKind::memory, n, StreamMode::read);
  NamedHeader header;
  if (recognise_tvz(input, &header)) {
    // Large size claims only let a few zero-bit codes write long outputs.
    if (header.original_size > (1u << 20)) return 0;
    DataStream output(nullptr, StreamKind::memory, 0, StreamMode::write);
    ConversionState state;
    if (decompress_tvz(input, output, state) && output.size() != static_cast<int32_t>(header.original_size)) {
      std::abort();
    }
    return 0;
  }
  DataStream packed(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState state;
  if (!compress_tvz(input, packed, "name.txt", state)) std::abort();
  packed.switch_mode();
  DataStream restored(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState back;
  if (!decompress_tvz(packed, restored, back)) std::abort();
  restored.switch_mode();
  std::vector<uint8_t> bytes(size + 1);
  if (restored.read(bytes.data(), 1, n + 1) != n) std::abort();
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != data[i]) std::abort();
  }
  return 0;
}
