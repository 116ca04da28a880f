// The Ambrix batch tool, run as a program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the tool through the shell in a directory made for the current test, then judges it by exit
// status, captured streams and the files left behind. Unless a redirect is passed, run() leaves
// the streams in out.txt and err.txt and overwrites them, so a test has to read() them before its
// next run. Files produced by one run are the input of later ones, which makes the order of steps
// inside a test matter. Inputs come from text(), which is repetitive, and noise(), which is not;
// both give the same bytes on each call.
class AmbrixTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name and process id together keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::path(::testing::TempDir()) /
           ("ambrix_tool_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    // Clears what a crashed earlier process with the same id may have left; leftover outputs would
    // change the names the tool picks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool in the test directory; returns the exit status.
  int run(const std::string& arguments, const std::string& redirect = "") {
    // AMBRIX_PATH has to be a string literal, since it is joined to its neighbours at compile
    // time. A redirect replaces both default redirections, so a caller passing one must also say
    // where standard error goes.
    std::string command = "cd '" + dir_.string() + "' && '" AMBRIX_PATH "' " + arguments +
                          (redirect.empty() ? " > out.txt 2> err.txt" : redirect);
    int status = std::system(command.c_str());
    // A tool killed by a signal has no exit status; -1000 lies outside 0 to 255 and so matches no
    // expected value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  }
  std::string read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  void write(const std::string& name, const std::string& data) { std::ofstream(dir_ / name, std::ios::binary) << data; }
  bool exists(const std::string& name) { return fs::exists(dir_ / name); }

  static std::string text() {
    std::string t;
    for (int i = 0; i < 400; ++i) t += "a line of fairly repetitive text number " + std::to_string(i % 17) + "\n";
    return t;
  }
  static std::string noise(size_t n) {
    // The fixed seed, with a generator whose sequence the C++ standard defines, gives the same
    // noise on each run.
    std::mt19937 rng(1);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }

  fs::path dir_;
};

TEST_F(AmbrixTool, UsageAndBanner) {
  // Exit statuses are cut to 8 bits, so 255 is also how a returned -1 appears here.
  EXPECT_EQ(run(""), 255);
  std::string out = read("out.txt");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(out.rfind("\n--> Ambrix v0.6f (", 0), 0u) << out;
  const std::string usage =
      "Usage: Ambrix [switches] [filename(s)]\n\n"
      " [-f]     force encoding for compressed files\n"
      " [-ver]   verify files after processing\n"
      " [-v?]    set level of verbosity (max: 2) (def: 0)\n"
      " [-np]    no pause after processing files\n"
      " [-o]     overwrite existing files\n"
      " [-p]     proceed on warnings\n"
      "\n"
      "Examples: \"Ambrix -v1 -o image??.axr\"\n"
      "          \"Ambrix -p *.txt\"\n";
  // Must stop the test when the output is too short: the subtraction below would wrap around and
  // substr would throw.
  ASSERT_GE(out.size(), usage.size());
  EXPECT_EQ(out.substr(out.size() - usage.size()), usage);
}

TEST_F(AmbrixTool, OutputNamingBothWays) {
  write("notes.txt", text());
  EXPECT_EQ(run("-np notes.txt"), 0);
  EXPECT_TRUE(exists("notes.axr"));
  EXPECT_NE(read("out.txt").find("Processing file 1 of 1 \"notes.txt\" -> Compressing -> "), std::string::npos);
  // notes.axr now exists, so the same command has to fall back to notes_.axr.
  EXPECT_EQ(run("-np notes.txt"), 0);
  EXPECT_TRUE(exists("notes_.axr"));
  // With -o the name notes.axr is reused; a third name, notes__.axr, would show that the switch
  // was ignored.
  EXPECT_EQ(run("-np -o notes.txt"), 0);
  EXPECT_FALSE(exists("notes__.axr"));
  // The two files come from different runs, so equality also shows that the output does not depend
  // on the name it is written under.
  EXPECT_EQ(read("notes.axr"), read("notes_.axr"));
  // The stored name lends its extension; the original stays untouched.
  fs::rename(dir_ / "notes.axr", dir_ / "a.axr");
  // The output takes its base from a.axr and its extension from the stored notes.txt, giving
  // a.txt.
  EXPECT_EQ(run("-np a.axr"), 0);
  EXPECT_EQ(read("a.txt"), text());
  EXPECT_NE(read("out.txt").find("Decompressing -> "), std::string::npos);
  // A name without extension gives an output without one.
  write("README", text());
  EXPECT_EQ(run("-np README"), 0);
  fs::rename(dir_ / "README.axr", dir_ / "b.axr");
  EXPECT_EQ(run("-np b.axr"), 0);
  EXPECT_EQ(read("b"), text());
}

TEST_F(AmbrixTool, StandardStreamsAndStdinName) {
  write("in.txt", text());
  // Standard output carries the packed data here, so the banner is looked for in err.txt.
  EXPECT_EQ(run("-", " < in.txt > packed.axr 2> err.txt"), 0);
  std::string packed = read("packed.axr");
  ASSERT_GT(packed.size(), 16u);
  // The stored name starts at byte 8. The explicit length 6 keeps the terminating zero byte in the
  // comparison; without it the literal would end after STDIN.
  EXPECT_EQ(packed.substr(8, 6), std::string("STDIN\0", 6));
  EXPECT_NE(read("err.txt").find("--> Ambrix"), std::string::npos);
  EXPECT_EQ(run("-", " < packed.axr > back.txt 2> err.txt"), 0);
  EXPECT_EQ(read("back.txt"), text());
  // Decompressed as a file, the stored name STDIN has no extension.
  EXPECT_EQ(run("-np packed.axr"), 0);
  EXPECT_EQ(read("packed"), text());
}

TEST_F(AmbrixTool, IncompressibleNeedsProceed) {
  write("noise.bin", noise(30000));
  // The skipped file counts as an error and no output may remain. With -p, further down, the same
  // condition becomes an accepted warning and the status is 0.
  EXPECT_EQ(run("-np noise.bin"), 1);
  EXPECT_FALSE(exists("noise.axr"));
  std::string out = read("out.txt");
  EXPECT_NE(out.find("ERROR\n Deciding model order -> warning (skipped file):\n file seems to be incompressible\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("-> 1 file(s) processed, 1 error(s), 0 warning(s)"), std::string::npos);
  EXPECT_EQ(run("-np -p noise.bin"), 0);
  EXPECT_TRUE(exists("noise.axr"));
  out = read("out.txt");
  EXPECT_NE(out.find(" Deciding model order -> warning (ignored):\n"), std::string::npos) << out;
  EXPECT_NE(out.find("-> 1 file(s) processed, 0 error(s), 1 warning(s)"), std::string::npos);
  // noise.bin is still present, so the decompressed copy lands in noise_.bin and can be compared
  // with the original.
  EXPECT_EQ(run("-np noise.axr"), 0);
  EXPECT_EQ(read("noise.bin"), read("noise_.bin"));
}

TEST_F(AmbrixTool, VerifyAndVerboseSteps) {
  write("notes.txt", text());
  EXPECT_EQ(run("-np -ver -v2 notes.txt"), 0);
  std::string out = read("out.txt");
  // The names follow the round trip of -ver: compress, reset, swap the streams, decompress,
  // compare. The search shows that each starts a line, not that they come in this order.
  for (const char* step : {"Determining filetype", "Deciding model order", "Compressing file", "Resetting program",
                           "Swapping input/output streams", "Decompressing file", "Verifying output stream"}) {
    EXPECT_NE(out.find("\n" + std::string(step)), std::string::npos) << step;
  }
  EXPECT_NE(out.find("\n-> Compressing OK\n"), std::string::npos);
  EXPECT_NE(out.find(" comp. ratio : "), std::string::npos);
}

TEST_F(AmbrixTool, FailuresLeaveNoOutputAndForceCompresses) {
  EXPECT_EQ(run("-np missing.txt"), 1);
  EXPECT_NE(read("out.txt").find(" could not read file / file not found\n"), std::string::npos);
  write("notes.txt", text());
  // The rest of the test edits single bytes of this result, so it cannot go on without it.
  ASSERT_EQ(run("-np notes.txt"), 0);
  std::string packed = read("notes.axr");
  // Damage the header check: the file is then an ordinary file to compress.
  std::string damaged = packed;
  // One flipped bit in byte 4 is enough for the header not to be recognised. As damaged.axr is
  // itself the input, the new file becomes damaged_.axr.
  damaged[4] ^= 0x01;
  write("damaged.axr", damaged);
  EXPECT_EQ(run("-np -p damaged.axr"), 0);
  EXPECT_TRUE(exists("damaged_.axr"));
  // A newer version is refused and not compressed again.
  std::string v7 = packed;
  // Byte 2 is the version. The rest of the header stays intact, so the file is still taken for
  // this format and the message names v0.7.
  v7[2] = 7;
  write("v7.axr", v7);
  EXPECT_EQ(run("-np v7.axr"), 1);
  EXPECT_NE(read("out.txt").find(" incompatible file, use Ambrix v0.7\n"), std::string::npos);
  EXPECT_FALSE(exists("v7.txt"));
  // -f compresses a compressed file; with -o the input is still never overwritten.
  EXPECT_EQ(run("-np -p -f -o notes.axr"), 0);
  EXPECT_EQ(read("notes.axr"), packed);
  EXPECT_TRUE(exists("notes_.axr"));
}

}  // namespace
