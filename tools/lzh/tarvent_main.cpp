// The stand-alone LZ77 and Huffman compressor: any file to tvz and back.
#include <string>

#include "tools/frontend/batch_frontend.h"
#include "tools/lzh/tvz_format.h"

namespace orrisk {
namespace {

// Describes the tvz converter as a ToolDefinition table that main hands to the shared batch front
// end. The table's callbacks copy version and stored name out of a recognised header, and derive
// the output name from that stored name.
bool recognise(DataStream& input, CompressedHeader* header) {
  NamedHeader named;
  if (!recognise_tvz(input, &named)) return false;
  header->version = named.version;
  header->stored_name = named.stored_name;
  return true;
}

std::string decompressed_name(const std::string& input_name, const CompressedHeader& header) {
  return named_header_output_name(input_name, header.stored_name);
}

const ConversionStep kCompressSteps[] = {{"Compressing file", tvz_compress_step}};
const ConversionStep kDecompressSteps[] = {{"Decompressing file", tvz_decompress_step}};

// The steps are given no work object, so free_work has nothing to release.
void* make_work() { return nullptr; }
void free_work(void*) {}

const ToolDefinition kTarventTool = {
    kTarventWord, 0, 5, "a", "tvz", kTvzVersion, recognise, decompressed_name, kCompressSteps, 1, kDecompressSteps,
    1, make_work, free_work, true, true};

}  // namespace
}  // namespace orrisk

int main(int argc, char** argv) { return orrisk::run_batch_frontend(orrisk::kTarventTool, argc, argv); }
