// The whole generic library on the library frame: the compression steps
// beside the decompressing half's, and the C interface.
#include <cstdint>

#include "core/c_interface.h"
#include "core/library_frame.h"
#include "generic/ambrix.h"
#include "generic/ambrix_frame.h"
#include "generic/ambrix_messages.h"
#include "generic/axr_format.h"

namespace orrisk {

namespace {

bool step_decide_order(ConversionState& state, void* work) {
  int order = decide_model_order(*state.input, state);
  if (order < 0) return false;
  static_cast<AmbrixWork*>(work)->order = order;
  // An incompressible input raises just a warning and still gets a valid order, but this test
  // turns the warning into a failed step too.
  return state.error_level == kLevelNone;
}

// The header keeps state.stored_name: empty for the library's own callers,
// the input's name for the stand-alone tool.
bool step_compress(ConversionState& state, void* work) {
  state.original_size = state.input->size();
  if (state.original_size >= INT32_MAX) return state.set_error(kLevelError, AmbrixMessage::too_large);
  compress_axr(*state.input, *state.output, static_cast<AmbrixWork*>(work)->order, state.stored_name);
  state.compressed_size = state.output->size();
  if (state.output->has_error()) return state.set_error(kLevelError, AmbrixMessage::write_error);
  return true;
}

// The decompression step is the decompressing half's
// (kAmbrixDecompressSteps, ambrix_decompress.cpp).
const ConversionStep kCompressSteps[] = {{"Deciding model order", step_decide_order},
                                         {"Compressing file", step_compress}};

const LibraryFrame kAmbrixFrame = with_compression(kAmbrixFrameBase, ambrix_recognise, kCompressSteps, 2);

}  // namespace

bool ambrix_convert_file(const char* input_path, const char* output_path, char* message) {
  return convert_file(kAmbrixFrame, input_path, output_path, message);
}

bool ambrix_convert_streams(ConversionState& state) { return convert_streams(kAmbrixFrame, state); }

const LibraryFrame& ambrix_frame() { return kAmbrixFrame; }

}  // namespace orrisk

ORRISK_C_INTERFACE(ambrix, orrisk::kAmbrixFrame, 0u)
