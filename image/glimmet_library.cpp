// The whole image library on the library frame: the compression steps
// beside the decompressing half's, and the C interface.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/c_interface.h"
#include "core/library_frame.h"
#include "image/glimmet.h"
#include "image/glimmet_frame.h"
#include "image/glimmet_messages.h"
#include "image/gmv_container.h"
#include "image/image_coding.h"
#include "image/image_parse.h"
#include "image/image_rows.h"

namespace orrisk {
namespace image {
namespace {

bool encode_image(PixelMethod method, PixelJob& job) {
  switch (method) {
    case PixelMethod::bilevel:
      return encode_bilevel_image(job);
    case PixelMethod::index:
      return encode_index_image(job);
    default:
      return encode_predictive_image(job);
  }
}

// The image's rows must be in the file; checked before any row buffer is
// made, so a header declaring a huge image costs nothing.
bool image_fits_input(const ImageDescription& d, DataStream& input) {
  const int64_t left = remaining_input(input);
  if (d.type == ImageType::hdr && d.row_width <= 65535) {
    // A run-length coded row needs at least 8 bytes per 127 pixels; wider
    // rows cannot carry the run-length mark, so they are flat.
    return d.row_width <= 16 * left / d.height;
  }
  return d.height <= left / image_row_bytes(d);
}

// Writes the GMV file: header, version, pixel stream; then the checks that
// the image can be restored exactly.
bool step_compress(ConversionState& state, void* work) {
  GlimmetWork& w = *static_cast<GlimmetWork*>(work);
  const ImageDescription& d = w.description;
  state.original_size = state.input->size();
  write_gmv_header(*state.output, w.header);
  const PixelMethod method = select_pixel_method(d);
  if (method == PixelMethod::unsupported) {
    return state.set_error(kLevelError, GlimmetMessage::depth_unsupported, d.bits_per_pixel);
  }
  if (!image_fits_input(d, *state.input)) {
    return state.set_error(kLevelError, GlimmetMessage::unexpected_end);
  }
  RowScratch scratch;
  if (!scratch.prepare(d)) return state.set_error(kLevelError, GlimmetMessage::out_of_memory);
  bool flagged = false;
  {
    ArithmeticCoder coder(state.output.get(), StreamMode::write);
    PixelJob job{&coder, state.input.get(), &d, &scratch, &state};
    if (!encode_image(method, job)) return false;
    coder.finish();
    flagged = job.flagged;
  }
  // The rows' verdict first: the first failure is the one reported.
  if (flagged) {
    state.set_error(kLevelWarning, d.type == ImageType::hdr ? GlimmetMessage::hdr_rle : GlimmetMessage::bad_data);
  }
  check_after_image(*state.input, d, state);
  if (state.output->has_error()) return state.set_error(kLevelError, GlimmetMessage::write_error);
  state.compressed_size = state.output->size();
  return state.error_level == kLevelNone;
}

// The decompression steps are the decompressing half's
// (kGlimmetDecompressSteps, glimmet_decompress.cpp).
const ConversionStep kCompressSteps[] = {{"Parsing image header", glimmet_parse_header},
                                         {"Compressing image", step_compress}};

const LibraryFrame kGlimmetFrame = with_compression(kGlimmetFrameBase, glimmet_recognise, kCompressSteps, 2);

}  // namespace
}  // namespace image

bool glimmet_convert_file(const char* input_path, const char* output_path, char* message) {
  return convert_file(image::kGlimmetFrame, input_path, output_path, message);
}

bool glimmet_convert_streams(ConversionState& state) { return convert_streams(image::kGlimmetFrame, state); }

}  // namespace orrisk

ORRISK_C_INTERFACE(glimmet, orrisk::image::kGlimmetFrame, 0u)
