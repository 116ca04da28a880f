// The Tarvent batch tool, run as a program: corpus with verification,
// output naming and refused files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/pearson_hash.h"
#include "tools/lzh/tvz_format.h"

namespace orrisk {
namespace {

namespace fs = std::filesystem;

class TarventTool : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TARVENT_PATH
    GTEST_SKIP() << "the tarvent program is not built";
#endif
    dir_ = fs::path(::testing::TempDir()) /
           ("tarvent_tool_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "back");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool in the test directory (or a folder below it) and returns
  // the exit status; its output goes to out.txt there.
  int run(const std::string& arguments, const std::string& folder = ".") {
#ifdef TARVENT_PATH
    const std::string command = "cd '" + (dir_ / folder).string() + "' && '" TARVENT_PATH "' -np " + arguments +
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

  // A tvz file of `data` carrying `stored_name`, made by the library.
  void write_tvz(const std::string& name, const std::string& data, const std::string& stored_name) {
    DataStream input(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
    DataStream output((dir_ / name).c_str(), StreamKind::file, 0, StreamMode::write);
    ConversionState state;
    ASSERT_TRUE(compress_tvz(input, output, stored_name, state));
  }

  fs::path dir_;
};

TEST_F(TarventTool, GenericCorpusWithVerification) {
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
    packed += " '../" + (dot == std::string::npos ? name : name.substr(0, dot)) + ".tvz'";
  }
  ASSERT_EQ(run(packed, "back"), 0) << read("back/out.txt");
  for (const std::string& name : names) EXPECT_TRUE(read("back/" + name) == read(name)) << name;
}

TEST_F(TarventTool, OutputNames) {
  write("notes.txt", "some notes, some notes, some notes");
  write("notes.tvz", "already here");
  write("README", "no extension");
  ASSERT_EQ(run("notes.txt README"), 0) << read("out.txt");
  EXPECT_TRUE(exists("notes_.tvz"));
  EXPECT_TRUE(exists("README.tvz"));
  EXPECT_EQ(read("notes.tvz"), "already here");

  // Decompressing: the stored name in the current folder; an empty one
  // gives the extension "unc"; a stored path is cut to its last part.
  write_tvz("named.tvz", "payload one", "inner/report.doc");
  write_tvz("empty.tvz", "payload two", "");
  write_tvz("climb.tvz", "payload three", "../escaped.txt");
  ASSERT_EQ(run("../named.tvz ../empty.tvz ../climb.tvz", "back"), 0) << read("back/out.txt");
  EXPECT_EQ(read("back/report.doc"), "payload one");
  EXPECT_EQ(read("empty.unc"), "payload two");
  EXPECT_EQ(read("back/escaped.txt"), "payload three");
  EXPECT_FALSE(exists("escaped.txt"));
  // An existing output gets '_' before its extension.
  ASSERT_EQ(run("../named.tvz", "back"), 0);
  EXPECT_EQ(read("back/report_.doc"), "payload one");
}

TEST_F(TarventTool, StandardStreams) {
  const std::string text = "standard input, standard input, standard input\n";
  write("in.txt", text);
#ifdef TARVENT_PATH
  const std::string cd = "cd '" + dir_.string() + "' && '" TARVENT_PATH "' -np - ";
  ASSERT_EQ(std::system((cd + "< in.txt > packed 2> err.txt").c_str()), 0);
  ASSERT_EQ(std::system((cd + "< packed > unpacked 2> err.txt").c_str()), 0);
#endif
  const std::string packed = read("packed");
  ASSERT_GT(packed.size(), 13u);
  EXPECT_EQ(packed.substr(7, 6), std::string("STDIN\0", 6));
  EXPECT_EQ(read("unpacked"), text);
}

TEST_F(TarventTool, RefusedAndDamagedFiles) {
  write_tvz("good.tvz", std::string(5000, 'w') + "tail", "out.bin");
  std::string file = read("good.tvz");
  std::string newer = file;
  newer[2] = 7;
  write("newer.tvz", newer);
  std::string damaged = file.substr(0, file.size() - 1);
  write("cut.tvz", damaged);
  EXPECT_EQ(run("../newer.tvz", "back"), 1);
  EXPECT_NE(read("back/out.txt").find("incompatible file, use Tarvent v0.7"), std::string::npos)
      << read("back/out.txt");
  EXPECT_EQ(run("../cut.tvz", "back"), 1);
  EXPECT_NE(read("back/out.txt").find("out of memory error"), std::string::npos) << read("back/out.txt");
  EXPECT_FALSE(exists("back/out.bin"));
  // "TQ" with a header check that fails is just a file to compress.
  write("fake.tvz", "TQ\x05 not really a header");
  EXPECT_EQ(run("fake.tvz"), 0);
  EXPECT_TRUE(exists("fake_.tvz"));
}

}  // namespace
}  // namespace orrisk
