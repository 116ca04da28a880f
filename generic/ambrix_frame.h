// What both halves of the generic library put on the library frame: the
// per-conversion object, recognition and the decompression step.
#ifndef GENERIC_AMBRIX_FRAME_H_
#define GENERIC_AMBRIX_FRAME_H_

#include "core/library_frame.h"

namespace orrisk {

struct AmbrixWork {
  int order = 0;
};

// An AXR header makes the input compressed (refused when of another
// version), anything else original; the input is rewound.
void ambrix_recognise(ConversionState& state, void* work);

extern const ConversionStep kAmbrixDecompressSteps[];
constexpr int kAmbrixDecompressStepCount = 1;

// The frame of both halves but for recognition and the compression steps,
// which each adds with with_compression.
constexpr LibraryFrame kAmbrixFrameBase = {nullptr,
                                           nullptr,
                                           0,
                                           kAmbrixDecompressSteps,
                                           kAmbrixDecompressStepCount,
                                           nullptr,
                                           InputType::original,
                                           make_work_of<AmbrixWork>,
                                           free_work_of<AmbrixWork>};

}  // namespace orrisk

#endif  // GENERIC_AMBRIX_FRAME_H_
