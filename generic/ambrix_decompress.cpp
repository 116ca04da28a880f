// The decompressing half of the generic library on the library frame: an
// AXR file back to the original, with no encoder linked.
#include "core/library_frame.h"
#include "generic/ambrix.h"
#include "generic/ambrix_frame.h"
#include "generic/ambrix_messages.h"
#include "generic/axr_format.h"

namespace orrisk {

// Recognition sorts an input by its header, then a single step decodes it. Two recognisers share
// the header test: ambrix_recognise, which the whole library uses too, marks input without an AXR
// header as original, and the wrapper around it turns that result into an error, since this half
// has no compression steps. Errors and sizes travel in the conversion state.
static_assert(kAmbrixFormatVersion == kAxrVersion, "the public version is the format's");

void ambrix_recognise(ConversionState& state, void* /*work*/) {
  AxrHeader header;
  if (!recognise_axr(*state.input, &header)) {
    state.input_type = InputType::original;
    return;
  }
  state.input_type = InputType::compressed;
  // The type stays compressed even for a foreign version, so such a file ends in an error and is
  // not taken for an ordinary one to compress.
  if (header.version != kAxrVersion) {
    state.set_error(kLevelError, AmbrixMessage::incompatible, "Ambrix", version_major(header.version),
                    version_minor(header.version));
  }
}

namespace {

bool step_decompress(ConversionState& state, void* /*work*/) {
  state.compressed_size = state.input->size();
  if (!decompress_axr(*state.input, *state.output, state)) return false;
  // decompress_axr does not check its byte writes, so a failed output shows up only here.
  if (state.output->has_error()) return state.set_error(kLevelError, AmbrixMessage::write_error);
  return true;
}

void recognise_compressed(ConversionState& state, void* work) {
  ambrix_recognise(state, work);
  if (state.input_type == InputType::original) {
    state.input_type = InputType::unknown;
    state.set_error(kLevelError, AmbrixMessage::unknown_type);
  }
}

}  // namespace

const ConversionStep kAmbrixDecompressSteps[] = {{"Decompressing file", step_decompress}};
// The frame base in the header uses the count without seeing this table, so both must change
// together.
static_assert(sizeof kAmbrixDecompressSteps / sizeof kAmbrixDecompressSteps[0] == kAmbrixDecompressStepCount,
              "the count of the steps");

namespace {

const LibraryFrame kAmbrixDecompressFrame = with_compression(kAmbrixFrameBase, recognise_compressed, nullptr, 0);

}  // namespace

// On false, neither out-parameter has been written.
bool ambrix_read_header(DataStream& input, int* version, std::string* stored_name) {
  AxrHeader header;
  if (!recognise_axr(input, &header)) return false;
  *version = header.version;
  *stored_name = header.stored_name;
  return true;
}

bool ambrix_decompress_file(const char* input_path, const char* output_path, char* message) {
  return convert_file(kAmbrixDecompressFrame, input_path, output_path, message);
}

bool ambrix_decompress_streams(ConversionState& state) { return convert_streams(kAmbrixDecompressFrame, state); }

const char* ambrix_library_name() { return "Ambrix v0.6e"; }

}  // namespace orrisk
