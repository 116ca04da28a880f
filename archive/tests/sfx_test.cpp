// The self-extracting form: the change of form both ways, -sfx with a,
// the drag-and-drop creation, and the produced archive run as a program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "archive/tests/archive_test_util.h"

namespace {

using namespace orrisk_test;

// Checks archives that carry their own extractor, built by the orrisk tool and then started as
// programs. SetUp reads the bare extractor into stub_ and writes three input files. The tests then
// rely on one layout: a self-extracting archive is the stub followed by the plain archive, with
// the trailer recording where the archive part starts. shell() runs any command line and keeps its
// stderr in err_ until the next call, and orrisk() goes through it to run the tool.
class SelfExtractor : public TempDirTest {
 protected:
  void SetUp() override {
    // The base class goes first because the files below are written under dir_.
    TempDirTest::SetUp();
    stub_ = read_file(ORRISK_SFX_PATH);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test compares against an
    // empty stub.
    ASSERT_FALSE(stub_.empty());
    // The text_data arguments come out as 10, 30 and 50 and each name is appended, so no two
    // inputs are alike.
    for (int i = 0; i < 3; ++i) write_file(dir_ / names_[i], text_data(10 + 20 * i) + names_[i]);
  }
  // Runs a shell command line in `cwd` below the test directory, stderr to
  // err.txt, standard input closed; returns the exit status.
  int shell(const std::string& line, const std::string& cwd = ".") {
    std::string command = "cd '" + (dir_ / cwd).string() + "' && " + line + " 2> '" + (dir_ / "err.txt").string() +
                          "' < /dev/null";
    int status = std::system(command.c_str());
    err_ = read_file(dir_ / "err.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  }
  int orrisk(const std::string& arguments, const std::string& cwd = ".") {
    return shell("'" ORRISK_PATH "' " + arguments, cwd);
  }
  bool has(const std::string& text) const { return err_.find(text) != std::string::npos; }
  // Files in the test directory besides the inputs and err.txt.
  std::vector<std::string> leftovers() {
    std::vector<std::string> extra;
    for (const auto& f : fs::directory_iterator(dir_)) {
      std::string name = f.path().filename().string();
      // The names repeat names_ by hand, so a change to the inputs has to be made in both places.
      if (name != "err.txt" && name != "one.txt" && name != "two.txt" && name != "three.txt") extra.push_back(name);
    }
    return extra;
  }
  static uint32_t trailer_start(const std::string& archive) {
    uint32_t v = 0;
    // Reads four bytes, lowest first, from eight before the end: 00 02 01 00 gives 512 + 65536 =
    // 66048. The cast through uint8_t stops a byte above 127 from being sign-extended over the
    // higher ones. The archive must be at least eight bytes long.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(archive[archive.size() - 8 + i])) << (8 * i);
    return v;
  }
  void expect_extracted(const std::string& cwd) {
    // The inputs in the test directory are the reference, so a test must not change them before
    // calling this.
    for (const char* name : names_) EXPECT_EQ(read_file(dir_ / cwd / name), read_file(dir_ / name)) << name;
  }

  const char* names_[3] = {"one.txt", "two.txt", "three.txt"};
  std::string stub_;
  std::string err_;
};

TEST_F(SelfExtractor, ConvertBothWays) {
  ASSERT_EQ(orrisk("a -np arc.oxa one.txt two.txt three.txt"), 0) << err_;
  const std::string plain = read_file(dir_ / "arc.oxa");
  ASSERT_EQ(orrisk("c -np arc.oxa"), 0) << err_;
  // Off a terminal only the last stage of the bar shows.
  EXPECT_TRUE(has("converting OXA archive \"arc.oxa\" to SFX...\nconverted archive  [" + std::string(36, 'X') +
                  "]\n-> archive successfully converted\n"))
      << err_;
  EXPECT_FALSE(fs::exists(dir_ / "arc.oxa"));
  const std::string sfx = read_file(dir_ / "arc.sfx");
  // Conversion adds the stub and nothing else.
  ASSERT_EQ(sfx.size(), stub_.size() + plain.size());
  EXPECT_EQ(sfx.substr(0, stub_.size()), stub_);
  EXPECT_EQ(trailer_start(sfx), stub_.size());
  struct stat st;
  ASSERT_EQ(stat((dir_ / "arc.sfx").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  ASSERT_EQ(orrisk("c -np arc.sfx"), 0) << err_;
  EXPECT_TRUE(has("converting SFX archive \"arc.sfx\" to OXA...\n")) << err_;
  EXPECT_FALSE(fs::exists(dir_ / "arc.sfx"));
  // The way back has to restore every byte, including the start offset in the trailer.
  EXPECT_EQ(read_file(dir_ / "arc.oxa"), plain);
  ASSERT_EQ(stat((dir_ / "arc.oxa").c_str(), &st), 0);
  // All three execute bits must be off again, not just the owner's checked above.
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(SelfExtractor, AddWithSfxSwitchAndDragAndDrop) {
  // When no file could be added, neither new.oxa nor new.sfx nor a temporary file may remain.
  EXPECT_EQ(orrisk("a -np -sfx new.oxa gone.txt"), 1);
  EXPECT_TRUE(has("-> added 0 of 1 files to the archive\n")) << err_;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // The messages use the name as typed, but the result is written as new.sfx.
  ASSERT_EQ(orrisk("a -np -sfx new.oxa one.txt"), 0) << err_;
  EXPECT_TRUE(has("adding files to SFX archive \"new.oxa\"...\n")) << err_;
  EXPECT_FALSE(fs::exists(dir_ / "new.oxa"));
  ASSERT_TRUE(fs::exists(dir_ / "new.sfx"));
  EXPECT_EQ(trailer_start(read_file(dir_ / "new.sfx")), stub_.size());
  // -sfx on a self-extracting archive turns it back into a plain one.
  ASSERT_EQ(orrisk("a -np -sfx new.sfx two.txt"), 0) << err_;
  EXPECT_FALSE(fs::exists(dir_ / "new.sfx"));
  const std::string plain = read_file(dir_ / "new.oxa");
  EXPECT_EQ(trailer_start(plain), 0u);
  ASSERT_EQ(orrisk("l -np -sl new.oxa"), 0);
  // A file added to an existing archive is listed ahead of the older entries, while files added
  // together keep their order, as the listing of box.sfx shows.
  EXPECT_TRUE(has("<OXA v0.7 ARCHIVE \"new.oxa\">\ntwo.txt\none.txt\n")) << err_;

  write_file(dir_ / "photo.jpg", text_data(25));
  // Occupies the name the tool would pick, so it has to move on to photo_.sfx and leave this file
  // alone.
  write_file(dir_ / "photo.sfx", "someone's file");
  // A lone file that is not an archive is packed into a self-extracting one.
  ASSERT_EQ(orrisk("photo.jpg"), 0) << err_;
  EXPECT_EQ(read_file(dir_ / "photo.sfx"), "someone's file");
  ASSERT_TRUE(fs::exists(dir_ / "photo_.sfx"));
  ASSERT_EQ(orrisk("l -np -sl photo_.sfx"), 0);
  EXPECT_TRUE(has("<SFX v0.7 ARCHIVE \"photo_.sfx\">\nphoto.jpg\n")) << err_;
}

TEST_F(SelfExtractor, RunsAsAProgram) {
  // The name has no extension, and .sfx is added.
  ASSERT_EQ(orrisk("a -np -sfx box one.txt two.txt three.txt"), 0) << err_;
  ASSERT_TRUE(fs::exists(dir_ / "box.sfx"));
  fs::create_directories(dir_ / "all");
  // No arguments: everything into the working directory; the pause waits
  // only at a terminal.
  EXPECT_EQ(shell("../box.sfx", "all"), 0) << err_;
  EXPECT_EQ(err_.rfind("\n--> Orrisk SFX Extractor v0.7RC17 (", 0), 0u) << err_;
  EXPECT_TRUE(has("-> extracted all 3 files from the archive\n")) << err_;
  EXPECT_FALSE(has("< press ENTER >")) << err_;
  expect_extracted("all");

  EXPECT_EQ(shell("./box.sfx l -np -sl"), 0);
  EXPECT_TRUE(has("<SFX v0.7 ARCHIVE \"box.sfx\">\none.txt\ntwo.txt\nthree.txt\n")) << err_;
  EXPECT_EQ(shell("./box.sfx t -np"), 0);
  EXPECT_TRUE(has("-> verified all 3 files from the archive\n")) << err_;
  fs::create_directories(dir_ / "one");
  EXPECT_EQ(shell("../box.sfx x -np TWO.TXT missing", "one"), 1);
  EXPECT_TRUE(has("-> extracted 1 of 2 files from the archive\n")) << err_;
  EXPECT_TRUE(has("missing (file not found in archive)\n")) << err_;
  // A name typed in another case chooses the entry, which lands under its
  // stored name.
  EXPECT_EQ(read_file(dir_ / "one/two.txt"), read_file(dir_ / "two.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "one/TWO.TXT"));

  // The extractor has no add command, so this ends in its usage text, which shows the program's
  // name without folder or extension.
  EXPECT_EQ(shell("./box.sfx a -np x.oxa one.txt"), 255);
  EXPECT_TRUE(has("usage: box [command] [switches] [files to process]\n")) << err_;
  EXPECT_TRUE(has("examples: box x lena.jpg\n          box l\n")) << err_;

  // Started under its name without the extension, it still finds itself.
  EXPECT_EQ(shell("bash -c 'exec -a ./box ./box.sfx l -np -sl'"), 0) << err_;
  EXPECT_TRUE(has("<SFX v0.7 ARCHIVE \"box.sfx\">\n")) << err_;
  // The reverse case: the file itself has no extension and must be found by its plain name.
  fs::rename(dir_ / "box.sfx", dir_ / "plainname");
  EXPECT_EQ(shell("./plainname t -np"), 0) << err_;
  EXPECT_TRUE(has("-> verified all 3 files from the archive\n")) << err_;
}

TEST_F(SelfExtractor, BareProgramAndTheToolOnAnSfx) {
  fs::copy_file(ORRISK_SFX_PATH, dir_ / "bare");
  // The program finds its own file, but with no archive appended there is no trailer to read.
  EXPECT_EQ(shell("./bare l -np"), 1);
  EXPECT_TRUE(has("could not open archive \"./bare\" (file is not a OXA archive (no trailer; truncated?))!\n\n")) << err_;
  // Neither ghost nor ghost.sfx exists, so the program cannot find itself. It prints a fixed
  // message and exits with 0.
  EXPECT_EQ(shell("bash -c 'exec -a ./ghost ./bare l -np'"), 0);
  // The message is 34 characters long and ends the output without a newline.
  EXPECT_EQ(err_.substr(err_.size() - 34), "incorrect usage of SFX executable!") << err_;

  ASSERT_EQ(orrisk("a -np -sfx arc.sfx one.txt two.txt"), 0) << err_;
  // Adding and deleting without -sfx must leave the archive self-extracting, with the stub
  // unchanged and the start offset still right.
  ASSERT_EQ(orrisk("a -np arc.sfx three.txt"), 0) << err_;
  ASSERT_EQ(orrisk("d -np arc.sfx one.txt"), 0) << err_;
  ASSERT_EQ(orrisk("t -np arc.sfx"), 0) << err_;
  EXPECT_TRUE(has("-> verified all 2 files from the archive\n")) << err_;
  const std::string sfx = read_file(dir_ / "arc.sfx");
  EXPECT_EQ(sfx.substr(0, stub_.size()), stub_);
  EXPECT_EQ(trailer_start(sfx), stub_.size());
  // Running it once more shows that the rewritten file is still executable.
  EXPECT_EQ(shell("./arc.sfx l -np -sl"), 0);
  EXPECT_TRUE(has("<SFX v0.7 ARCHIVE \"arc.sfx\">\nthree.txt\ntwo.txt\n")) << err_;
}

}  // namespace
