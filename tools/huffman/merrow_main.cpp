// The stand-alone Huffman compressor: any file to mrw and back.
#include <string>

#include "tools/frontend/batch_frontend.h"
#include "tools/huffman/mrw_format.h"

namespace orrisk {
namespace {

// Connects the mrw codec to the shared batch frontend, which does the file handling and calls back
// through the function pointers in kMerrowTool. Recognition copies the version and stored name
// into the frontend's header type, and the stored name later helps to form the output name.
bool recognise(DataStream& input, CompressedHeader* header) {
  NamedHeader named;
  if (!recognise_mrw(input, &named)) return false;
  header->version = named.version;
  header->stored_name = named.stored_name;
  return true;
}

std::string decompressed_name(const std::string& input_name, const CompressedHeader& header) {
  return named_header_output_name(input_name, header.stored_name);
}

const ConversionStep kCompressSteps[] = {{"Compressing file", mrw_compress_step}};
const ConversionStep kDecompressSteps[] = {{"Decompressing file", mrw_decompress_step}};

// The mrw steps ignore their work pointer, so null is enough and there is nothing to release.
void* make_work() { return nullptr; }
void free_work(void*) {}

// The values are matched to ToolDefinition by position, so reordering its fields breaks this
// table. Each 1 is the length of the step array before it.
const ToolDefinition kMerrowTool = {
    kMerrowWord, 0, 2, "f", "mrw", kMrwVersion, recognise, decompressed_name, kCompressSteps, 1, kDecompressSteps,
    1, make_work, free_work, true, false};

}  // namespace
}  // namespace orrisk

int main(int argc, char** argv) { return orrisk::run_batch_frontend(orrisk::kMerrowTool, argc, argv); }
