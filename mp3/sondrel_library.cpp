// The whole MP3 library on the library frame: the compression steps beside
// the decompressing half's, and the C interface.
#include <cstdint>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/c_interface.h"
#include "core/library_frame.h"
#include "mp3/mp3_frame_read.h"
#include "mp3/mp3_main_model.h"
#include "mp3/mp3_side_model.h"
#include "mp3/snq_container.h"
#include "mp3/sondrel.h"
#include "mp3/sondrel_frame.h"
#include "mp3/sondrel_messages.h"

namespace orrisk {

namespace {

bool step_parse(ConversionState& state, void* work) {
  Mp3File& file = static_cast<SondrelWork*>(work)->file;
  // Any message, a CRC warning included, stops here.
  return parse_mp3(*state.input, file, state) && state.error_level == kLevelNone;
}

// Writes the SNQ file. Warnings of the stream check are remembered: the file
// is still written, but the conversion fails and the output is removed.
bool step_compress(ConversionState& state, void* work) {
  Mp3File& file = static_cast<SondrelWork*>(work)->file;
  analyse_stream(file);
  if (!check_stream(file, state)) return false;
  const std::vector<uint8_t> raw_block = make_raw_block(file);
  const SnqHeader header = snq_header_for(file);
  uint8_t bytes[kSnqHeaderSize];
  put_snq_header(header, bytes);
  DataStream& out = *state.output;
  out.write(bytes, 1, kSnqHeaderSize);
  if (!raw_block.empty()) out.write(raw_block.data(), 1, static_cast<int32_t>(raw_block.size()));
  const SnqFlags flags = snq_flags(header);
  {
    ArithmeticCoder coder(&out, StreamMode::write);
    if (!encode_side_info(coder, file, flags, state)) return false;
    if (!encode_main_data(coder, file, flags, state)) return false;
    coder.finish();
  }
  if (out.has_error()) return state.set_error(kLevelError, SondrelMessage::write_error);
  state.original_size = file.input_size;
  state.compressed_size = out.size();
  return state.error_level == kLevelNone;
}

// The decompression step is the decompressing half's
// (kSondrelDecompressSteps, sondrel_decompress.cpp).
const ConversionStep kCompressSteps[] = {{"Parsing MP3 file", step_parse}, {"Compressing MP3 data", step_compress}};

const LibraryFrame kSondrelFrame = with_compression(kSondrelFrameBase, sondrel_recognise, kCompressSteps, 2);

}  // namespace

bool sondrel_convert_file(const char* input_path, const char* output_path, char* message) {
  return convert_file(kSondrelFrame, input_path, output_path, message);
}

bool sondrel_convert_streams(ConversionState& state) { return convert_streams(kSondrelFrame, state); }

}  // namespace orrisk

ORRISK_C_INTERFACE(sondrel, orrisk::kSondrelFrame, 0u)
