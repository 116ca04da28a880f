// The stand-alone generic compressor: any file to AXR and back, in batches,
// through the generic library's own steps.
#include <string>

#include "generic/ambrix.h"
#include "tools/frontend/batch_frontend.h"

namespace orrisk {
namespace {

bool recognise(DataStream& input, CompressedHeader* header) {
  return ambrix_read_header(input, &header->version, &header->stored_name);
}

// The stored name lends its extension: a.axr holding report.doc becomes a.doc.
std::string decompressed_name(const std::string& input_name, const CompressedHeader& header) {
  if (header.stored_name.empty()) return replace_extension(input_name, "unc");
  std::string stored = base_name(header.stored_name);
  size_t dot = stored.find_last_of('.');
  std::string extension = dot == std::string::npos ? std::string() : stored.substr(dot + 1);
  return replace_extension(input_name, extension);
}

}  // namespace
}  // namespace orrisk

int main(int argc, char** argv) {
  using namespace orrisk;
  const LibraryFrame& library = ambrix_frame();
  const ToolDefinition tool = {"Ambrix",
                               0,
                               6,
                               "f",
                               "axr",
                               kAmbrixFormatVersion,
                               recognise,
                               decompressed_name,
                               library.compress_steps,
                               library.compress_step_count,
                               library.decompress_steps,
                               library.decompress_step_count,
                               library.make_work,
                               library.free_work,
                               false,
                               false};
  return run_batch_frontend(tool, argc, argv);
}
