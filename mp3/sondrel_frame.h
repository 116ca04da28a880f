// What both halves of the MP3 library put on the library frame: the
// per-conversion object, recognition and the decompression step.
#ifndef MP3_SONDREL_FRAME_H_
#define MP3_SONDREL_FRAME_H_

#include "core/library_frame.h"
#include "mp3/mp3_types.h"

namespace orrisk {

struct SondrelWork {
  Mp3File file;
};

// The SNQ magic makes the input compressed, anything else original; the
// input is rewound.
void sondrel_recognise(ConversionState& state, void* work);
void sondrel_clear_work(void* work);

extern const ConversionStep kSondrelDecompressSteps[];
constexpr int kSondrelDecompressStepCount = 1;

// The frame of both halves but for recognition and the compression steps,
// which each adds with with_compression.
constexpr LibraryFrame kSondrelFrameBase = {nullptr,
                                            nullptr,
                                            0,
                                            kSondrelDecompressSteps,
                                            kSondrelDecompressStepCount,
                                            sondrel_clear_work,
                                            InputType::original,
                                            make_work_of<SondrelWork>,
                                            free_work_of<SondrelWork>};

}  // namespace orrisk

#endif  // MP3_SONDREL_FRAME_H_
