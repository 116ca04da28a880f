// Messages of the Huffman tool.
#include "tools/huffman/mrw_format.h"

namespace orrisk {

// Defines the tool's word and message texts; the included header declares them extern, without
// which these constants would have internal linkage and other sources could not link to them.
const char kMerrowWord[] = "Merrow";
const char kMrwMessageTooLarge[] = "cannot handle files >= 2GB";
const char kMrwMessageOutOfMemory[] = "out of memory error";
const char kMrwMessageDamagedHeader[] = "this should not have happened :-(";
const char kMrwMessageBadTable[] = "errors in canonical table";
const char kMrwMessageIncompatible[] = "incompatible file, use %s v%i.%i";
const char kMrwMessageSizeMismatch[] = "file sizes do not match";
const char kMrwMessageUnreadable[] = "could not read file / file not found";

}  // namespace orrisk
