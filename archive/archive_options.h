// The switches of the archive tool, set once before a command runs.
#ifndef ARCHIVE_ARCHIVE_OPTIONS_H_
#define ARCHIVE_ARCHIVE_OPTIONS_H_

#include <string>

namespace orrisk {

enum class ExistingFilePolicy : char { skip = 's', overwrite = 'o', rename = 'r' };
enum class ListFormat { standard = 0, simple = 1, csv = 2, multiarc = 3 };

// What the command line asks for besides a command: its text or the version.
enum class InfoRequest { none, help, version };

struct ArchiveOptions {
  ExistingFilePolicy policy = ExistingFilePolicy::skip;
  // -u with a: a stored file is replaced only when its size or modification
  // time differs, and otherwise left alone without a word.
  bool update = false;
  bool check_crc = true;
  bool make_sfx = false;
  ListFormat list_format = ListFormat::standard;
  bool pause_at_end = true;
  int jobs = 0;  // files converted at the same time; 0: one per online processor
  // -q: no banner, announcements or progress; failures, their summary and
  // listings still show.
  bool quiet = false;
  // Bars redrawn with carriage returns; the program turns them on only when
  // they go to a terminal, so logs hold no runs of overwritten lines.
  bool progress_bars = false;
  InfoRequest info = InfoRequest::none;
  // -C: the folder x extracts into, made when missing; "" is the working
  // folder.
  std::string target_dir;
};

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_OPTIONS_H_
