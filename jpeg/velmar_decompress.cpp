// The decompressing half of the JPEG library on the library frame: a VLX
// file back to its JPEG, with no encoder linked, for the programs that only
// restore (the stand-alone decompressor and the self-extractor).
#include "core/library_frame.h"
#include "jpeg/jpeg_parse.h"
#include "jpeg/jpeg_prepare.h"
#include "jpeg/jpeg_scan_encode.h"
#include "jpeg/velmar.h"
#include "jpeg/velmar_frame.h"
#include "jpeg/velmar_messages.h"
#include "jpeg/vlx_container.h"

namespace orrisk {

// The public header and the container header each define the magic; recognition compares with
// kVlxMagic, so the two must not drift apart.
static_assert(kVelmarMagic[0] == kVlxMagic[0] && kVelmarMagic[1] == kVlxMagic[1], "one magic");

// Any level above kLevelNone is passed on, not just kLevelError. The result is taken from the
// frame's state, so an error already recorded there also makes the step return false.
bool velmar_forward(ConversionState& state, const JpegCodecState& jpeg) {
  if (jpeg.error_level > kLevelNone) state.set_error(jpeg.error_level, jpeg.message.c_str());
  return state.error_level == kLevelNone;
}

void velmar_recognise(ConversionState& state, void* /*work*/) {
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

// Fills the work object's edge tables from the JPEG state, so it must come after the step that
// reads that state and before the one that removes or restores the DC prediction.
bool velmar_step_build_edge_tables(ConversionState& state, void* work) {
  build_edge_tables(velmar_jpeg_of(work), &velmar_edges_of(work));
  return velmar_forward(state, velmar_jpeg_of(work));
}

// The edge tables are not reset here; both step lists rebuild them before they are used.
void velmar_clear_work(void* work) { static_cast<VelmarWork*>(work)->jpeg = std::make_unique<JpegCodecState>(); }

namespace {

// The step names are those the stand-alone decompressor shows.
bool step_decode_vlx(ConversionState& state, void* work) {
  JpegCodecState& jpeg = velmar_jpeg_of(work);
  // Everything but the frame, tables, restart interval and scans goes.
  if (decode_vlx(jpeg, *state.input) && state.discard_metadata) strip_metadata(jpeg);
  state.compressed_size = state.input->size();
  return velmar_forward(state, jpeg);
}

// Undoes remove_dc_prediction with edge tables rebuilt from the decoded state. It has to run
// before the scans are encoded, as those need the real DC values.
bool step_restore_dc_prediction(ConversionState& state, void* work) {
  restore_dc_prediction(velmar_jpeg_of(work), velmar_edges_of(work));
  return velmar_forward(state, velmar_jpeg_of(work));
}

bool step_encode_scans(ConversionState& state, void* work) {
  encode_scans(velmar_jpeg_of(work));
  return velmar_forward(state, velmar_jpeg_of(work));
}

bool step_merge_jpeg(ConversionState& state, void* work) {
  JpegCodecState& jpeg = velmar_jpeg_of(work);
  merge_jpeg(jpeg, *state.output);
  // Read after the merge, when the restored JPEG has been put together.
  state.original_size = jpeg.jpeg_size;
  return velmar_forward(state, jpeg);
}

// This half cannot compress: a JPEG is as foreign to it as any other file.
void recognise_compressed(ConversionState& state, void* work) {
  // Lets the shared recognition run first, then turns a recognised JPEG into the same unknown-type
  // error that any foreign file gets.
  velmar_recognise(state, work);
  if (state.input_type == InputType::original) {
    state.input_type = InputType::unknown;
    state.set_error(kLevelError, VelmarMessage::unknown_type);
  }
}

}  // namespace

// The order is binding, as each step works on what the one before left in the work object. The
// extern declaration in velmar_frame.h gives this const array external linkage, so the whole
// library can use it too.
const ConversionStep kVelmarDecompressSteps[] = {{"Uncompressing data from VLX", step_decode_vlx},
                                                 {"Adapting DCT precalc. tables", velmar_step_build_edge_tables},
                                                 {"Removing prediction from DC", step_restore_dc_prediction},
                                                 {"Recompressing JPEG image data", step_encode_scans},
                                                 {"Merging header & image data", step_merge_jpeg}};
// The header declares the array without a bound and states the count separately; adding a step
// without raising the count fails to compile here.
static_assert(sizeof kVelmarDecompressSteps / sizeof kVelmarDecompressSteps[0] == kVelmarDecompressStepCount,
              "the count of the steps");

namespace {

// No compression steps and a count of 0: recognition never reports an original file as such, so
// none are needed.
const LibraryFrame kVelmarDecompressFrame = with_compression(kVelmarFrameBase, recognise_compressed, nullptr, 0);

}  // namespace

bool velmar_decompress_file(const char* input_path, const char* output_path, char* message) {
  return convert_file(kVelmarDecompressFrame, input_path, output_path, message);
}

bool velmar_decompress_streams(ConversionState& state) { return convert_streams(kVelmarDecompressFrame, state); }

const LibraryFrame& velmar_decompress_frame() { return kVelmarDecompressFrame; }

// Defined in this half so that both libraries share a single definition; the whole library's own
// source has none.
const char* velmar_library_name() { return "Velmar v2.5j"; }

}  // namespace orrisk
