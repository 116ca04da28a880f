// The generic compressor on the library frame.
#include <cstdint>

#include "core/c_interface.h"
#include "core/library_frame.h"
#include "generic/ambrix.h"
#include "generic/ambrix_messages.h"
#include "generic/axr_format.h"

namespace orrisk {

namespace {

struct AmbrixWork {
  int order = 0;
};

void recognise_input(ConversionState& state, void* /*work*/) {
  AxrHeader header;
  if (!recognise_axr(*state.input, &header)) {
    state.input_type = InputType::original;
    return;
  }
  state.input_type = InputType::compressed;
  if (header.version != kAxrVersion) {
    state.set_error(kLevelError, AmbrixMessage::incompatible, "Ambrix", version_major(header.version),
                    version_minor(header.version));
  }
}

bool step_decide_order(ConversionState& state, void* work) {
  int order = decide_model_order(*state.input, state);
  if (order < 0) return false;
  static_cast<AmbrixWork*>(work)->order = order;
  return state.error_level == kLevelNone;
}

bool step_compress(ConversionState& state, void* work) {
  state.original_size = state.input->size();
  if (state.original_size >= INT32_MAX) return state.set_error(kLevelError, AmbrixMessage::too_large);
  compress_axr(*state.input, *state.output, static_cast<AmbrixWork*>(work)->order, std::string());
  state.compressed_size = state.output->size();
  return true;
}

bool step_decompress(ConversionState& state, void* /*work*/) {
  state.compressed_size = state.input->size();
  return decompress_axr(*state.input, *state.output, state);
}

const ConversionStep kCompressSteps[] = {{"Deciding model order", step_decide_order},
                                         {"Compressing file", step_compress}};
const ConversionStep kDecompressSteps[] = {{"Decompressing file", step_decompress}};

const LibraryFrame kAmbrixFrame = {recognise_input, kCompressSteps, 2, kDecompressSteps, 1, nullptr,
                                   InputType::original};

}  // namespace

bool ambrix_convert_file(const char* input_path, const char* output_path, char* message) {
  AmbrixWork work;
  return convert_file(kAmbrixFrame, &work, input_path, output_path, message);
}

const char* ambrix_library_name() { return "Ambrix v0.6e"; }

}  // namespace orrisk

ORRISK_C_INTERFACE(ambrix, orrisk::kAmbrixFrame, orrisk::AmbrixWork, 0u)
