// Messages of the SNQ container and the models, one fixed text each.
#ifndef MP3_SONDREL_MESSAGES_H_
#define MP3_SONDREL_MESSAGES_H_

#include "core/library_frame.h"

namespace orrisk {

enum class SondrelMessage {
  incompatible,  // %s library name, %i major, %i minor of the file's version
  unexpected_end,
  not_proper,
  prediction_error,
  write_error,
};

const char* sondrel_message_text(SondrelMessage id);

// Formats the message into the state the way the frame and Huffman layers
// do: a later message replaces an earlier one, the level only rises.
// Returns false.
bool sondrel_report(ConversionState& state, int level, SondrelMessage id, ...);

}  // namespace orrisk

#endif  // MP3_SONDREL_MESSAGES_H_
