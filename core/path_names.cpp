// File-name rules shared by the programs.
#include "core/path_names.h"

namespace orrisk {

// Cuts paths as plain strings, taking both slash and backslash as separators and never asking the
// file system.
std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string replace_extension(const std::string& path, const std::string& extension) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  // A dot before the last separator belongs to a directory: "a.b/c" with "txt" becomes
  // "a.b/c.txt".
  std::string stem =
      (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? path : path.substr(0, dot);
  if (extension.empty()) return stem;
  return stem + "." + extension;
}

}  // namespace orrisk
