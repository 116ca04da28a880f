// The compression methods of archive entries and the libraries behind them.
#ifndef ARCHIVE_ARCHIVE_METHODS_H_
#define ARCHIVE_ARCHIVE_METHODS_H_

#include <cstdio>

namespace orrisk {

struct ConversionState;

using ConvertFileFn = bool (*)(const char* input_path, const char* output_path, char* message);
// Converts between the streams in the state (memory ones for the archive).
using ConvertStreamsFn = bool (*)(ConversionState& state);

// The converters of each method 0..4, file to file and stream to stream;
// null for stored.
struct MethodTable {
  ConvertFileFn convert[5];
  ConvertStreamsFn convert_streams[5] = {};
};

// The whole libraries, which compress and restore (the archive tool).
const MethodTable& built_in_methods();
// Their decompressing halves, which only restore (the self-extractor).
const MethodTable& restoring_methods();

// The listing type of a method ("STO", "VLX", ... or "???").
const char* method_type_name(int method);

// The "contains" list of the banner: the library names of this build.
void print_library_names(FILE* out);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_METHODS_H_
