// The committed golden pairs of this folder: which compressed formats each
// input kind is kept in, and one conversion call per format and direction,
// shared by the test that checks the pairs and the program that writes them.
#ifndef TESTDATA_GOLDEN_FORMATS_H_
#define TESTDATA_GOLDEN_FORMATS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orrisk {
namespace golden {

using Bytes = std::vector<uint8_t>;

struct Conversion {
  bool ok = false;
  std::string message;  // the library's result text
  Bytes bytes;          // the output, empty when none was left
  bool left_output = false;
};

// "vlx" for "jpeg", "snq" for "mp3", "gmv" for "image"; "axr", "tvz" and
// "mrw" for "generic". Empty for any other folder.
std::vector<std::string> formats_of_folder(const std::string& folder);
// True for the extensions the goldens are written with.
bool is_golden_extension(const std::string& extension);

// Converts `input_path` with the format's compressor, through a work file
// below `work_dir` that is removed again.
Conversion encode(const std::string& format, const std::string& input_path, const std::string& work_dir);
// Decodes a golden file back to the original bytes.
Conversion decode(const std::string& format, const std::string& golden_path, const std::string& work_dir);

// "jpeg/tiny-1x1.jpg" with format "vlx" gives "jpeg/tiny-1x1.vlx".
std::string golden_name(const std::string& input_name, const std::string& format);

Bytes read_file(const std::string& path);
// Every file of a folder (not descending), sorted; the folder's own
// bookkeeping (README.md, *.csv, *.py) left out.
std::vector<std::string> folder_files(const std::string& folder);

// One line of results.csv: "file,format,bytes,compressed".
struct SizeRow {
  std::string file;
  std::string format;
  uint64_t bytes = 0;
  uint64_t compressed = 0;
};
std::vector<SizeRow> read_size_table(const std::string& path);

// One line of refused.csv: "file,format,message"; the message runs to the end of
// the line and may hold commas.
struct RefusedRow {
  std::string file;
  std::string format;
  std::string message;
};
std::vector<RefusedRow> read_refused_table(const std::string& path);

// The golden archive: the inputs of kArchiveInputs, each with the time
// kArchiveTime, added in that order by the archive tool at `tool` with one
// conversion at a time (-j1) into "mixed.oxa". It holds one entry of every
// method and a refused JPEG that falls back to the generic method.
extern const char* const kArchiveInputs[7];
constexpr int64_t kArchiveTime = 1714564800;  // 2024-05-01 12:00:00 UTC
extern const char kArchiveGolden[];           // "archive/mixed.oxa"
extern const char kArchiveListingGolden[];    // "archive/mixed-listing.txt"
// Makes the archive below `work_dir`; `bytes` holds it, `message` the tool's
// standard error when it failed.
Conversion make_archive(const std::string& tool, const std::string& root, const std::string& work_dir);
// The listing `l -q` writes for the archive at `archive_path`, with the times
// shown in UTC.
Conversion list_archive(const std::string& tool, const std::string& archive_path, const std::string& work_dir);

extern const char kSizeTableHeader[];
extern const char kRefusedTableHeader[];
// The folders that hold inputs, each with an optional refuse/ below it.
extern const char* const kInputFolders[4];

}  // namespace golden
}  // namespace orrisk

#endif  // TESTDATA_GOLDEN_FORMATS_H_
