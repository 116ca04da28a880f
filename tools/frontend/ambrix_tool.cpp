// The stand-alone generic compressor: any file to AXR and back, in batches.
#include <string>

#include "generic/ambrix_messages.h"
#include "generic/axr_format.h"
#include "tools/frontend/batch_frontend.h"

namespace orrisk {
namespace {

struct AmbrixToolWork {
  int order = 0;
};

bool recognise(DataStream& input, CompressedHeader* header) {
  AxrHeader axr;
  if (!recognise_axr(input, &axr)) return false;
  header->version = axr.version;
  header->stored_name = axr.stored_name;
  return true;
}

// The stored name lends its extension: a.axr holding report.doc becomes a.doc.
std::string decompressed_name(const std::string& input_name, const CompressedHeader& header) {
  if (header.stored_name.empty()) return replace_extension(input_name, "unc");
  std::string stored = base_name(header.stored_name);
  size_t dot = stored.find_last_of('.');
  std::string extension = dot == std::string::npos ? std::string() : stored.substr(dot + 1);
  return replace_extension(input_name, extension);
}

bool step_decide_order(ConversionState& state, void* work) {
  int order = decide_model_order(*state.input, state);
  if (order < 0) return false;
  static_cast<AmbrixToolWork*>(work)->order = order;
  return true;
}

bool step_compress(ConversionState& state, void* work) {
  state.original_size = state.input->size();
  if (state.original_size >= INT32_MAX) return state.set_error(kLevelError, AmbrixMessage::too_large);
  compress_axr(*state.input, *state.output, static_cast<AmbrixToolWork*>(work)->order, state.stored_name);
  state.compressed_size = state.output->size();
  if (state.output->has_error()) return state.set_error(kLevelError, "could not write file / file write-protected");
  return true;
}

bool step_decompress(ConversionState& state, void* /*work*/) {
  state.compressed_size = state.input->size();
  if (!decompress_axr(*state.input, *state.output, state)) return false;
  if (state.output->has_error()) return state.set_error(kLevelError, "could not write file / file write-protected");
  return true;
}

const ConversionStep kCompressSteps[] = {{"Deciding model order", step_decide_order},
                                         {"Compressing file", step_compress}};
const ConversionStep kDecompressSteps[] = {{"Decompressing file", step_decompress}};

void* make_work() { return new AmbrixToolWork(); }
void free_work(void* work) { delete static_cast<AmbrixToolWork*>(work); }

const ToolDefinition kAmbrixTool = {
    "Ambrix", 0, 6, "f", "axr", kAxrVersion, recognise, decompressed_name, kCompressSteps, 2, kDecompressSteps, 1,
    make_work, free_work, false, false};

}  // namespace
}  // namespace orrisk

int main(int argc, char** argv) { return orrisk::run_batch_frontend(orrisk::kAmbrixTool, argc, argv); }
