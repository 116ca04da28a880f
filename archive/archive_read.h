// The reading operations on an open archive: listing, extraction and test.
#ifndef ARCHIVE_ARCHIVE_READ_H_
#define ARCHIVE_ARCHIVE_READ_H_

#include <cstdio>
#include <string>

#include "archive/archive_format.h"
#include "archive/archive_methods.h"
#include "archive/archive_options.h"

namespace orrisk {

// Writes the listing in the chosen layout.
void write_listing(FILE* out, const ArchiveState& state, ListFormat format);

// True when a stored name stays below the directory it is extracted into:
// not absolute, no drive or ':', no ".." component, not empty.
bool is_safe_stored_name(const std::string& name);

// Creates each missing directory of the path's parents, outermost first.
bool create_parent_directories(const std::string& path);

// Each returns true, or false with `reason` set to the summary text.
bool extract_entry(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options,
                   const std::string& name, const std::string& output_path, std::string* reason);
bool test_entry(ArchiveState& state, const MethodTable& methods, const ArchiveOptions& options,
                const std::string& name, std::string* reason);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_READ_H_
