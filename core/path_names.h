// File-name rules shared by the programs: the last path component and the
// replacement of a name's extension.
#ifndef CORE_PATH_NAMES_H_
#define CORE_PATH_NAMES_H_

#include <string>

namespace orrisk {

// The name after the last slash or backslash.
std::string base_name(const std::string& path);

// Replaces the last extension of a path (appends one when it has none); an
// empty extension removes it.
std::string replace_extension(const std::string& path, const std::string& extension);

}  // namespace orrisk

#endif  // CORE_PATH_NAMES_H_
