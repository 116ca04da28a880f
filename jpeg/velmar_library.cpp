// The JPEG recompressor on the library frame: recognition, the compress and
// decompress step tables, and the per-conversion state.
#include <cstdio>
#include <memory>

#include "core/c_interface.h"
#include "core/library_frame.h"
#include "jpeg/jpeg_parse.h"
#include "jpeg/jpeg_prepare.h"
#include "jpeg/jpeg_scan_decode.h"
#include "jpeg/jpeg_scan_encode.h"
#include "jpeg/jpeg_types.h"
#include "jpeg/velmar.h"
#include "jpeg/velmar_messages.h"
#include "jpeg/vlx_container.h"

namespace orrisk {

namespace {

struct VelmarWork {
  std::unique_ptr<JpegCodecState> jpeg;
  EdgeTables edges;
};

// Passes the JPEG stages' failure on to the frame; true while there is none.
bool forward(ConversionState& state, const JpegCodecState& jpeg) {
  if (jpeg.error_level > kLevelNone) state.set_error(jpeg.error_level, jpeg.message.c_str());
  return state.error_level == kLevelNone;
}

JpegCodecState& jpeg_of(void* work) { return *static_cast<VelmarWork*>(work)->jpeg; }

// Both directions go on from the third byte: read_jpeg after SOI,
// decode_vlx after the magic.
void recognise_input(ConversionState& state, void* /*work*/) {
  const int b0 = state.input->get_byte();
  const int b1 = state.input->get_byte();
  if (b0 == 0xFF && b1 == 0xD8) {
    state.input_type = InputType::original;
  } else if (b0 == kVlxMagic[0] && b1 == kVlxMagic[1]) {
    state.input_type = InputType::compressed;
  } else {
    state.input_type = InputType::unknown;
    state.set_error(kLevelError, VelmarMessage::unknown_type);
  }
}

bool step_read_jpeg(ConversionState& state, void* work) {
  JpegCodecState& jpeg = jpeg_of(work);
  read_jpeg(jpeg, *state.input);
  state.original_size = jpeg.jpeg_size;
  return forward(state, jpeg);
}

bool step_decode_scans(ConversionState& state, void* work) {
  decode_scans(jpeg_of(work));
  return forward(state, jpeg_of(work));
}

bool step_check_value_range(ConversionState& state, void* work) {
  check_value_range(jpeg_of(work));
  return forward(state, jpeg_of(work));
}

bool step_build_edge_tables(ConversionState& state, void* work) {
  build_edge_tables(jpeg_of(work), &static_cast<VelmarWork*>(work)->edges);
  return forward(state, jpeg_of(work));
}

bool step_remove_dc_prediction(ConversionState& state, void* work) {
  remove_dc_prediction(jpeg_of(work), static_cast<VelmarWork*>(work)->edges);
  return forward(state, jpeg_of(work));
}

bool step_count_nonzeros(ConversionState& state, void* work) {
  count_nonzeros(jpeg_of(work));
  return forward(state, jpeg_of(work));
}

bool step_encode_vlx(ConversionState& state, void* work) {
  encode_vlx(jpeg_of(work), *state.output);
  state.compressed_size = state.output->size();
  return forward(state, jpeg_of(work));
}

bool step_decode_vlx(ConversionState& state, void* work) {
  JpegCodecState& jpeg = jpeg_of(work);
  // Everything but the frame, tables, restart interval and scans goes.
  if (decode_vlx(jpeg, *state.input) && state.discard_metadata) strip_metadata(jpeg);
  state.compressed_size = state.input->size();
  return forward(state, jpeg);
}

bool step_restore_dc_prediction(ConversionState& state, void* work) {
  restore_dc_prediction(jpeg_of(work), static_cast<VelmarWork*>(work)->edges);
  return forward(state, jpeg_of(work));
}

bool step_encode_scans(ConversionState& state, void* work) {
  encode_scans(jpeg_of(work));
  return forward(state, jpeg_of(work));
}

bool step_merge_jpeg(ConversionState& state, void* work) {
  JpegCodecState& jpeg = jpeg_of(work);
  merge_jpeg(jpeg, *state.output);
  state.original_size = jpeg.jpeg_size;
  return forward(state, jpeg);
}

const ConversionStep kCompressSteps[] = {{"Reading JPEG", step_read_jpeg},
                                         {"Decoding scans", step_decode_scans},
                                         {"Checking value range", step_check_value_range},
                                         {"Building edge tables", step_build_edge_tables},
                                         {"Removing DC prediction", step_remove_dc_prediction},
                                         {"Counting non-zeros", step_count_nonzeros},
                                         {"Writing VLX", step_encode_vlx}};
const ConversionStep kDecompressSteps[] = {{"Reading VLX", step_decode_vlx},
                                           {"Building edge tables", step_build_edge_tables},
                                           {"Restoring DC prediction", step_restore_dc_prediction},
                                           {"Encoding scans", step_encode_scans},
                                           {"Writing JPEG", step_merge_jpeg}};

// Before and after every conversion: a fresh state frees every buffer of
// the last one and starts with automatic settings.
void clear_work(void* work) { static_cast<VelmarWork*>(work)->jpeg = std::make_unique<JpegCodecState>(); }

const LibraryFrame kVelmarFrame = {recognise_input,
                                   kCompressSteps,
                                   static_cast<int>(sizeof kCompressSteps / sizeof kCompressSteps[0]),
                                   kDecompressSteps,
                                   static_cast<int>(sizeof kDecompressSteps / sizeof kDecompressSteps[0]),
                                   clear_work,
                                   InputType::original};

}  // namespace

bool velmar_convert_file(const char* input_path, const char* output_path, char* message) {
  VelmarWork work;
  return convert_file(kVelmarFrame, &work, input_path, output_path, message);
}

const char* velmar_library_name() { return "Velmar v2.5j"; }

}  // namespace orrisk

ORRISK_C_INTERFACE(velmar, orrisk::kVelmarFrame, orrisk::VelmarWork, ORRISK_DISCARD_METADATA)
