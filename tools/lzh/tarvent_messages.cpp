// Messages of the LZ77 and Huffman tool.
#include "tools/lzh/tvz_format.h"

namespace orrisk {

// Holds the tool's word and message texts; the incompatible-file text is a printf format taking a
// string and two integers, as in "use Tarvent v0.7".
const char kTarventWord[] = "Tarvent";
const char kTvzMessageTooLarge[] = "cannot handle files >= 2GB";
const char kTvzMessageOutOfMemory[] = "out of memory error";
const char kTvzMessageDamagedHeader[] = "this should not have happened :-(";
const char kTvzMessageIncompatible[] = "incompatible file, use %s v%i.%i";
const char kTvzMessageSizeMismatch[] = "file sizes do not match";
const char kTvzMessageUnreadable[] = "could not read file / file not found";

}  // namespace orrisk
