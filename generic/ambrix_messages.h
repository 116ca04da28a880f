// Messages of the generic compressor, one fixed text each.
#ifndef GENERIC_AMBRIX_MESSAGES_H_
#define GENERIC_AMBRIX_MESSAGES_H_

namespace orrisk {

enum class AmbrixMessage {
  incompressible,
  unreadable,
  damaged_header,
  damaged_body,
  incompatible,  // %s library word, %i major, %i minor of the file's version
  too_large,
  write_error,
  unknown_type,  // the decompressing half given anything but an AXR file
};

// The text of a message; ConversionState::set_error finds it by the id.
const char* message_text(AmbrixMessage id);

}  // namespace orrisk

#endif  // GENERIC_AMBRIX_MESSAGES_H_
