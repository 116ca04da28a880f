// The whole libraries behind the methods, for the archive tool that also
// adds: each both compresses and restores.
#include "archive/archive_methods.h"
#include "generic/ambrix.h"
#include "image/glimmet.h"
#include "jpeg/velmar.h"
#include "mp3/sondrel.h"

namespace orrisk {

namespace {

const MethodTable kBuiltIn = {
    {nullptr, velmar_convert_file, sondrel_convert_file, ambrix_convert_file, glimmet_convert_file},
    {nullptr, velmar_convert_streams, sondrel_convert_streams, ambrix_convert_streams, glimmet_convert_streams}};

}  // namespace

const MethodTable& built_in_methods() { return kBuiltIn; }

}  // namespace orrisk
