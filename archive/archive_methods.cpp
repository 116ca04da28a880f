// The libraries behind the methods; a library missing from the build leaves
// its slot empty, and its entries fail to extract instead of passing silently.
#include <cstdio>

#include "archive/archive_format.h"
#include "archive/archive_methods.h"
#include "generic/ambrix.h"
#ifdef ORRISK_HAVE_VELMAR
#include "jpeg/velmar.h"
#endif
#ifdef ORRISK_HAVE_SONDREL
#include "mp3/sondrel.h"
#endif
#ifdef ORRISK_HAVE_GLIMMET
#include "image/glimmet.h"
#endif

namespace orrisk {

namespace {

#ifdef ORRISK_HAVE_VELMAR
// Ties each method number to a converter function when the program is built, with null where a
// library's macro is undefined. Restoring code gets the converters through built_in_methods, while
// method_type_name answers for a number even if its library is absent. print_library_names uses
// the same macros, so its list agrees with the table.
constexpr ConvertFileFn kVelmar = velmar_convert_file;
#else
constexpr ConvertFileFn kVelmar = nullptr;
#endif
#ifdef ORRISK_HAVE_SONDREL
constexpr ConvertFileFn kSondrel = sondrel_convert_file;
#else
constexpr ConvertFileFn kSondrel = nullptr;
#endif
#ifdef ORRISK_HAVE_GLIMMET
constexpr ConvertFileFn kGlimmet = glimmet_convert_file;
#else
constexpr ConvertFileFn kGlimmet = nullptr;
#endif

// The position is the method number, so the order must follow the kMethod constants. Slot 0 is
// null because stored data needs no conversion; callers must test for null before calling.
const MethodTable kBuiltIn = {{nullptr, kVelmar, kSondrel, ambrix_convert_file, kGlimmet}};

}  // namespace

const MethodTable& built_in_methods() { return kBuiltIn; }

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
  // These slots set the printing order and are not method numbers: index 2 belongs to method 4.
  const char* names[4] = {nullptr, nullptr, nullptr, ambrix_library_name()};
#ifdef ORRISK_HAVE_VELMAR
  names[0] = velmar_library_name();
#endif
#ifdef ORRISK_HAVE_SONDREL
  names[1] = sondrel_library_name();
#endif
#ifdef ORRISK_HAVE_GLIMMET
  names[2] = glimmet_library_name();
#endif
  std::fprintf(out, "--> contains:");
  bool first = true;
  for (const char* name : names) {
    if (name == nullptr) continue;
    std::fprintf(out, "%s%s", first ? " " : ", ", name);
    first = false;
  }
  std::fprintf(out, " <--\n");
}

}  // namespace orrisk
