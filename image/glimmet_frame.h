// What both halves of the image library put on the library frame: the
// per-conversion object, recognition, the choice of pixel coding, the
// header step and the decompression steps.
#ifndef IMAGE_GLIMMET_FRAME_H_
#define IMAGE_GLIMMET_FRAME_H_

#include <cstdint>
#include <vector>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "image/image_parse.h"

namespace orrisk {
namespace image {

struct GlimmetWork {
  ImageType type = ImageType::pbm;
  ImageDescription description;
  std::vector<uint8_t> header;
};

enum class PixelMethod { bilevel, index, predictive, unsupported };

PixelMethod select_pixel_method(const ImageDescription& d);

// Bytes of the input after its position.
int64_t remaining_input(DataStream& input);

// By the first two bytes; the input is rewound.
void glimmet_recognise(ConversionState& state, void* work);
// Both directions: the header of the image, or the one kept in the GMV file.
bool glimmet_parse_header(ConversionState& state, void* work);

extern const ConversionStep kGlimmetDecompressSteps[];
constexpr int kGlimmetDecompressStepCount = 2;

// The frame of both halves but for recognition and the compression steps,
// which each adds with with_compression.
constexpr LibraryFrame kGlimmetFrameBase = {nullptr,
                                            nullptr,
                                            0,
                                            kGlimmetDecompressSteps,
                                            kGlimmetDecompressStepCount,
                                            nullptr,
                                            InputType::original,
                                            make_work_of<GlimmetWork>,
                                            free_work_of<GlimmetWork>};

}  // namespace image
}  // namespace orrisk

#endif  // IMAGE_GLIMMET_FRAME_H_
