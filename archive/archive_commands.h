// The writing commands of the archive tool: a, d and c.
#ifndef ARCHIVE_ARCHIVE_COMMANDS_H_
#define ARCHIVE_ARCHIVE_COMMANDS_H_

#include "archive/archive_driver.h"

namespace orrisk {

bool run_write_command(char command, ArchiveState& state, const std::vector<std::string>& files,
                       const ArchiveOptions& options, const CommandSet& commands,
                       std::vector<FileFailure>* failures);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_COMMANDS_H_
