// The library frame behind the installed C interface: memory-to-memory and
// file-to-file conversions that report a status a caller can branch on.
// Each library's extern "C" calls are these on its own frame.
#ifndef CORE_C_INTERFACE_H_
#define CORE_C_INTERFACE_H_

#include <cstddef>

#include "core/library_frame.h"
#include "orrisk/orrisk.h"

namespace orrisk {

// `accepted_flags` are the ORRISK_ flags this library takes; any other flag
// fails with ORRISK_INVALID_ARGUMENT. The output buffer is malloc'd, which
// orrisk_free releases.
int c_convert_memory(const LibraryFrame& frame, unsigned accepted_flags, const unsigned char* in, size_t in_size,
                     unsigned char** out, size_t* out_size, unsigned flags, orrisk_status* status, char* message);
int c_convert_file(const LibraryFrame& frame, unsigned accepted_flags, const char* in_path, const char* out_path,
                   unsigned flags, orrisk_status* status, char* message);

}  // namespace orrisk

// Defines the C calls of the library `word` (velmar, ...) on its frame;
// used once in each library's entry file, after the C++ calls of the same
// names.
#define ORRISK_C_INTERFACE(word, frame, accepted_flags)                                                                \
  extern "C" int word##_convert_memory_ex(const unsigned char* in, size_t in_size, unsigned char** out,                \
                                          size_t* out_size, unsigned flags, orrisk_status* status, char* message) {    \
    return orrisk::c_convert_memory(frame, accepted_flags, in, in_size, out, out_size, flags, status, message);        \
  }                                                                                                                    \
  extern "C" int word##_convert_memory(const unsigned char* in, size_t in_size, unsigned char** out, size_t* out_size, \
                                       char* message) {                                                                \
    return word##_convert_memory_ex(in, in_size, out, out_size, 0, nullptr, message);                                  \
  }                                                                                                                    \
  extern "C" int word##_convert_file_ex(const char* in_path, const char* out_path, unsigned flags,                     \
                                        orrisk_status* status, char* message) {                                        \
    return orrisk::c_convert_file(frame, accepted_flags, in_path, out_path, flags, status, message);                   \
  }                                                                                                                    \
  extern "C" int word##_convert_file(const char* in_path, const char* out_path, char* message) {                       \
    return word##_convert_file_ex(in_path, out_path, 0, nullptr, message);                                             \
  }                                                                                                                    \
  extern "C" const char* word##_library_name(void) { return orrisk::word##_library_name(); }

#endif  // CORE_C_INTERFACE_H_
