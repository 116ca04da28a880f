// A batch tool of the tvz family run as a program in a scratch folder, for
// the Tarvent and Merrow tests.
#ifndef TOOLS_LZH_TESTS_NAMED_TOOL_FIXTURE_H_
#define TOOLS_LZH_TESTS_NAMED_TOOL_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "core/tests/sample_files.h"

namespace orrisk {

class NamedToolTest : public ::testing::Test {
 protected:
  using CompressFn = bool (*)(DataStream&, DataStream&, const std::string&, ConversionState&);

  // `program` is null when the tool is not built; `word` names the scratch
  // folder, `extension` is the tool's compressed extension.
  NamedToolTest(const char* program, const char* word, const char* extension, CompressFn compress)
      : program_(program), word_(word), extension_(extension), compress_(compress) {}

  void SetUp() override {
    if (program_ == nullptr) GTEST_SKIP() << "the " << word_ << " program is not built";
    dir_ = std::filesystem::path(::testing::TempDir()) /
           (std::string(word_) + "_tool_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "back");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the tool in the test directory (or a folder below it) and returns
  // the exit status; its output goes to out.txt there.
  int run(const std::string& arguments, const std::string& folder = ".") {
    const std::string command =
        "cd '" + (dir_ / folder).string() + "' && '" + program_ + "' -np " + arguments + " > out.txt 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  }
  std::string read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  void write(const std::string& name, const std::string& data) { std::ofstream(dir_ / name, std::ios::binary) << data; }
  bool exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }

  // A compressed file of `data` carrying `stored_name`, made by the library.
  void write_packed(const std::string& name, const std::string& data, const std::string& stored_name) {
    DataStream input(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
    DataStream output((dir_ / name).c_str(), StreamKind::file, 0, StreamMode::write);
    ConversionState state;
    ASSERT_TRUE(compress_(input, output, stored_name, state));
  }

  // Every generic sample file compressed with -ver, then decompressed in
  // another folder to its stored name, equal to the original.
  void round_trip_generic_corpus() {
    std::vector<std::string> names;
    std::string arguments;
    for (const std::string& path : samples::sample_files("generic")) {
      const std::string name = std::filesystem::path(path).filename().string();
      std::filesystem::copy_file(path, dir_ / name);
      names.push_back(name);
      arguments += " '" + name + "'";
    }
    ASSERT_GE(names.size(), 5u);
    ASSERT_EQ(run("-ver" + arguments), 0) << read("out.txt");
    EXPECT_NE(read("out.txt").find(std::to_string(names.size()) + " file(s) processed, 0 error(s)"), std::string::npos);
    std::string packed;
    for (const std::string& name : names) {
      const size_t dot = name.find_last_of('.');
      packed += " '../" + (dot == std::string::npos ? name : name.substr(0, dot)) + "." + extension_ + "'";
    }
    ASSERT_EQ(run(packed, "back"), 0) << read("back/out.txt");
    for (const std::string& name : names) EXPECT_TRUE(read("back/" + name) == read(name)) << name;
  }

  const char* program_;
  const char* word_;
  const char* extension_;
  CompressFn compress_;
  std::filesystem::path dir_;
};

}  // namespace orrisk

#endif  // TOOLS_LZH_TESTS_NAMED_TOOL_FIXTURE_H_
