// Messages of the generic compressor.
#include "generic/ambrix_messages.h"

namespace orrisk {

const char* message_text(AmbrixMessage id) {
  switch (id) {
    case AmbrixMessage::incompressible:
      return "file seems to be incompressible";
    case AmbrixMessage::unreadable:
      return "could not read file / file not found";
    case AmbrixMessage::damaged_header:
      return "this should not have happened :-(";
    case AmbrixMessage::damaged_body:
      return "compressed data is damaged";
    case AmbrixMessage::incompatible:
      return "incompatible file, use %s v%i.%i";
    // The header's size field cannot describe more; coding a prefix would lose data.
    case AmbrixMessage::too_large:
      return "cannot handle files >= 2GB";
    case AmbrixMessage::write_error:
      return "could not write file / file write-protected";
    case AmbrixMessage::unknown_type:
      return "filetype of input stream is unknown";
  }
  return "";
}

}  // namespace orrisk
