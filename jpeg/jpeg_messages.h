// Messages of the JPEG structure, scan decoding and re-encoding stages.
#ifndef JPEG_JPEG_MESSAGES_H_
#define JPEG_JPEG_MESSAGES_H_

#include "core/library_frame.h"

namespace orrisk {

extern const char kJpegMsgSegmentSize[];  // marker code
extern const char kJpegMsgRstOverflow[];  // count
extern const char kJpegMsgUnexpectedEnd[];
extern const char kJpegMsgOutOfMemory[];
extern const char kJpegMsgNoComponents[];
extern const char kJpegMsgHeaderIncomplete[];
extern const char kJpegMsgPrecision[];          // bits
extern const char kJpegMsgResolution[];         // width, height
extern const char kJpegMsgTooManyComponents[];  // count
extern const char kJpegMsgRstOutOfPlace[];
extern const char kJpegMsgSoiOutOfPlace[];
extern const char kJpegMsgEoiOutOfPlace[];
extern const char kJpegMsgUnknownMarker[];  // marker code
extern const char kJpegMsgDqtSize[];
extern const char kJpegMsgDhtSize[];
extern const char kJpegMsgScanComponents[];  // in scan, in frame
extern const char kJpegMsgComponentId[];
extern const char kJpegMsgTableNumber[];
extern const char kJpegMsgSpectral[];
extern const char kJpegMsgApproximation[];
extern const char kJpegMsgTableMissing[];  // scan
extern const char kJpegMsgDecodeError[];   // scan, mcu or block
extern const char kJpegMsgInefficient[];
extern const char kJpegMsgPadBits[];
extern const char kJpegMsgTruncated[];
extern const char kJpegMsgSurplus[];
extern const char kJpegMsgWriteError[];

// Refusal text of an SOF marker of a coding this system does not handle
// (0xC3, 0xC5-0xC7, 0xC9-0xCB, 0xCD-0xCF), or null for any other code.
const char* jpeg_refused_frame_message(int marker);

}  // namespace orrisk

#endif  // JPEG_JPEG_MESSAGES_H_
