// The committed golden pairs, decoded and encoded on every run and compared
// byte for byte, the size table and provenance beside them, the refused
// inputs with their messages, the golden archive, and the programs on the
// same files. A change that both directions share passes any round trip;
// it cannot pass here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testdata/golden_formats.h"

namespace orrisk {
namespace golden {
namespace {

const std::string kRoot = ORRISK_TESTDATA;
const std::string kWork = ORRISK_BINARY_DIR;

std::vector<SizeRow> rows_of(const std::string& format) {
  std::vector<SizeRow> rows;
  for (const SizeRow& row : read_size_table(kRoot + "/results.csv")) {
    if (row.format == format) rows.push_back(row);
  }
  return rows;
}

class GoldenPairs : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenPairs, DecodeToTheirOriginals) {
  const std::vector<SizeRow> rows = rows_of(GetParam());
  ASSERT_FALSE(rows.empty());
  for (const SizeRow& row : rows) {
    const Conversion back = decode(row.format, kRoot + "/" + golden_name(row.file, row.format), kWork);
    EXPECT_TRUE(back.ok) << row.file << ": " << back.message;
    EXPECT_TRUE(back.bytes == read_file(kRoot + "/" + row.file)) << row.file << " decodes to other bytes";
  }
}

TEST_P(GoldenPairs, EncodeToTheirGoldenBytes) {
  const std::vector<SizeRow> rows = rows_of(GetParam());
  ASSERT_FALSE(rows.empty());
  for (const SizeRow& row : rows) {
    const Conversion made = encode(row.format, kRoot + "/" + row.file, kWork);
    EXPECT_TRUE(made.ok) << row.file << ": " << made.message;
    const Bytes golden = read_file(kRoot + "/" + golden_name(row.file, row.format));
    EXPECT_EQ(made.bytes.size(), golden.size()) << row.file;
    EXPECT_TRUE(made.bytes == golden) << row.file << " encodes to other bytes than its golden file";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GoldenPairs, ::testing::Values("vlx", "snq", "gmv", "axr", "tvz", "mrw"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The table is what a reviewer reads when a format changes on purpose: it
// must list every input in every format of its folder (or the refusal of
// it), with the sizes of the files committed now, and nothing else.
TEST(SizeTable, ListsEveryInputWithTheSizesOfItsFiles) {
  std::set<std::string> expected, listed;
  for (const char* folder : kInputFolders) {
    for (const std::string& name : folder_files(kRoot + "/" + folder)) {
      const size_t dot = name.rfind('.');
      if (dot != std::string::npos && is_golden_extension(name.substr(dot + 1))) continue;
      for (const std::string& format : formats_of_folder(folder)) {
        expected.insert(std::string(folder) + "/" + name + "," + format);
      }
    }
  }
  for (const RefusedRow& row : read_refused_table(kRoot + "/refused.csv")) {
    if (row.file.find("/refuse/") == std::string::npos) listed.insert(row.file + "," + row.format);
  }
  for (const SizeRow& row : read_size_table(kRoot + "/results.csv")) {
    EXPECT_TRUE(listed.insert(row.file + "," + row.format).second) << row.file << " listed twice";
    EXPECT_EQ(read_file(kRoot + "/" + row.file).size(), row.bytes) << row.file;
    EXPECT_EQ(read_file(kRoot + "/" + golden_name(row.file, row.format)).size(), row.compressed)
        << golden_name(row.file, row.format);
  }
  EXPECT_EQ(listed, expected);
}

// Every input keeps its line of provenance in README.md, with its size: a
// file added without saying where it comes from fails here.
TEST(TestdataReadme, GivesEveryInputItsOriginAndSize) {
  std::ifstream in(kRoot + "/README.md");
  std::map<std::string, std::string> sizes;  // "jpeg/refuse/x.jpg" -> "1,234"
  std::string line, folder;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) folder = line.substr(4);  // "jpeg/"
    if (folder.empty() || line.rfind("| ", 0) != 0 || line.rfind("| File ", 0) == 0) continue;
    const size_t name_end = line.find(" | ", 2);
    const size_t size_end = line.find(" | ", name_end + 3);
    if (size_end == std::string::npos) continue;
    sizes[folder + line.substr(2, name_end - 2)] = line.substr(name_end + 3, size_end - name_end - 3);
  }
  size_t inputs = 0;
  for (const char* folder : kInputFolders) {
    for (const std::string& sub : {std::string(folder), std::string(folder) + "/refuse"}) {
      for (const std::string& name : folder_files(kRoot + "/" + sub)) {
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && is_golden_extension(name.substr(dot + 1))) continue;
        ++inputs;
        std::string size = std::to_string(read_file(kRoot + "/" + sub + "/" + name).size());
        for (int at = static_cast<int>(size.size()) - 3; at > 0; at -= 3) size.insert(static_cast<size_t>(at), ",");
        const auto it = sizes.find(sub + "/" + name);
        ASSERT_NE(it, sizes.end()) << sub << "/" << name << " has no line in README.md";
        EXPECT_EQ(it->second, size) << sub << "/" << name;
      }
    }
  }
  EXPECT_EQ(sizes.size(), inputs) << "README.md lists a file that is not here";
}

TEST(RefusedInputs, FailWithTheirMessageAndLeaveNoOutput) {
  std::set<std::string> expected, listed;
  for (const char* folder : kInputFolders) {
    for (const std::string& name : folder_files(kRoot + "/" + folder + "/refuse")) {
      expected.insert(std::string(folder) + "/refuse/" + name);
    }
  }
  ASSERT_FALSE(expected.empty());
  for (const RefusedRow& row : read_refused_table(kRoot + "/refused.csv")) {
    if (row.file.find("/refuse/") != std::string::npos) listed.insert(row.file);
    const Conversion made = encode(row.format, kRoot + "/" + row.file, kWork);
    EXPECT_FALSE(made.ok) << row.file;
    EXPECT_EQ(made.message, row.message) << row.file;
    EXPECT_FALSE(made.left_output) << row.file << " left an output file";
  }
  EXPECT_EQ(listed, expected);
}

// The archive container, the method each file gets and the listing, made
// by the archive tool itself: any change of the container's bytes, of the
// fallback from a refused file or of the listing's layout shows here.
TEST(GoldenArchive, AddingTheInputsGivesTheGoldenArchive) {
  const Conversion made = make_archive(ORRISK_PATH, kRoot, kWork);
  ASSERT_TRUE(made.ok) << made.message;
  const Bytes golden = read_file(kRoot + "/" + kArchiveGolden);
  EXPECT_EQ(made.bytes.size(), golden.size());
  EXPECT_TRUE(made.bytes == golden) << "the archive tool writes other bytes than " << kArchiveGolden;
}

TEST(GoldenArchive, TheGoldenArchiveListsAndExtractsToTheInputs) {
  const Conversion listing = list_archive(ORRISK_PATH, kRoot + "/" + kArchiveGolden, kWork);
  ASSERT_TRUE(listing.ok);
  const Bytes expected = read_file(kRoot + "/" + kArchiveListingGolden);
  EXPECT_EQ(std::string(listing.bytes.begin(), listing.bytes.end()), std::string(expected.begin(), expected.end()));

  std::string folder = kWork + "/golden-extract.XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string command = "cd '" + folder + "' && '" ORRISK_PATH "' x -q '" + kRoot + "/" + kArchiveGolden +
                              "' > /dev/null 2>&1 < /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  for (const char* name : kArchiveInputs) {
    EXPECT_TRUE(read_file(folder + "/" + name) == read_file(kRoot + "/" + name)) << name;
    struct stat info;
    ASSERT_EQ(stat((folder + "/" + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mtime, kArchiveTime) << name;
  }
  std::filesystem::remove_all(folder);
}

// The stand-alone programs against the same files: tarvent and merrow write
// the golden tvz and mrw files (they store the base name as the goldens do),
// ambrix and velmardec restore the golden axr and vlx files.
TEST(GoldenTools, TheProgramsWriteAndRestoreTheGoldenFiles) {
  struct Use {
    const char* program;
    const char* format;
    bool compress;
    const char* result_extension;  // of the file the program writes
    const char* switches;          // -p keeps what does not shrink, as the goldens do
  };
  const Use uses[] = {{TARVENT_PATH, "tvz", true, "tvz", "-np -p"},
                      {MERROW_PATH, "mrw", true, "mrw", "-np -p"},
                      {AMBRIX_PATH, "axr", false, "unc", "-np"},
                      {VELMARDEC_PATH, "vlx", false, "jpg", "-np"}};
  for (const Use& use : uses) {
    const std::vector<SizeRow> rows = rows_of(use.format);
    ASSERT_FALSE(rows.empty()) << use.format;
    for (const SizeRow& row : rows) {
      SCOPED_TRACE(row.file + " " + use.format);
      std::string folder = kWork + "/golden-tool.XXXXXX";
      ASSERT_NE(mkdtemp(folder.data()), nullptr);
      const std::string given = use.compress ? row.file : golden_name(row.file, use.format);
      const std::string name = given.substr(given.rfind('/') + 1);
      const Bytes input = read_file(kRoot + "/" + given);
      std::ofstream(folder + "/" + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
      const std::string command = "cd '" + folder + "' && '" + use.program + "' " + use.switches + " '" + name +
                                  "' > /dev/null 2>&1 < /dev/null";
      EXPECT_EQ(std::system(command.c_str()), 0);
      const Bytes expected =
          read_file(kRoot + "/" + (use.compress ? golden_name(row.file, use.format) : row.file));
      EXPECT_TRUE(read_file(folder + "/" + golden_name(name, use.result_extension)) == expected);
      std::filesystem::remove_all(folder);
    }
  }
}

}  // namespace
}  // namespace golden
}  // namespace orrisk
