// Writes the golden files of this folder, results.csv and refused.csv from
// its inputs with the build at hand, and the golden archive with its listing. Run it only to change a format on
// purpose: the golden test exists to catch every change made by accident.
//   testdata_write TESTDATA_DIR WORK_DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "testdata/golden_formats.h"

using namespace orrisk::golden;

namespace {

bool write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool has_golden_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && is_golden_extension(name.substr(dot + 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: testdata_write TESTDATA_DIR WORK_DIR\n");
    return 2;
  }
  const std::string root = argv[1], work = argv[2];
  std::ofstream sizes(root + "/results.csv"), refused(root + "/refused.csv");
  sizes << kSizeTableHeader << '\n';
  refused << kRefusedTableHeader << '\n';
  int failures = 0;
  for (const char* folder : kInputFolders) {
    for (const std::string& name : folder_files(root + "/" + folder)) {
      if (has_golden_extension(name)) continue;
      const std::string file = std::string(folder) + "/" + name;
      const Bytes original = read_file(root + "/" + file);
      for (const std::string& format : formats_of_folder(folder)) {
        const Conversion made = encode(format, root + "/" + file, work);
        const std::string golden = golden_name(file, format);
        if (!made.ok) {
          // Declined (the generic coder declines what it cannot shrink): kept
          // as a refusal with its message, as the archive tool would store it.
          std::fprintf(stderr, "%s: %s: %s\n", file.c_str(), format.c_str(), made.message.c_str());
          refused << file << ',' << format << ',' << made.message << '\n';
          continue;
        }
        if (!write_bytes(root + "/" + golden, made.bytes)) {
          std::fprintf(stderr, "%s: cannot write\n", golden.c_str());
          ++failures;
          continue;
        }
        sizes << file << ',' << format << ',' << original.size() << ',' << made.bytes.size() << '\n';
      }
    }
    const std::string refuse = std::string(folder) + "/refuse";
    for (const std::string& name : folder_files(root + "/" + refuse)) {
      const std::string file = refuse + "/" + name;
      const std::string format = formats_of_folder(folder).front();
      const Conversion made = encode(format, root + "/" + file, work);
      if (made.ok) {
        std::fprintf(stderr, "%s: accepted, but it lies in a refuse folder\n", file.c_str());
        ++failures;
        continue;
      }
      refused << file << ',' << format << ',' << made.message << '\n';
    }
  }
  const Conversion archive = make_archive(ORRISK_PATH, root, work);
  if (!archive.ok || !write_bytes(root + "/" + kArchiveGolden, archive.bytes)) {
    std::fprintf(stderr, "%s: %s\n", kArchiveGolden, archive.message.c_str());
    ++failures;
  } else {
    const Conversion listing = list_archive(ORRISK_PATH, root + "/" + kArchiveGolden, work);
    if (!listing.ok || !write_bytes(root + "/" + kArchiveListingGolden, listing.bytes)) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
