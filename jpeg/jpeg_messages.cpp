// Messages of the JPEG structure, scan decoding and re-encoding stages.
#include "jpeg/jpeg_messages.h"

#include <cstdarg>
#include <cstdio>

#include "jpeg/jpeg_types.h"

namespace orrisk {

// Holds the wording of the JPEG stages' failures and the routine that records one in the codec
// state. A caller passes a format and a severity level to jpeg_set_error, which keeps the text
// only if it outranks what the state already holds. Refused frame types get their text from a
// lookup by marker code instead.
const char kJpegMsgSegmentSize[] = "size mismatch in marker segment FF %2X";
const char kJpegMsgRstOverflow[] = "Severe false use of RST markers (%i)";
const char kJpegMsgUnexpectedEnd[] = "unexpected end of data encountered";
const char kJpegMsgOutOfMemory[] = "out of memory error";
const char kJpegMsgNoComponents[] = "header contains incomplete information";
const char kJpegMsgHeaderIncomplete[] = "header information is incomplete";
const char kJpegMsgPrecision[] = "%i bit data precision is not supported";
const char kJpegMsgResolution[] = "resolution is %ix%i, possible malformed JPEG";
const char kJpegMsgTooManyComponents[] = "image has %i components, max 4 are supported";
const char kJpegMsgRstOutOfPlace[] = "rst marker found out of place";
const char kJpegMsgSoiOutOfPlace[] = "soi marker found out of place";
const char kJpegMsgEoiOutOfPlace[] = "eoi marker found out of place";
const char kJpegMsgUnknownMarker[] = "unknown marker found: FF %2X";
const char kJpegMsgDqtSize[] = "size mismatch in dqt marker";
const char kJpegMsgDhtSize[] = "size mismatch in dht marker";
// The header shows callers only the array, not its text, so a changed conversion here needs every
// caller's arguments checked by hand.
const char kJpegMsgScanComponents[] = "%i components in scan, only %i are allowed";
const char kJpegMsgComponentId[] = "component id mismatch in start-of-scan";
const char kJpegMsgTableNumber[] = "huffman table number mismatch";
const char kJpegMsgSpectral[] = "spectral selection parameter out of range";
const char kJpegMsgApproximation[] = "successive approximation parameter out of range";
const char kJpegMsgTableMissing[] = "huffman table missing in scan%i";
const char kJpegMsgDecodeError[] = "decode error in scan%i / mcu%i";
const char kJpegMsgInefficient[] = "reconstruction of inefficient coding not supported";
const char kJpegMsgPadBits[] = "inconsistent use of padbits";
const char kJpegMsgTruncated[] = "coded image data truncated / too short";
const char kJpegMsgSurplus[] = "surplus data found after coded image data";
const char kJpegMsgWriteError[] = "write error, possibly drive is full";

// The gaps in the cases are deliberate: 0xC4, 0xC8 and 0xCC lie in the same range but are not
// frame headers, so they give null too.
const char* jpeg_refused_frame_message(int marker) {
  switch (marker) {
    case 0xC3:
      return "sof3 marker found, image is coded lossless";
    case 0xC5:
      return "sof5 marker found, image is coded diff. sequential";
    case 0xC6:
      return "sof6 marker found, image is coded diff. progressive";
    case 0xC7:
      return "sof7 marker found, image is coded diff. lossless";
    case 0xC9:
      return "sof9 marker found, image is coded arithm. sequential";
    case 0xCA:
      return "sof10 marker found, image is coded arithm. progressive";
    case 0xCB:
      return "sof11 marker found, image is coded arithm. lossless";
    case 0xCD:
      return "sof13 marker found, image is coded arithm. diff. sequential";
    case 0xCE:
      return "sof14 marker found, image is coded arithm. diff. progressive";
    case 0xCF:
      return "sof15 marker found, image is coded arithm. diff. lossless";
    default:
      return nullptr;
  }
}

// The result is false on every path, so a failing function can record and leave in one statement,
// as check_model_settings does.
bool jpeg_set_error(JpegCodecState& state, int level, const char* format, ...) {
  // An equal level is turned away too, so the first failure of a level keeps its message: after a
  // 2, another 2 changes nothing, while a 2 replaces a 1.
  if (level <= state.error_level) return false;
  state.error_level = level;
  va_list args;
  va_start(args, format);
  // Text longer than the message buffer is cut, still ending in a zero byte.
  std::vsnprintf(state.message, sizeof(state.message), format, args);
  va_end(args);
  return false;
}

}  // namespace orrisk
