// A collection kept in an archive over time: entry times from the files,
// entries chosen by name, folder and pattern, updates that convert only
// what changed, whole names in the listing, names that differ only in case
// or carry control characters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <utility>

#include "archive/archive_read.h"
#include "archive/archive_select.h"
#include "archive/archive_write.h"
#include "archive/tests/archive_test_util.h"
#include "core/console_text.h"

namespace {

using namespace orrisk;
using namespace orrisk_test;

// Each row gives a pattern, a whole stored name and the expected verdict. Case is ignored
// throughout, and '*' and '?' cross folder borders.
TEST(ChoosingEntries, PatternsMatchLikeTheShellWithoutPathRules) {
  struct Case {
    const char* pattern;
    std::string name;
    bool matches;
  };
  // The row with 200 letters also guards the running time: its name holds no 'b', so a matcher
  // that retried every split at each of the seven stars would go through billions of combinations
  // before saying no.
  const Case cases[] = {
      {"*.jpg", "pics/2019/a.jpg", true},  // '*' takes '/' too
      {"*.jpg", "a.jpeg", false},
      {"pics/*", "pics/sub/b.mp3", true},
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", true},
      {"caf?.txt", "caf\xC3\xA9.txt", true},  // '?' is one UTF-8 character
      {"caf??.txt", "caf\xC3\xA9.txt", false},
      {"caf?.txt", "caf\xE9.txt", true},  // a byte that is no UTF-8 stands alone
      {"*.JPG", "Holiday.jpg", true},
      {"[a-c]*", "Berlin.mp3", true},  // ranges without regard to case too
      {"[!a-c]*", "Berlin.mp3", false},
      {"[^a-c]*", "dune.mp3", true},
      {"[]x]", "]", true},
      {"[[:digit:]][[:digit:]].txt", "07.txt", true},
      {"[[:digit:]]", "x", false},
      {"[\xC3\xA0-\xC3\xBF]t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"a[1].jpg", "a[1].jpg", false},  // a set, not the brackets
      {"a[1.jpg", "a[1.jpg", true},     // an open '[' is itself
      {"*a*a*a*a*a*a*b", std::string(200, 'a'), false},
      {"**/*.mp3", "music/x.mp3", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_pattern(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(ChoosingEntries, NamesFoldersPatternsAndMisses) {
  ArchiveState state;
  for (const char* n : {"pics/a.jpg", "pics/sub/b.jpg", "pictures.txt", "Read.txt", "read.txt", "a[1].jpg"}) {
    ArchiveEntry e;
    e.name = n;
    state.entries.push_back(e);
  }
  state.entries[2].present = false;  // deleted in this run: never chosen
  // Flattens the choice into one string, so that a single comparison checks the entries, their
  // order and the misses. A negative index marks an argument that matched nothing, and its name is
  // then the argument as typed.
  auto names = [&](const std::vector<std::string>& arguments) {
    std::string out;
    for (const ChosenEntry& c : choose_entries(state, arguments)) {
      out += (c.index < 0 ? "miss:" : "") + c.name + ",";
    }
    return out;
  };
  struct Case {
    std::vector<std::string> arguments;
    const char* chosen;
  };
  // Results follow the order of the arguments, then that of the archive, and an entry is chosen
  // once. In the last row "*.txt" takes Read.txt and read.txt, "pics" adds its two files, the
  // repeated "*.txt" adds nothing and is no miss, and "none*" is reported.
  const Case cases[] = {
      {{}, "pics/a.jpg,pics/sub/b.jpg,Read.txt,read.txt,a[1].jpg,"},
      {{"pics"}, "pics/a.jpg,pics/sub/b.jpg,"},
      {{"PICS/sub/"}, "pics/sub/b.jpg,"},
      {{"./pics/sub"}, "pics/sub/b.jpg,"},
      {{"./*/a.jpg"}, "pics/a.jpg,"},
      {{"pic"}, "miss:pic,"},  // a folder is a whole component
      {{"pictures.txt"}, "miss:pictures.txt,"},
      {{"*.jpg"}, "pics/a.jpg,pics/sub/b.jpg,a[1].jpg,"},
      {{"READ.TXT"}, "Read.txt,read.txt,"},
      {{"a[1].jpg"}, "a[1].jpg,"},  // the stored name wins over the set
      {{"*.txt", "pics", "*.txt", "none*"}, "Read.txt,read.txt,pics/a.jpg,pics/sub/b.jpg,miss:none*,"},
  };
  for (const Case& c : cases) EXPECT_EQ(names(c.arguments), c.chosen) << ::testing::PrintToString(c.arguments);
}

TEST(ConsoleText, ControlBytesAreEscapedAndCharactersCounted) {
  // The four control bytes 1B, 0D, 07 and 7F become visible text with two uppercase hex digits,
  // while the two bytes of the accented letter pass unchanged.
  EXPECT_EQ(printable_name("a\x1B[2Jb\rc\x07\x7F\xC3\xA9"), "a\\x1B[2Jb\\x0Dc\\x07\\x7F\xC3\xA9");
  // Fourteen bytes make eight characters: three letters, a two-byte letter, a space, a three-byte
  // sign, a space and a four-byte picture.
  EXPECT_EQ(character_count("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"), 8u);
  // Broken sequences count a character per byte and never swallow the next.
  EXPECT_EQ(character_count("\xC3"), 1u);
  // The sequence E2 82 lacks its third byte, so its two bytes count singly and the 'x' adds one:
  // 3. C0 AF below has the shape of a pair but is an overlong form, which UTF-8 forbids, hence 2.
  EXPECT_EQ(character_count("\xE2\x82x"), 3u);
  EXPECT_EQ(character_count("\xC0\xAF"), 2u);
}

// Runs the real program through the shell and judges it by exit status, stderr text and the files
// left behind. The test process itself stands in the test directory, so relative names mean the
// same to the test and the tool.
class CollectionTool : public TempDirTest {
 protected:
  // The base class goes first because `dir_` is used right after it.
  void SetUp() override {
    TempDirTest::SetUp();
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  // The old working folder comes back before the base class's TearDown, so the process no longer
  // stands in the test directory by then.
  void TearDown() override {
    fs::current_path(old_cwd_);
    TempDirTest::TearDown();
  }
  // Runs the tool in the test directory, or in `cwd` below it; stderr is kept.
  int run(const std::string& arguments, const std::string& cwd = ".") {
    // TZ=UTC fixes the times shown in listings. The shell parses `arguments`, so a pattern meant
    // for the tool needs its own single quotes. `cwd` must exist: if cd fails, the tool does not
    // start and err.txt keeps the text of the run before.
    const std::string command = "cd '" + (dir_ / cwd).string() + "' && TZ=UTC '" ORRISK_PATH "' " + arguments +
                                " 2> '" + (dir_ / "err.txt").string() + "' < /dev/null";
    const int status = std::system(command.c_str());
    err_ = read_file(dir_ / "err.txt");
    // -1000 lies outside the range of exit statuses, so an abnormal end cannot pass for an
    // expected one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  }
  bool has(const std::string& text) const { return err_.find(text) != std::string::npos; }
  // Static, so that the captureless lambdas in the tables below can call it. The ASSERT leaves
  // only this helper on failure; the calling test goes on.
  static void set_time(const std::string& path, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  // EXPECT is used because ASSERT does not compile in a function that returns a value. After a
  // failed open the list is whatever the state holds.
  std::vector<ArchiveEntry> entries(const std::string& archive = "arc.oxa") {
    ArchiveState state;
    std::string reason;
    EXPECT_TRUE(open_archive(state, archive, &reason)) << reason;
    return state.entries;
  }

  fs::path old_cwd_;
  std::string err_;
};

TEST_F(CollectionTool, EntryTimeIsTheFilesModificationTime) {
  struct Case {
    int64_t mtime;
    uint32_t stored;
  };
  // The stored time is an unsigned 32-bit count of seconds, and times outside it are clamped, not
  // wrapped: 0x100000000 + 5 would wrap to 5 but must give 0xFFFFFFFF.
  const Case cases[] = {
      {1000000000, 1000000000},
      {0, 0},
      {-86400 * 365, 0},  // before 1970: the nearest the field holds
      {0xFFFFFFFFll, 0xFFFFFFFFu},
      {0x100000000ll + 5, 0xFFFFFFFFu},  // beyond the field
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(i++) + ".txt";
    // The name is appended so that no two files have the same content.
    write_file(name, text_data(5) + name);
    set_time(name, c.mtime);
  }
  ASSERT_EQ(run("a -np -j2 arc.oxa f0.txt f1.txt f2.txt f3.txt f4.txt"), 0) << err_;
  const std::vector<ArchiveEntry> stored = entries();
  ASSERT_EQ(stored.size(), std::size(cases));
  // Entry k belongs to case k: the files are named on the command line in table order, and two
  // parallel jobs must not change that order.
  for (size_t k = 0; k < stored.size(); ++k) EXPECT_EQ(stored[k].time, cases[k].stored) << stored[k].name;
  // The listing's column names it: 09/09/01 01:46 is 1000000000 in UTC.
  ASSERT_EQ(run("l -np arc.oxa f0.txt"), 0);
  // The name column is 24 wide: f0.txt takes 6, so 18 spaces fill it and one more separates it
  // from the date.
  EXPECT_TRUE(has("\nf0.txt" + std::string(24 - 6 + 1, ' ') + "09/09/01 01:46 ")) << err_;
}

TEST_F(CollectionTool, UpdateConvertsOnlyWhatChanged) {
  for (int i = 0; i < 4; ++i) {
    const std::string name = "photos/p" + std::to_string(i) + ".txt";
    write_file(name, text_data(20 + i));
    set_time(name, 1500000000 + i);
  }
  ASSERT_EQ(run("a -np arc.oxa photos"), 0) << err_;
  struct Case {
    const char* label;
    void (*change)();
    const char* summary;
    const char* front;  // the entry the run put first, "" when nothing was written
  };
  // The rows build on each other, as the folder and the archive carry over from one to the next.
  // That is why the last row counts 5 files, and why reordering rows would break the summaries.
  const Case cases[] = {
      {"nothing changed", [] {}, "-> added 0 new, replaced 0 changed, kept 4 unchanged of 4 files\n", ""},
      {"one file touched", [] { set_time("photos/p2.txt", 1600000000); },
       "-> added 0 new, replaced 1 changed, kept 3 unchanged of 4 files\n", "photos/p2.txt"},
      {"one file grown, same time",
       [] {
         // The time is set back to the 1500000001 this file was given at the start, so its size is
         // what gives the change away.
         write_file("photos/p1.txt", text_data(40));
         set_time("photos/p1.txt", 1500000001);
       },
       "-> added 0 new, replaced 1 changed, kept 3 unchanged of 4 files\n", "photos/p1.txt"},
      {"one new file",
       [] {
         write_file("photos/new/p9.txt", "new");
         set_time("photos/new/p9.txt", 1700000000);
       },
       "-> added 1 new, replaced 0 changed, kept 4 unchanged of 5 files\n", "photos/new/p9.txt"},
  };
  // The changing run and the one after it, which finds nothing to do, take
  // turns on one thread and side by side.
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const char* jobs[2] = {"-j1", "-j3"};
    // Rows 0 and 2 make the change with -j1 and check again with -j3; rows 1 and 3 do it the other
    // way round.
    if (turn++ % 2 == 1) std::swap(jobs[0], jobs[1]);
    c.change();
    const std::string before = read_file("arc.oxa");
    ASSERT_EQ(run(std::string("a -np -u ") + jobs[0] + " arc.oxa photos"), 0) << err_;
    EXPECT_TRUE(has(c.summary)) << err_;
    if (*c.front == '\0') {
      EXPECT_EQ(read_file("arc.oxa"), before);
    } else {
      // A run puts the entries it wrote before the ones it kept, so the first entry shows which
      // file was converted.
      EXPECT_EQ(entries().front().name, c.front);
      EXPECT_EQ(entries().size(), fs::exists("photos/new/p9.txt") ? 5u : 4u);
    }
    // Nothing left to write: the archive stays the same file, unrewritten.
    const std::string now = read_file("arc.oxa");
    struct stat st_before;
    ASSERT_EQ(stat("arc.oxa", &st_before), 0);
    ASSERT_EQ(run(std::string("a -np -u ") + jobs[1] + " arc.oxa photos"), 0) << err_;
    EXPECT_TRUE(has(" kept " + std::to_string(entries().size()) + " unchanged of ")) << err_;
    EXPECT_FALSE(has("following files were not processed")) << err_;
    struct stat st_after;
    ASSERT_EQ(stat("arc.oxa", &st_after), 0);
    EXPECT_EQ(read_file("arc.oxa"), now);
    // Equal bytes alone would not prove that nothing was written: a rewritten archive renamed into
    // place could match them, but would show another inode or a new modification time.
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  }
  ASSERT_EQ(run("t -np arc.oxa"), 0) << err_;
}

TEST_F(CollectionTool, CommandsTakeNamesFoldersAndPatterns) {
  const char* files[] = {"music/a/one.mp3", "music/a/two.mp3", "music/b/three.txt", "notes.txt", "Notes2.TXT"};
  for (const char* f : files) write_file(f, text_data(10) + f);
  ASSERT_EQ(run("a -np arc.oxa music notes.txt Notes2.TXT"), 0) << err_;
  struct Case {
    const char* arguments;
    int status;
    const char* summary;
  };
  const Case cases[] = {
      {"t -np arc.oxa music/a", 0, "-> verified 2 of 2 files from the archive\n"},
      {"t -np arc.oxa 'music/*.mp3' notes.txt", 0, "-> verified 3 of 3 files from the archive\n"},
      {"t -np arc.oxa '*.txt'", 0, "-> verified 3 of 3 files from the archive\n"},
      {"t -np arc.oxa 'm*/?/t*' music", 0, "-> verified 3 of 3 files from the archive\n"},
      {"t -np arc.oxa music/c 'x*'", 1,
       "-> verified 0 of 2 files from the archive\n\n\nfollowing files were not processed:\n"
       "-----------------------------------\nmusic/c (file not found in archive)\nx* (file not found in "
       "archive)\n"},
      {"l -np -sl arc.oxa '*/tw?.mp3'", 0, "\">\nmusic/a/two.mp3\n"},
      {"l -np -sl arc.oxa nothing", 1, "\">\n\n\nfollowing files were not processed:\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.arguments), c.status) << c.arguments << "\n" << err_;
    EXPECT_TRUE(has(c.summary)) << c.arguments << "\n" << err_;
  }
  ASSERT_EQ(run("l -np arc.oxa music/a"), 0);
  EXPECT_TRUE(has("\nTOTAL 2 FILES, ")) << err_;
  fs::create_directories("out");
  // The quotes keep the shell from expanding the pattern, and the capitals check that case is
  // ignored. Files still come out under their stored names.
  ASSERT_EQ(run("x -np ../arc.oxa 'MUSIC/*.MP3'", "out"), 0) << err_;
  EXPECT_EQ(read_file("out/music/a/two.mp3"), text_data(10) + "music/a/two.mp3");
  // The only file in music/b does not match, and a folder without a chosen file is not made.
  EXPECT_FALSE(fs::exists("out/music/b"));
  // "music" takes three entries and '*2.txt' takes Notes2.TXT, so notes.txt alone remains.
  ASSERT_EQ(run("d -np arc.oxa music '*2.txt'"), 0) << err_;
  EXPECT_TRUE(has("-> deleted 4 of 4 files from the archive\n")) << err_;
  const std::vector<ArchiveEntry> left = entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "notes.txt");
}

TEST_F(CollectionTool, ListingShowsWholeNames) {
  // 70 characters, 25 of them two bytes long, so a byte cut at 24 would
  // have split one.
  std::string name;
  for (int i = 0; i < 25; ++i) name += "\xC3\xA9";
  name += std::string(41, 'n') + ".txt";
  ASSERT_EQ(character_count(name), 70u);
  const std::string control = "bell\x07 and \x1B[2J.txt";
  std::vector<RawEntry> stored;
  for (const std::string& n : {name, std::string("short.txt"), control}) {
    // The archive is built directly, without the tool. Time 0 appears in the listing as 01/01/70
    // 00:00.
    stored.push_back({n, "data of " + n, kMethodStored, 0});
  }
  write_file("arc.oxa", make_archive(stored));
  ASSERT_EQ(run("l -np arc.oxa"), 0) << err_;
  EXPECT_TRUE(has("\n" + name + " 01/01/70 00:00 ")) << err_;
  // The longest name sets the column width for the header and the other rows, counted in
  // characters: this name has 95 bytes but fills 70 columns.
  EXPECT_TRUE(has("\nFILENAME" + std::string(70 - 8, ' ') + " LAST_CHANGED")) << err_;
  EXPECT_TRUE(has("\nshort.txt" + std::string(70 - 9, ' ') + " 01/01/70")) << err_;
  EXPECT_TRUE(has("\nbell\\x07 and \\x1B[2J.txt ")) << err_;
  // The rule is 77 dashes long for a 24-wide name column and grows with it: 77 + 70 - 24 = 123.
  EXPECT_TRUE(has("\n" + std::string(77 + 70 - 24, '-') + "\n")) << err_;
  EXPECT_EQ(err_.find('\x1B'), std::string::npos);
  EXPECT_EQ(err_.find('\x07'), std::string::npos);
  // The other layouts keep theirs, with the name escaped too.
  for (const char* layout : {"-sl", "-csv", "-sm"}) {
    ASSERT_EQ(run(std::string("l -np ") + layout + " arc.oxa"), 0) << err_;
    // In the CSV layout a semicolon follows the name; in the other two the name ends its line.
    EXPECT_TRUE(has("\n" + name + (std::string(layout) == "-csv" ? ";" : "\n"))) << layout << err_;
    EXPECT_TRUE(has("\nbell\\x07 and \\x1B[2J.txt")) << layout << err_;
    EXPECT_EQ(err_.find('\x1B'), std::string::npos) << layout;
  }
  // Messages too; the file on disk keeps the stored bytes.
  fs::create_directories("out");
  // This file blocks one entry under the default skip policy, which brings the name into a failure
  // message and makes the status 1. The other entries are still extracted, as the last check
  // shows.
  write_file("out/" + control, "there already");
  EXPECT_EQ(run("x -np ../arc.oxa", "out"), 1);
  EXPECT_TRUE(has("\nbell\\x07 and \\x1B[2J.txt (file already exists)\n")) << err_;
  EXPECT_EQ(err_.find('\x1B'), std::string::npos);
  EXPECT_EQ(read_file("out/" + name), "data of " + name);
}

TEST_F(CollectionTool, NamesThatDifferInCaseComeEachFromTheirOwnEntry) {
  write_file("arc.oxa", make_archive({{"Read.txt", "UPPER"}, {"read.txt", "lower"}}));
  fs::create_directories("out");
  for (const char* jobs : {"-j1", "-j2"}) {
    // Leftovers of the first round would make the second one skip both files, so the folder is
    // emptied.
    fs::remove_all("out");
    fs::create_directories("out");
    ASSERT_EQ(run(std::string("x -np ") + jobs + " ../arc.oxa", "out"), 0) << err_;
    EXPECT_EQ(read_file("out/Read.txt"), "UPPER") << jobs;
    EXPECT_EQ(read_file("out/read.txt"), "lower") << jobs;
    ASSERT_EQ(run(std::string("t -np ") + jobs + " arc.oxa"), 0) << err_;
    EXPECT_TRUE(has("-> verified all 2 files from the archive\n")) << err_;
  }
  // A typed name matches without regard to case: both entries.
  ASSERT_EQ(run("t -np arc.oxa READ.TXT"), 0) << err_;
  EXPECT_TRUE(has("-> verified 2 of 2 files from the archive\n")) << err_;
}

TEST_F(CollectionTool, TwoEntriesOfOneNameOnDiskMeetThePolicyAndAreReported) {
  // What a case pair becomes on a file system that ignores case.
  write_file("arc.oxa", make_archive({{"a.txt", "first"}, {"a.txt", "second"}}));
  struct Case {
    const char* policy;
    int status;
    const char* notice;
    const char* kept;
    const char* beside;
  };
  // With -s the second entry is dropped and the status is 1; with -o it replaces the first; with
  // -r it lands beside it as a_.txt.
  const Case cases[] = {
      {"-s", 1, "skipped", "first", nullptr},
      {"-o", 0, "overwritten", "second", nullptr},
      {"-r", 0, "renamed", "first", "second"},
  };
  for (const Case& c : cases) {
    // The outcome must follow the order in the archive, not which of two parallel jobs finishes
    // first.
    for (const char* jobs : {"-j1", "-j2"}) {
      SCOPED_TRACE(std::string(c.policy) + " " + jobs);
      fs::remove_all("out");
      fs::create_directories("out");
      EXPECT_EQ(run(std::string("x -np ") + c.policy + " " + jobs + " ../arc.oxa", "out"), c.status) << err_;
      EXPECT_TRUE(has("\"a.txt\" has the name on disk of a file extracted before it, " + std::string(c.notice)))
          << err_;
      EXPECT_EQ(read_file("out/a.txt"), c.kept);
      if (c.beside != nullptr) {
        EXPECT_EQ(read_file("out/a_.txt"), c.beside);
      }
    }
  }
}

}  // namespace
