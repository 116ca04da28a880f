// What both halves of the JPEG library put on the library frame: the
// per-conversion object, recognition, and the decompression steps, which
// the decompressing half runs alone and the whole library beside its
// compression steps.
#ifndef JPEG_VELMAR_FRAME_H_
#define JPEG_VELMAR_FRAME_H_

#include <memory>

#include "core/library_frame.h"
#include "jpeg/jpeg_prepare.h"
#include "jpeg/jpeg_types.h"

namespace orrisk {

struct VelmarWork {
  std::unique_ptr<JpegCodecState> jpeg;
  EdgeTables edges;
};

inline JpegCodecState& velmar_jpeg_of(void* work) { return *static_cast<VelmarWork*>(work)->jpeg; }
inline EdgeTables& velmar_edges_of(void* work) { return static_cast<VelmarWork*>(work)->edges; }

// Passes the JPEG stages' failure on to the frame; true while there is none.
bool velmar_forward(ConversionState& state, const JpegCodecState& jpeg);

// By the first two bytes; both directions go on from the third byte
// (read_jpeg after SOI, decode_vlx after the magic).
void velmar_recognise(ConversionState& state, void* work);

// Before and after every conversion: a fresh state frees every buffer of
// the last one and starts with automatic settings.
void velmar_clear_work(void* work);

// build_edge_tables as a step; both directions take it.
bool velmar_step_build_edge_tables(ConversionState& state, void* work);

// The five steps from a VLX file, positioned after its magic, to the JPEG.
extern const ConversionStep kVelmarDecompressSteps[];
constexpr int kVelmarDecompressStepCount = 5;

// The frame of both halves but for recognition and the compression steps,
// which each adds with with_compression.
constexpr LibraryFrame kVelmarFrameBase = {nullptr,
                                           nullptr,
                                           0,
                                           kVelmarDecompressSteps,
                                           kVelmarDecompressStepCount,
                                           velmar_clear_work,
                                           InputType::original,
                                           make_work_of<VelmarWork>,
                                           free_work_of<VelmarWork>};

}  // namespace orrisk

#endif  // JPEG_VELMAR_FRAME_H_
