// The methods of archive entries, and the decompressing halves of the
// libraries that restore them: all the reading side (and so the
// self-extractor) links.
#include "archive/archive_methods.h"

#include <cstdio>

#include "archive/archive_format.h"
#include "generic/ambrix.h"
#include "image/glimmet.h"
#include "jpeg/velmar.h"
#include "mp3/sondrel.h"

namespace orrisk {

namespace {

const MethodTable kRestoring = {
    {nullptr, velmar_decompress_file, sondrel_decompress_file, ambrix_decompress_file, glimmet_decompress_file},
    {nullptr, velmar_decompress_streams, sondrel_decompress_streams, ambrix_decompress_streams,
     glimmet_decompress_streams}};

}  // namespace

const MethodTable& restoring_methods() { return kRestoring; }

const char* method_type_name(int method) {
  switch (method) {
    case kMethodStored:
      return "STO";
    case kMethodVelmar:
      return "VLX";
    case kMethodSondrel:
      return "SNQ";
    case kMethodAmbrix:
      return "QNT";
    case kMethodGlimmet:
      return "GMV";
    default:
      return "???";
  }
}

void print_library_names(FILE* out) {
  std::fprintf(out, "--> contains: %s, %s, %s, %s <--\n", velmar_library_name(), sondrel_library_name(),
               glimmet_library_name(), ambrix_library_name());
}

}  // namespace orrisk
