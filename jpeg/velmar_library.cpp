// The whole JPEG library on the library frame: the compression steps beside
// the decompressing half's, and the C interface.
#include "core/c_interface.h"
#include "core/library_frame.h"
#include "jpeg/jpeg_parse.h"
#include "jpeg/jpeg_prepare.h"
#include "jpeg/jpeg_scan_decode.h"
#include "jpeg/velmar.h"
#include "jpeg/velmar_frame.h"
#include "jpeg/vlx_container.h"

namespace orrisk {

namespace {

// The return value of read_jpeg is dropped on purpose in favour of the error level it leaves in
// the JPEG state, which velmar_forward turns into the step's result. The other steps report
// failure in the same way.
bool step_read_jpeg(ConversionState& state, void* work) {
  JpegCodecState& jpeg = velmar_jpeg_of(work);
  read_jpeg(jpeg, *state.input);
  state.original_size = jpeg.jpeg_size;
  return velmar_forward(state, jpeg);
}

bool step_decode_scans(ConversionState& state, void* work) {
  decode_scans(velmar_jpeg_of(work));
  return velmar_forward(state, velmar_jpeg_of(work));
}

bool step_check_value_range(ConversionState& state, void* work) {
  check_value_range(velmar_jpeg_of(work));
  return velmar_forward(state, velmar_jpeg_of(work));
}

// Takes the edge tables that the step before it built. The decompressing half reverses this with
// restore_dc_prediction, so a change to either needs the matching change in the other.
bool step_remove_dc_prediction(ConversionState& state, void* work) {
  remove_dc_prediction(velmar_jpeg_of(work), velmar_edges_of(work));
  return velmar_forward(state, velmar_jpeg_of(work));
}

bool step_count_nonzeros(ConversionState& state, void* work) {
  count_nonzeros(velmar_jpeg_of(work));
  return velmar_forward(state, velmar_jpeg_of(work));
}

bool step_encode_vlx(ConversionState& state, void* work) {
  encode_vlx(velmar_jpeg_of(work), *state.output);
  // Taken after encode_vlx has written to the output, since the size is not known earlier.
  state.compressed_size = state.output->size();
  return velmar_forward(state, velmar_jpeg_of(work));
}

// The decompression steps are the decompressing half's
// (kVelmarDecompressSteps, velmar_decompress.cpp).
const ConversionStep kCompressSteps[] = {{"Reading JPEG", step_read_jpeg},
                                         {"Decoding scans", step_decode_scans},
                                         {"Checking value range", step_check_value_range},
                                         {"Building edge tables", velmar_step_build_edge_tables},
                                         {"Removing DC prediction", step_remove_dc_prediction},
                                         {"Counting non-zeros", step_count_nonzeros},
                                         {"Writing VLX", step_encode_vlx}};

// Adds recognition of both file types and the compression steps to the base, which already carries
// the decompression steps. The count follows the array, so a new step needs no second edit.
const LibraryFrame kVelmarFrame = with_compression(kVelmarFrameBase, velmar_recognise, kCompressSteps,
                                                   static_cast<int>(sizeof kCompressSteps / sizeof kCompressSteps[0]));

}  // namespace

// The caller does not name a direction: the type that velmar_recognise sets decides which list of
// steps runs.
bool velmar_convert_file(const char* input_path, const char* output_path, char* message) {
  return convert_file(kVelmarFrame, input_path, output_path, message);
}

bool velmar_convert_streams(ConversionState& state) { return convert_streams(kVelmarFrame, state); }

}  // namespace orrisk

// Stands outside the namespace, hence the qualified name, and must stay in this source because
// kVelmarFrame has internal linkage.
ORRISK_C_INTERFACE(velmar, orrisk::kVelmarFrame, ORRISK_DISCARD_METADATA)
