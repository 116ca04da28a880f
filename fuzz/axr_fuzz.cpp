// Fuzz target: AXR decoding of arbitrary bytes, and the round trip of any
// input the compressor takes.
#include <cstdint>
#include <cstdlib>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "fuzz/fuzz_support.h"
#include "generic/axr_format.h"

using namespace orrisk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t n = static_cast<int32_t>(size);
  DataStream input(data, StreamKind::memory, n, StreamMode::read);
  AxrHeader header;
  if (recognise_axr(input, &header)) {
    // A header may claim up to 2 GiB; decoding past a short body only yields
    // zeros, so large claims teach nothing and cost time.
    if (header.original_size > (1u << 16)) return 0;
    DataStream output(nullptr, StreamKind::memory, 0, StreamMode::write);
    ConversionState state;
    decompress_axr(input, output, state);
    return 0;
  }
  ConversionState state;
  int order = decide_model_order(input, state);
  if (order < 0) std::abort();
  input.rewind();
  DataStream packed(nullptr, StreamKind::memory, 0, StreamMode::write);
  compress_axr(input, packed, order, "name.txt");
  packed.switch_mode();
  AxrHeader again;
  if (!recognise_axr(packed, &again) || again.original_size != size) std::abort();
  DataStream restored(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState back;
  if (!decompress_axr(packed, restored, back)) std::abort();
  orrisk_fuzz::expect_bytes(restored, data, size);
  return 0;
}
