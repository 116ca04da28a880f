// Conversions for the golden pairs: the four libraries through their file
// calls, exactly as the archive tool makes them, and the tvz and mrw
// formats through the calls their tools make, with the input's base name
// stored as the tools store it.
#include "testdata/golden_formats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "core/path_names.h"
#include "generic/ambrix.h"
#include "image/glimmet.h"
#include "jpeg/velmar.h"
#include "mp3/sondrel.h"
#include "tools/huffman/mrw_format.h"
#include "tools/lzh/tvz_format.h"

namespace orrisk {
namespace golden {

// Turns input files into compressed or restored bytes and reads the folders and tables that say
// what to expect. Encoding and decoding share one dispatcher, which picks by format name between a
// library's file call, made in a temporary folder, and a stream call that works in memory. The
// archive functions instead run an external tool through the shell in a folder of their own and
// read back the files left there. Outcomes travel in a Conversion, with failures told by its flag
// and message.
const char kSizeTableHeader[] = "file,format,bytes,compressed";
const char kRefusedTableHeader[] = "file,format,message";
// Each folder named here needs a non-empty list in formats_of_folder, since the golden writer
// takes the front of that list for the refuse folder.
const char* const kInputFolders[4] = {"jpeg", "mp3", "image", "generic"};
const char* const kArchiveInputs[7] = {"jpeg/tiny-1x1.jpg",
                                       "jpeg/refuse/arithmetic-progressive-sof10.jpg",
                                       "mp3/lame-cbr32-mono-speech-120frames.mp3",
                                       "image/bmp1-33x40-bmp3.bmp",
                                       "image/hdr-flat-128x96-crop.hdr",
                                       "generic/english-licences.txt",
                                       "generic/one-byte.bin"};
const char kArchiveGolden[] = "archive/mixed.oxa";
const char kArchiveListingGolden[] = "archive/mixed-listing.txt";

namespace {

using FileCall = bool (*)(const char*, const char*, char*);

// Null tells convert that the format has no file call. The calls take no direction, so encoding
// and decoding use the same function and only the input file differs.
FileCall library_call(const std::string& format) {
  if (format == "vlx") return velmar_convert_file;
  if (format == "snq") return sondrel_convert_file;
  if (format == "gmv") return glimmet_convert_file;
  if (format == "axr") return ambrix_convert_file;
  return nullptr;
}

// A fresh name below `work_dir`; the library creates the file itself, so
// only the name is taken here, from a folder made for this call alone.
struct WorkFolder {
  std::string path;
  explicit WorkFolder(const std::string& work_dir) {
    std::string pattern = work_dir + "/golden.XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, hence the writable copy. On failure path stays
    // empty, which both the destructor and through_library test for.
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~WorkFolder() {
    if (!path.empty()) {
      // rmdir removes only an empty folder, so the output has to go first. After a conversion that
      // left no file, this remove simply fails and does no harm.
      std::remove((path + "/out").c_str());
      rmdir(path.c_str());
    }
  }
};

Conversion through_library(FileCall call, const std::string& input_path, const std::string& work_dir) {
  Conversion result;
  WorkFolder folder(work_dir);
  if (folder.path.empty()) {
    result.message = "cannot make a work folder below " + work_dir;
    return result;
  }
  const std::string output = folder.path + "/out";
  // Zero-filled so that a call that writes no text yields an empty message.
  char message[256] = {0};
  result.ok = call(input_path.c_str(), output.c_str(), message);
  result.message = message;
  struct stat info;
  // Checked apart from ok, so a refused conversion that still leaves a file is noticed. An empty
  // output file also counts as left, although bytes is then empty. The read must happen before
  // folder goes out of scope and deletes the file.
  result.left_output = stat(output.c_str(), &info) == 0;
  if (result.left_output) result.bytes = read_file(output);
  return result;
}

Conversion through_stream(const std::string& format, bool compress, const std::string& input_path) {
  Conversion result;
  const Bytes data = read_file(input_path);
  // The stream's length is a signed 32-bit number, so an input has to stay below 2 GiB.
  DataStream input(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
  DataStream output(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState state;
  // Without its folders the name does not depend on where the test data lies, so the compressed
  // bytes do not either.
  const std::string stored_name = base_name(input_path);
  if (format == "tvz") {
    result.ok = compress ? compress_tvz(input, output, stored_name, state) : decompress_tvz(input, output, state);
  } else {
    result.ok = compress ? compress_mrw(input, output, stored_name, state) : decompress_mrw(input, output, state);
  }
  result.message = state.message;
  const int32_t length = output.size();
  // The buffer belongs to this function from here on: its bytes are copied into the result and it
  // is then freed. Null leaves bytes empty.
  uint8_t* buffer = output.take_buffer();
  if (buffer != nullptr) {
    result.bytes.assign(buffer, buffer + length);
    std::free(buffer);
  }
  // No file exists on this path, so the flag follows ok. After a failure bytes may still hold
  // partial output.
  result.left_output = result.ok;
  return result;
}

Conversion convert(const std::string& format, bool compress, const std::string& path, const std::string& work_dir) {
  if (FileCall call = library_call(format)) return through_library(call, path, work_dir);
  if (format == "tvz" || format == "mrw") return through_stream(format, compress, path);
  Conversion unknown;
  unknown.message = "no golden format " + format;
  return unknown;
}

bool copy_file(const std::string& from, const std::string& to) {
  const Bytes bytes = read_file(from);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Runs the tool in `folder` with times shown in UTC; standard error goes to
// `folder`/err.txt.
int run_tool(const std::string& tool, const std::string& folder, const std::string& arguments) {
  // The tool runs after the cd, so its path should be absolute. The arguments stay unquoted
  // because they are several words; callers quote the file names inside them. With /dev/null as
  // input, a prompt meets end of file instead of waiting.
  const std::string command = "cd '" + folder + "' && TZ=UTC0 '" + tool + "' " + arguments + " 2> err.txt < /dev/null";
  const int status = std::system(command.c_str());
  // system returns a wait status, not an exit code: a shell that exits with 2 gives 2 here, and
  // one that did not exit normally gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Conversion make_archive(const std::string& tool, const std::string& root, const std::string& work_dir) {
  Conversion result;
  std::string folder = work_dir + "/golden-archive.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    result.message = "cannot make a work folder below " + work_dir;
    return result;
  }
  std::string names;
  for (const char* name : kArchiveInputs) {
    const std::string to = folder + "/" + name;
    std::error_code error;
    // A failure here is not reported directly; it shows when copy_file cannot open its target.
    std::filesystem::create_directories(std::filesystem::path(to).parent_path(), error);
    const struct timespec times[2] = {{kArchiveTime, 0}, {kArchiveTime, 0}};
    // The time is set after the copy, because writing the file would give it the current time
    // again.
    if (!copy_file(root + "/" + name, to) || utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
      result.message = std::string("cannot copy ") + name;
      std::filesystem::remove_all(folder);
      return result;
    }
    // The leading space lets the list follow mixed.oxa directly, and the relative names resolve
    // because run_tool changes into the folder first.
    names += std::string(" '") + name + "'";
  }
  result.ok = run_tool(tool, folder, "a -q -j1 mixed.oxa" + names) == 0;
  result.bytes = read_file(folder + "/mixed.oxa");
  if (!result.ok) {
    const Bytes err = read_file(folder + "/err.txt");
    result.message.assign(err.begin(), err.end());
  }
  std::filesystem::remove_all(folder);
  return result;
}

Conversion list_archive(const std::string& tool, const std::string& archive_path, const std::string& work_dir) {
  Conversion result;
  std::string folder = work_dir + "/golden-listing.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr || !copy_file(archive_path, folder + "/mixed.oxa")) {
    result.message = "cannot make a work folder below " + work_dir;
    return result;
  }
  result.ok = run_tool(tool, folder, "l -q mixed.oxa") == 0;
  // The listing is taken from standard error, which run_tool sends to err.txt.
  result.bytes = read_file(folder + "/err.txt");
  std::filesystem::remove_all(folder);
  return result;
}

std::vector<std::string> formats_of_folder(const std::string& folder) {
  if (folder == "jpeg") return {"vlx"};
  if (folder == "mp3") return {"snq"};
  if (folder == "image") return {"gmv"};
  if (folder == "generic") return {"axr", "tvz", "mrw"};
  return {};
}

// Expects the extension without its dot and in lower case. Golden files lie beside their inputs,
// so callers use this to tell the two apart.
bool is_golden_extension(const std::string& extension) {
  for (const char* folder : kInputFolders) {
    for (const std::string& format : formats_of_folder(folder)) {
      if (extension == format) return true;
    }
  }
  return false;
}

Conversion encode(const std::string& format, const std::string& input_path, const std::string& work_dir) {
  return convert(format, true, input_path, work_dir);
}

Conversion decode(const std::string& format, const std::string& golden_path, const std::string& work_dir) {
  return convert(format, false, golden_path, work_dir);
}

// Only the extension changes, so a.bmp and a.hdr in one folder would both map to a.gmv; inputs
// need distinct names before the dot.
std::string golden_name(const std::string& input_name, const std::string& format) {
  return replace_extension(input_name, format);
}

// A file that cannot be opened gives the same empty result as an empty one.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> folder_files(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat info;
    // Drops subfolders such as refuse, along with the . and .. entries. The folder is prefixed
    // because readdir gives bare names.
    if (stat((folder + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (name == "README.md" || extension == "csv" || extension == "py") continue;
    names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting keeps the written tables the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The first line must equal the header exactly; otherwise the table reads as empty, just like a
// missing file.
std::vector<std::string> table_lines(const std::string& path, const char* header) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  if (!std::getline(in, line) || line != header) return lines;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<SizeRow> read_size_table(const std::string& path) {
  std::vector<SizeRow> rows;
  for (const std::string& line : table_lines(path, kSizeTableHeader)) {
    SizeRow row;
    // In "jpeg/a.jpg,vlx,631,402" the commas are at 10, 14 and 18, so the format is the 3
    // characters from 11.
    const size_t a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1);
    if (c == std::string::npos) continue;
    row.file = line.substr(0, a);
    row.format = line.substr(a + 1, b - a - 1);
    // strtoull stops at the comma after the digits, so the field need not be cut out first.
    row.bytes = std::strtoull(line.c_str() + b + 1, nullptr, 10);
    row.compressed = std::strtoull(line.c_str() + c + 1, nullptr, 10);
    rows.push_back(row);
  }
  return rows;
}

std::vector<RefusedRow> read_refused_table(const std::string& path) {
  std::vector<RefusedRow> rows;
  for (const std::string& line : table_lines(path, kRefusedTableHeader)) {
    const size_t a = line.find(','), b = line.find(',', a + 1);
    // Drops lines with fewer than two commas. With none at all, a + 1 wraps to 0 and the second
    // search fails too.
    if (b == std::string::npos) continue;
    rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return rows;
}

}  // namespace golden
}  // namespace orrisk
