// The entries a command's name arguments choose: stored names, folders and
// shell wildcard patterns, for x, t, d and l.
#ifndef ARCHIVE_ARCHIVE_SELECT_H_
#define ARCHIVE_ARCHIVE_SELECT_H_

#include <string>
#include <vector>

#include "archive/archive_format.h"

namespace orrisk {

// True when `name` matches the shell pattern as a whole: '*' (any run of
// characters, '/' included), '?' (one character), '[...]' (one of a set,
// with ranges, classes such as [:digit:], and '!' or '^' for none of it), and
// '\' taking the next character as it is. Letters A to Z match without
// regard to case, as stored names compare; a character is a UTF-8 sequence.
bool matches_pattern(const std::string& pattern, const std::string& name);

// True when the argument chooses the stored name: the name itself, a folder
// the name lies below, or a pattern it matches, letters without regard to
// case.
bool argument_chooses(const std::string& argument, const std::string& name);

struct ChosenEntry {
  int index;         // into the archive's entries, or -1: the argument chose nothing
  std::string name;  // the entry's stored name, or that argument
};

// Every entry still present when no argument is given; otherwise, for each
// argument in turn, the entries it chooses in archive order, each entry
// once however many arguments choose it.
std::vector<ChosenEntry> choose_entries(const ArchiveState& state, const std::vector<std::string>& arguments);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_SELECT_H_
