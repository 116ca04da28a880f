// The Merrow batch tool, run as a program: corpus with verification and
// refused files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/huffman/mrw_format.h"

namespace orrisk {
namespace {

namespace fs = std::filesystem;

class MerrowTool : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef MERROW_PATH
    GTEST_SKIP() << "the merrow program is not built";
#endif
    dir_ = fs::path(::testing::TempDir()) /
           ("merrow_tool_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "back");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool in the test directory (or a folder below it) and returns
  // the exit status; its output goes to out.txt there.
  int run(const std::string& arguments, const std::string& folder = ".") {
#ifdef MERROW_PATH
    const std::string command = "cd '" + (dir_ / folder).string() + "' && '" MERROW_PATH "' -np " + arguments +
                                " > out.txt 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
#else
    (void)arguments;
    (void)folder;
    return -1;
#endif
  }
  std::string read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  void write(const std::string& name, const std::string& data) { std::ofstream(dir_ / name, std::ios::binary) << data; }
  bool exists(const std::string& name) { return fs::exists(dir_ / name); }

  // An mrw file of `data` carrying `stored_name`, made by the library.
  void write_mrw(const std::string& name, const std::string& data, const std::string& stored_name) {
    DataStream input(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
    DataStream output((dir_ / name).c_str(), StreamKind::file, 0, StreamMode::write);
    ConversionState state;
    ASSERT_TRUE(compress_mrw(input, output, stored_name, state));
  }

  fs::path dir_;
};

TEST_F(MerrowTool, GenericCorpusWithVerification) {
  std::vector<std::string> names;
  std::string arguments;
  for (const auto& entry : fs::directory_iterator(std::string(ORRISK_CORPUS) + "/generic")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    fs::copy_file(entry.path(), dir_ / name);
    names.push_back(name);
    arguments += " '" + name + "'";
  }
  ASSERT_GT(names.size(), 10u);
  ASSERT_EQ(run("-ver" + arguments), 0) << read("out.txt");
  EXPECT_NE(read("out.txt").find(std::to_string(names.size()) + " file(s) processed, 0 error(s)"), std::string::npos);
  std::string packed;
  for (const std::string& name : names) {
    const size_t dot = name.find_last_of('.');
    packed += " '../" + (dot == std::string::npos ? name : name.substr(0, dot)) + ".mrw'";
  }
  ASSERT_EQ(run(packed, "back"), 0) << read("back/out.txt");
  for (const std::string& name : names) EXPECT_TRUE(read("back/" + name) == read(name)) << name;
}

TEST_F(MerrowTool, RefusedAndDamagedFiles) {
  write_mrw("good.mrw", "abracadabra, abracadabra", "out.bin");
  const std::string file = read("good.mrw");
  std::string newer = file;
  newer[2] = 3;
  write("newer.mrw", newer);
  // The table follows the 9 header bytes and the 7 of the name.
  std::string overfull = file;
  overfull[16] = 1;
  overfull[17] = 3;
  write("table.mrw", overfull);
  write("cut.mrw", file.substr(0, file.size() - 1));
  EXPECT_EQ(run("../newer.mrw", "back"), 1);
  EXPECT_NE(read("back/out.txt").find("incompatible file, use Merrow v0.3"), std::string::npos) << read("back/out.txt");
  EXPECT_EQ(run("../table.mrw", "back"), 1);
  EXPECT_NE(read("back/out.txt").find("errors in canonical table"), std::string::npos) << read("back/out.txt");
  EXPECT_EQ(run("../cut.mrw", "back"), 1);
  EXPECT_NE(read("back/out.txt").find("file sizes do not match"), std::string::npos) << read("back/out.txt");
  EXPECT_FALSE(exists("back/out.bin"));
}

}  // namespace
}  // namespace orrisk
