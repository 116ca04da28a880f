// Messages of the generic compressor.
#include "generic/axr_format.h"

namespace orrisk {

// Message texts that the AXR coder and the library's recogniser put into the conversion state.
const char kAxrMessageIncompressible[] = "file seems to be incompressible";
const char kAxrMessageUnreadable[] = "could not read file / file not found";
// decompress_axr raises this when its own header parse fails.
const char kAxrMessageDamagedHeader[] = "this should not have happened :-(";
const char kAxrMessageDamagedBody[] = "compressed data is damaged";
const char kAxrMessageIncompatible[] = "incompatible file, use %s v%i.%i";

}  // namespace orrisk
