// The archive tool under faults: a full disk at many sizes, a process killed
// at many points of an add, an input that cannot be read. After each, the
// old archive is byte for byte what it was, and a command that ended on its
// own leaves no temporary file behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/tests/permission_bound.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

std::string text(int lines, int seed) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::string t;
  for (int i = 0; i < lines; ++i) t += "line " + std::to_string(rng() % 997) + " of a fairly ordinary text file\n";
  return t;
}

class ArchiveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orrisk_faults_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (int i = 0; i < 6; ++i) write_file(dir_ / ("f" + std::to_string(i) + ".txt"), text(6000, i));
    fs::copy_file(fs::path(ORRISK_TESTDATA) / "jpeg" / "cjpeg-q75-420.jpg", dir_ / "photo.jpg");
    write_file(dir_ / "first.txt", text(50, 99));
    ASSERT_EQ(run("a -np arc.oxa first.txt"), 0);
    before_ = read_file(dir_ / "arc.oxa");
  }
  void TearDown() override { fs::remove_all(dir_); }

  int run(const std::string& arguments, const std::string& prefix = "") {
    std::string command = "cd '" + dir_.string() + "' && " + prefix + "'" ORRISK_PATH "' " + arguments +
                          " > /dev/null 2> err.txt < /dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Hidden work files of the archive tool left in the folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name[0] == '.') found.push_back(name);
    }
    return found;
  }
  void remove_leftovers() {
    for (const std::string& name : leftovers()) fs::remove(dir_ / name);
  }

  fs::path dir_;
  std::string before_;
};

TEST_F(ArchiveFaults, FullDiskAtManySizesLeavesTheArchive) {
  int failed = 0;
  for (int blocks : {1, 8, 40, 120, 300, 700}) {
    std::string prefix = "ulimit -f " + std::to_string(blocks) + "; trap '' XFSZ; ";
    int status = run("a -np arc.oxa f0.txt f1.txt f2.txt f3.txt photo.jpg", prefix);
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << blocks;
    if (status == 0) {
      // Everything fitted under this limit: the new archive must be whole.
      EXPECT_EQ(run("t -np arc.oxa"), 0) << blocks;
      write_file(dir_ / "arc.oxa", before_);
      continue;
    }
    ++failed;
    EXPECT_EQ(status, 1) << blocks;
    EXPECT_EQ(read_file(dir_ / "arc.oxa"), before_) << blocks;
  }
  EXPECT_GE(failed, 3);
}

TEST_F(ArchiveFaults, KilledAtManyPointsLeavesTheArchive) {
  int finished = 0;
  for (int point = 0; point < 14; ++point) {
    const double delay = 0.01 + 0.04 * point * point / 4.0;
    std::string command = "cd '" + dir_.string() +
                          "' && ('" ORRISK_PATH
                          "' a -np arc.oxa f0.txt f1.txt f2.txt f3.txt f4.txt f5.txt photo.jpg > /dev/null 2>&1 "
                          "< /dev/null & pid=$!; sleep " +
                          std::to_string(delay) + "; kill -9 $pid 2>/dev/null; wait $pid) 2>/dev/null; true";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string after = read_file(dir_ / "arc.oxa");
    if (after != before_) {
      // The add got through its commit before the kill: the archive is whole.
      ++finished;
      EXPECT_EQ(run("t -np arc.oxa"), 0) << "kill point " << point << ": " << read_file(dir_ / "err.txt");
      write_file(dir_ / "arc.oxa", before_);
    }
    remove_leftovers();
  }
  EXPECT_LT(finished, 14) << "every add finished before its kill; no point interrupted it";
}

// The file that cannot be opened is the only one not added: the others go
// in, the run ends with status 1 and names it, and no work file is left.
TEST_F(ArchiveFaults, UnreadableInputFailsAloneAndCommandCleansUp) {
  fs::permissions(dir_ / "f2.txt", fs::perms::none);
  EXPECT_EQ(run("a -np arc.oxa f1.txt f2.txt f3.txt", orrisk::permission_bound_prefix()), 1);
  const std::string err = read_file(dir_ / "err.txt");
  fs::permissions(dir_ / "f2.txt", fs::perms::owner_all);
  EXPECT_NE(err.find("-> added 2 of 3 files to the archive"), std::string::npos) << err;
  EXPECT_NE(err.find("\nf2.txt (file does not exist"), std::string::npos) << err;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(run("l -np -sl arc.oxa"), 0);
  const std::string listing = read_file(dir_ / "err.txt");
  for (const char* name : {"first.txt", "f1.txt", "f3.txt"}) EXPECT_NE(listing.find(name), std::string::npos) << name;
  EXPECT_EQ(listing.find("f2.txt"), std::string::npos) << listing;
  EXPECT_EQ(run("t -np arc.oxa"), 0) << read_file(dir_ / "err.txt");
}

}  // namespace
