// The command line of every stand-alone tool as scripts and people at a
// terminal use it: wrong switches, --help and --version, "--", the pause
// only at a terminal, no redrawn bars in logs, -q and clear reasons.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/tests/permission_bound.h"
#include "core/tests/pseudo_terminal.h"

namespace {

namespace fs = std::filesystem;
using orrisk_test::run_in_terminal;
using orrisk_test::TerminalRun;

struct Tool {
  const char* word;     // as in the usage text
  std::string path;
  const char* version;  // the --version line
  const char* input;    // what the test gives it: a name it converts
  const char* output;   // what that becomes
  const char* foreign;  // a switch of another tool, unknown to this one
  const char* unreadable;  // the reason of a file it cannot read, after the name
};

void PrintTo(const Tool& tool, std::ostream* out) { *out << tool.word; }

const std::string kBin = ORRISK_BINARY_DIR;
const Tool kTools[] = {
    {"Ambrix", AMBRIX_PATH, "ambrix 0.6f\n", "in.txt", "in.axr", "-d", "could not read file / file not found"},
    {"Tarvent", kBin + "/tools/lzh/tarvent", "tarvent 0.5a\n", "in.txt", "in.tvz", "-d",
     "could not read file / file not found"},
    {"Merrow", kBin + "/tools/huffman/merrow", "merrow 0.2f\n", "in.txt", "in.mrw", "-d",
     "could not read file / file not found"},
    {"velmardec", kBin + "/tools/jpegdec/velmardec", "velmardec 2.5h\n", "in.vlx", "in.jpg", "-ver",
     "could not read file / file not found: secret"},
};

class BatchCommandLine : public ::testing::TestWithParam<Tool> {
 protected:
  void SetUp() override {
    tool_ = GetParam();
    if (!fs::exists(tool_.path)) GTEST_SKIP() << "not built: " << tool_.path;
    dir_ = fs::path(::testing::TempDir()) /
           ("batch_command_line_" + std::string(tool_.word) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    work_ = dir_ / "work";
    fs::create_directories(work_);
    for (const std::string& name : {std::string("in"), std::string("two"), std::string("three")}) {
      make_input(name + extension(tool_.input));
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string extension(const std::string& name) { return name.substr(name.find_last_of('.')); }
  // A file the tool converts: text for the compressors, a compressed JPEG
  // for the decompressor.
  void make_input(const std::string& name) {
    if (extension(name) == ".vlx") {
      fs::copy_file(fs::path(ORRISK_TESTDATA) / "jpeg/tiny-7x9-progressive.vlx", work_ / name);
      return;
    }
    std::string text;
    for (int i = 0; i < 300; ++i) text += "a line of fairly repetitive text number " + std::to_string(i % 13) + "\n";
    std::ofstream(work_ / name, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(work_)) names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A shell line in the work folder, `tool` standing for the program, with
  // standard output and error captured; standard input is /dev/null unless
  // the line redirects it.
  int shell(const std::string& line) {
    const std::string command = "cd '" + work_.string() + "' && tool='" + tool_.path + "' && " + line + " > '" +
                                (dir_ / "out.txt").string() + "' 2> '" + (dir_ / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    out_ = read(dir_ / "out.txt");
    err_ = read(dir_ / "err.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  }
  int run(const std::string& arguments) { return shell("\"$tool\" " + arguments + " < /dev/null"); }
  TerminalRun at_terminal(const std::string& line, const std::string& typed = "") {
    return run_in_terminal("cd '" + work_.string() + "' && tool='" + tool_.path + "' && " + line, typed, 30);
  }
  std::string usage_line() const { return "Usage: " + std::string(tool_.word) + " [switches] [filename(s)]"; }

  Tool tool_;
  fs::path dir_;
  fs::path work_;
  std::string out_;
  std::string err_;
};

TEST_P(BatchCommandLine, WrongCommandLinesEndWithUsageAnd255AndCreateNothing) {
  const std::vector<std::string> before = files();
  struct Case {
    std::string arguments;
    std::string refused;  // the unknown switch named before the usage; empty: none
  };
  const std::string input = tool_.input;
  const Case cases[] = {
      {"", ""},
      {"-np", ""},
      {"-np -x " + input, "-x"},
      {"-np --frobnicate " + input, "--frobnicate"},
      {"-np -v " + input, "-v"},
      {input + " -np -Q", "-Q"},
      {"-np " + std::string(tool_.foreign) + " " + input, tool_.foreign},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.arguments), 255) << c.arguments;
    const size_t usage = out_.find(usage_line());
    EXPECT_NE(usage, std::string::npos) << c.arguments << "\n" << out_;
    const size_t refusal = out_.find("unknown switch: ");
    if (c.refused.empty()) {
      EXPECT_EQ(refusal, std::string::npos) << c.arguments;
    } else {
      EXPECT_NE(out_.find("unknown switch: '" + c.refused + "'\n"), std::string::npos) << c.arguments << "\n" << out_;
      EXPECT_LT(refusal, usage) << c.arguments;
    }
    EXPECT_EQ(files(), before) << c.arguments;
  }
}

TEST_P(BatchCommandLine, HelpAndVersionAnswerOnStandardOutput) {
  const std::vector<std::string> before = files();
  for (const char* arguments : {"--help", "-h", "-np --help"}) {
    EXPECT_EQ(run(arguments), 0) << arguments;
    EXPECT_NE(out_.find(usage_line()), std::string::npos) << arguments << "\n" << out_;
    EXPECT_EQ(out_.find("--> "), std::string::npos) << "no banner in the help text\n" << out_;
    EXPECT_EQ(err_, "");
  }
  EXPECT_EQ(run("--version"), 0);
  EXPECT_EQ(out_, tool_.version);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(files(), before);
}

TEST_P(BatchCommandLine, DoubleDashMakesTheRestFileNames) {
  const std::string dashed = "-" + std::string(tool_.input);
  fs::rename(work_ / tool_.input, work_ / dashed);
  EXPECT_EQ(run("-np -- " + dashed), 0) << out_;
  EXPECT_TRUE(fs::exists(work_ / ("-" + std::string(tool_.output)))) << out_;
}

TEST_P(BatchCommandLine, PipedLoopKeepsEveryName) {
  // Without -np, and its messages in a log: a pause that read standard
  // input would take the names still waiting in the pipe.
  const std::string ext = extension(tool_.input);
  ASSERT_EQ(shell("ls in" + ext + " two" + ext + " three" + ext +
                  " | while read f; do \"$tool\" \"$f\" >> log.txt; echo $? >> status.txt; done"),
            0);
  EXPECT_EQ(read(work_ / "status.txt"), "0\n0\n0\n");
  EXPECT_EQ(read(work_ / "log.txt").find("< press ENTER >"), std::string::npos);
  const std::string out_ext = extension(tool_.output);
  for (const char* stem : {"in", "two", "three"}) EXPECT_TRUE(fs::exists(work_ / (stem + out_ext))) << stem;
}

TEST_P(BatchCommandLine, RedirectedProgressHasNoCarriageReturn) {
  const std::string ext = extension(tool_.input);
  EXPECT_EQ(run("-vp in" + ext + " two" + ext + " three" + ext), 0) << out_;
  EXPECT_EQ(out_.find('\r'), std::string::npos) << out_;
  EXPECT_EQ(out_.find("Processing file"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Processed  3 of  3 files [" + std::string(36, 'X') + "]\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("-> 3 file(s) processed, 0 error(s), 0 warning(s)\n"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("< press ENTER >"), std::string::npos) << out_;
}

TEST_P(BatchCommandLine, QuietLeavesOnlyFailures) {
  EXPECT_EQ(run("-q " + std::string(tool_.input)), 0);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(fs::exists(work_ / tool_.output));
  // -q holds over a -v given with it.
  EXPECT_EQ(run("-v2 -q -o gone " + std::string(tool_.input)), 1);
  const std::string reason = tool_.word == std::string("velmardec") ? "could not read file / file not found: gone"
                                                                    : "could not read file / file not found";
  EXPECT_EQ(out_, "files with errors:\n------------------\ngone (" + reason + ")\n");
  EXPECT_EQ(err_, "");
}

TEST_P(BatchCommandLine, UnreadableFileNamesTheSystemsReason) {
  std::ofstream(work_ / "secret", std::ios::binary) << "secret";
  fs::permissions(work_ / "secret", fs::perms::none);
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(work_, fs::perms::all);
  const std::string as_user = orrisk::permission_bound_prefix();
  EXPECT_EQ(shell(as_user + "\"$tool\" -q secret < /dev/null"), 1);
  EXPECT_EQ(out_, "files with errors:\n------------------\nsecret (" + std::string(tool_.unreadable) +
                      " (Permission denied))\n");
}

// A FIFO would hold the tool until some writer came and a device may never
// end: only regular files are read, and the others are named at once.
TEST_P(BatchCommandLine, OnlyRegularFilesAreRead) {
  ASSERT_EQ(mkfifo((work_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(work_ / "folder");
  const std::vector<std::string> before = files();
  EXPECT_EQ(shell("timeout 60 \"$tool\" -q fifo /dev/zero folder < /dev/null"), 1);
  const std::string device = " (not a regular file (FIFO or device), not read)\n";
  EXPECT_EQ(out_, "files with errors:\n------------------\nfifo" + device + "/dev/zero" + device +
                      "folder (is a directory, not a file)\n");
  EXPECT_EQ(files(), before);
}

// The output name may hold anything another user put there. A link there is
// never written through: without -o the output goes beside it, with -o it
// replaces the link itself. A file there is replaced only by a finished
// conversion, and no run leaves its work file behind.
TEST_P(BatchCommandLine, OutputNamesAreReplacedOnlyByFinishedFiles) {
  const std::string input = tool_.input;
  const std::string output = tool_.output;
  fs::create_directory(dir_ / "elsewhere");
  const fs::path away = dir_ / "elsewhere" / "x";
  auto no_work_files = [&] {
    for (const std::string& f : files()) EXPECT_NE(f[0], '.') << f;
  };

  fs::create_symlink(away, work_ / output);
  EXPECT_EQ(run("-np -q " + input), 0) << out_;
  EXPECT_TRUE(fs::is_symlink(work_ / output));
  EXPECT_FALSE(fs::exists(away));
  const fs::path beside = work_ / (fs::path(output).stem().string() + "_" + extension(output));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(beside)));
  fs::remove(beside);
  no_work_files();

  std::ofstream(away, std::ios::binary) << "theirs";
  EXPECT_EQ(run("-np -q -o " + input), 0) << out_;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work_ / output)));
  EXPECT_EQ(read(away), "theirs");
  no_work_files();

  // A run that fails once its output is begun: Ambrix refuses random bytes
  // as incompressible, the others a compressed file cut in half.
  std::string failing = input;
  std::string kept = output;
  if (tool_.word == std::string("Ambrix")) {
    std::mt19937 random(7);
    std::string noise;
    for (int i = 0; i < 4000; ++i) noise.push_back(static_cast<char>(random() & 0xFF));
    std::ofstream(work_ / input, std::ios::binary) << noise;
  } else {
    if (tool_.word != std::string("velmardec")) {
      failing = output;
      kept = input;
    }
    fs::resize_file(work_ / failing, fs::file_size(work_ / failing) / 2);
  }
  std::ofstream(work_ / kept, std::ios::binary) << "keep me";
  EXPECT_EQ(run("-np -q -o " + failing), 1) << out_;
  EXPECT_EQ(read(work_ / kept), "keep me");
  no_work_files();
}

TEST_P(BatchCommandLine, ControlCharactersInNamesAreShownEscaped) {
  const std::string ext = extension(tool_.input);
  const std::string name = "ctl\x1B[2J\r\x07" + ext;
  fs::rename(work_ / tool_.input, work_ / name);
  // The shell's glob hands the name over byte for byte.
  EXPECT_EQ(run("-np -v1 ctl*"), 0) << out_;
  EXPECT_NE(out_.find("\"ctl\\x1B[2J\\x0D\\x07" + ext + "\" -> "), std::string::npos) << out_;
  for (char c : {'\x1B', '\r', '\x07'}) EXPECT_EQ(out_.find(c), std::string::npos) << static_cast<int>(c);
  EXPECT_TRUE(fs::exists(work_ / ("ctl\x1B[2J\r\x07" + extension(tool_.output)))) << out_;
}

// What only happens at a terminal: the redrawn bar and the pause.
TEST_P(BatchCommandLine, AtATerminal) {
  const std::string ext = extension(tool_.input);
  TerminalRun run = at_terminal("\"$tool\" -vp in" + ext + " two" + ext, "\n");
  ASSERT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  const std::string half = "[" + std::string(18, 'X') + std::string(18, ' ') + "]";
  EXPECT_NE(run.output.find("Processing file  1 of  2 [" + std::string(36, ' ') + "]\rProcessing file  2 of  2 " +
                            half + "\rProcessed  2 of  2 files [" + std::string(36, 'X') + "]\r"),
            std::string::npos)
      << run.output;
  const std::string prompt = "\n\n< press ENTER >\n";
  EXPECT_EQ(run.output.substr(run.output.size() - std::min(run.output.size(), prompt.size())), prompt);

  // No pause when either end is no terminal, with -np or with -q; none of
  // these would end if it waited, since nothing is typed.
  for (const std::string& line : {"\"$tool\" -o in" + ext + " > log.txt", "echo keep | \"$tool\" -o in" + ext,
                                  "\"$tool\" -np -o in" + ext, "\"$tool\" -q -o in" + ext}) {
    run = at_terminal(line);
    ASSERT_FALSE(run.timed_out) << line;
    EXPECT_EQ(run.status, 0) << line << run.output;
    EXPECT_EQ(run.output.find("< press ENTER >"), std::string::npos) << line;
  }
  EXPECT_EQ(run.output, "");
}

INSTANTIATE_TEST_SUITE_P(EveryTool, BatchCommandLine, ::testing::ValuesIn(kTools),
                         [](const ::testing::TestParamInfo<Tool>& info) { return std::string(info.param.word); });

}  // namespace
