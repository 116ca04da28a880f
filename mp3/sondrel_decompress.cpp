// The decompressing half of the MP3 library on the library frame: an SNQ
// file back to the MP3, with no encoder linked.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/library_frame.h"
#include "mp3/mp3_frame_read.h"
#include "mp3/mp3_frame_write.h"
#include "mp3/mp3_main_model.h"
#include "mp3/mp3_side_model.h"
#include "mp3/snq_container.h"
#include "mp3/sondrel.h"
#include "mp3/sondrel_frame.h"
#include "mp3/sondrel_messages.h"

namespace orrisk {

namespace {

constexpr const char* kLibraryName = "Sondrel";
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;
constexpr const char* kSubVersion = "f";

bool step_decompress(ConversionState& state, void* work) {
  Mp3File& file = static_cast<SondrelWork*>(work)->file;
  DataStream& in = *state.input;
  const int32_t input_size = in.size();
  SnqHeader header;
  if (!read_snq_header(in, &header, state)) return false;
  std::vector<uint8_t> raw_block;
  int32_t body_size = input_size - kSnqHeaderSize;
  if (!create_frames(header, body_size, file, state)) return false;
  if (header.stream_flags & kSnqRawBlockFlag) {
    if (!read_raw_block(in, file, &raw_block, state)) return false;
    body_size -= static_cast<int32_t>(raw_block.size());
    file.raw_frame_count = raw_block[0];
  }
  const SnqFlags flags = snq_flags(header);
  {
    ArithmeticCoder coder(&in, StreamMode::read);
    if (!decode_side_info(coder, file, flags, state)) return false;
    if (!decode_main_data(coder, file, flags, state)) return false;
    // The decoder looks 31 bits ahead of what it has decoded; beyond those
    // a whole body leaves it short only of the underflow bits that the
    // encoder's termination may leave implied. Reading far more than that
    // past the end means the file was cut, and what was decoded from the
    // zeros is not the original.
    if (coder.overrun_bytes() > kSondrelEndOverrun) {
      return state.set_error(kLevelError, SondrelMessage::unexpected_end);
    }
  }
  restore_raw_frames(raw_block, file);
  if (!write_mp3(*state.output, file, state)) return false;
  int64_t size = static_cast<int64_t>(file.lead.size()) + static_cast<int64_t>(file.tail.size()) +
                 static_cast<int64_t>(file.main_data.size());
  for (const Mp3Frame& f : file.frames) size += f.header_side_length;
  state.original_size = static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size);
  state.compressed_size = input_size;
  return state.error_level == kLevelNone;
}

void recognise_compressed(ConversionState& state, void* work) {
  sondrel_recognise(state, work);
  if (state.input_type == InputType::original) {
    state.input_type = InputType::unknown;
    state.set_error(kLevelError, SondrelMessage::unknown_type);
  }
}

}  // namespace

void sondrel_recognise(ConversionState& state, void* /*work*/) {
  uint8_t magic[2] = {0, 0};
  const int32_t got = state.input->read(magic, 1, 2);
  state.input->rewind();
  state.input_type =
      got == 2 && magic[0] == kSnqMagic0 && magic[1] == kSnqMagic1 ? InputType::compressed : InputType::original;
}

void sondrel_clear_work(void* work) { reset_state(static_cast<SondrelWork*>(work)->file); }

const ConversionStep kSondrelDecompressSteps[] = {{"Decompressing MP3 data", step_decompress}};
static_assert(sizeof kSondrelDecompressSteps / sizeof kSondrelDecompressSteps[0] == kSondrelDecompressStepCount,
              "the count of the steps");

namespace {

const LibraryFrame kSondrelDecompressFrame = with_compression(kSondrelFrameBase, recognise_compressed, nullptr, 0);

}  // namespace

bool sondrel_decompress_file(const char* input_path, const char* output_path, char* message) {
  return convert_file(kSondrelDecompressFrame, input_path, output_path, message);
}

bool sondrel_decompress_streams(ConversionState& state) { return convert_streams(kSondrelDecompressFrame, state); }

const char* sondrel_library_name() {
  // Written once, before any caller can see it; constant afterwards.
  static const struct Name {
    char text[256];
    Name() { std::snprintf(text, sizeof text, "%s v%i.%i%s", kLibraryName, kVersionMajor, kVersionMinor, kSubVersion); }
  } name;
  return name.text;
}

}  // namespace orrisk
