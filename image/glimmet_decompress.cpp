// The decompressing half of the image library on the library frame: a GMV
// file back to its image, with no encoder linked.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/arithmetic_coder.h"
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

PixelMethod select_pixel_method(const ImageDescription& d) {
  const int bpp = d.bits_per_pixel;
  if (bpp == 1) return PixelMethod::bilevel;
  if ((bpp == 4 || bpp == 8) && d.type == ImageType::bmp) return PixelMethod::index;
  if (d.component_count == 1 && (bpp == 8 || bpp == 16)) return PixelMethod::predictive;
  if (d.component_count > 1 && (bpp == 16 || bpp == 24 || bpp == 32 || bpp == 48)) return PixelMethod::predictive;
  return PixelMethod::unsupported;
}

int64_t remaining_input(DataStream& input) {
  int64_t left = static_cast<int64_t>(input.size()) - input.position();
  return left < 0 ? 0 : left;
}

void glimmet_recognise(ConversionState& state, void* work) {
  GlimmetWork& w = *static_cast<GlimmetWork*>(work);
  int byte0 = state.input->get_byte();
  int byte1 = state.input->get_byte();
  state.input->rewind();
  if (state.input->position() != 0) {
    state.input_type = InputType::unknown;
    state.set_error(kLevelError, GlimmetMessage::unreadable);
    return;
  }
  GmvRecognition recognition = recognise_gmv(byte0, byte1);
  if (recognition.direction == GmvDirection::unknown) {
    state.input_type = InputType::unknown;
    state.set_error(kLevelError, GlimmetMessage::unknown_type);
    return;
  }
  w.type = recognition.type;
  state.input_type = recognition.direction == GmvDirection::compress ? InputType::original : InputType::compressed;
}

// Both directions: the header of the image, or the one kept in the GMV file.
bool glimmet_parse_header(ConversionState& state, void* work) {
  GlimmetWork& w = *static_cast<GlimmetWork*>(work);
  return parse_image_header(*state.input, w.type, &w.header, &w.description, state);
}

namespace {

const char kLibraryWord[] = "Glimmet";
constexpr int kLibraryVersion = 16;  // major * 10 + minor

bool decode_image(PixelMethod method, PixelJob& job) {
  switch (method) {
    case PixelMethod::bilevel:
      return decode_bilevel_image(job);
    case PixelMethod::index:
      return decode_index_image(job);
    default:
      return decode_predictive_image(job);
  }
}

// A decoder cannot honestly produce more coded values than its input can
// carry: no value costs less than log2(255/254) bits, so one byte holds at
// most about 1,413 of them, and the restored file stayed below 2 GB.
bool stream_can_hold(const ImageDescription& d, PixelMethod method, DataStream& input) {
  if (image_row_bytes(d) > INT32_MAX / d.height) return false;
  int costly = 1;
  if (method == PixelMethod::predictive) {
    costly = 0;
    for (int c = 0; c < d.component_count; ++c) costly += component_limit(d, c) > 0 ? 1 : 0;
    // Components without any bits cost nothing; the file size bounds those.
    if (costly == 0) return true;
  }
  const int64_t budget = 2048 * (remaining_input(input) + 64);
  const int64_t per_row = d.row_width * costly;
  return per_row <= budget && d.height <= budget / per_row;
}

// Restores the image from the GMV file.
bool step_decompress(ConversionState& state, void* work) {
  GlimmetWork& w = *static_cast<GlimmetWork*>(work);
  ImageDescription& d = w.description;
  state.compressed_size = state.input->size();
  const int version = state.input->get_byte();
  if (version < 0) return state.set_error(kLevelError, GlimmetMessage::unexpected_end);
  if (version == kGmvLittleEndianVersion) {
    d.little_endian = 1;
  } else if (version != kGmvVersion) {
    return state.set_error(kLevelError, GlimmetMessage::incompatible, kLibraryWord, version_major(version),
                           version_minor(version));
  }
  // The compressor reads the whole tail from a file below 2 GB; a larger
  // end would only have the decompressor write gigabytes of zeros.
  if (d.type == ImageType::bmp && d.image_end > INT32_MAX) {
    return state.set_error(kLevelError, GlimmetMessage::bmp_size);
  }
  write_image_header(*state.output, w.header, w.type);
  const PixelMethod method = select_pixel_method(d);
  if (method == PixelMethod::unsupported) {
    return state.set_error(kLevelError, GlimmetMessage::depth_unsupported, d.bits_per_pixel);
  }
  if (!stream_can_hold(d, method, *state.input)) {
    return state.set_error(kLevelError, GlimmetMessage::unexpected_end);
  }
  RowScratch scratch;
  if (!scratch.prepare(d)) return state.set_error(kLevelError, GlimmetMessage::out_of_memory);
  {
    ArithmeticCoder coder(state.input.get(), StreamMode::read);
    PixelJob job{&coder, state.output.get(), &d, &scratch, &state};
    if (!decode_image(method, job)) return false;
  }
  if (d.type == ImageType::bmp) write_bmp_tail(*state.output, d);
  if (state.output->has_error()) return state.set_error(kLevelError, GlimmetMessage::write_error);
  state.original_size = state.output->size();
  return true;
}

void recognise_compressed(ConversionState& state, void* work) {
  glimmet_recognise(state, work);
  if (state.input_type == InputType::original) {
    state.input_type = InputType::unknown;
    state.set_error(kLevelError, GlimmetMessage::unknown_type);
  }
}

}  // namespace

const ConversionStep kGlimmetDecompressSteps[] = {{"Parsing image header", glimmet_parse_header},
                                                  {"Decompressing image", step_decompress}};
static_assert(sizeof kGlimmetDecompressSteps / sizeof kGlimmetDecompressSteps[0] == kGlimmetDecompressStepCount,
              "the count of the steps");

namespace {

const LibraryFrame kGlimmetDecompressFrame = with_compression(kGlimmetFrameBase, recognise_compressed, nullptr, 0);

}  // namespace
}  // namespace image

bool glimmet_decompress_file(const char* input_path, const char* output_path, char* message) {
  return convert_file(image::kGlimmetDecompressFrame, input_path, output_path, message);
}

bool glimmet_decompress_streams(ConversionState& state) {
  return convert_streams(image::kGlimmetDecompressFrame, state);
}

const char* glimmet_library_name() {
  // "%s v%i.%i%s" filled with the word, the version and its letter.
  static_assert(image::kLibraryVersion == 16, "the name below spells the version");
  return "Glimmet v1.6c";
}

}  // namespace orrisk
