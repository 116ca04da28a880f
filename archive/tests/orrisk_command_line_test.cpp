// The archive tool and the self-extractor as scripts and people at a
// terminal use them: wrong command lines, --help and --version, the pause
// and the progress bars only at a terminal, -q, and loops that feed names
// through a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "archive/tests/archive_test_util.h"
#include "core/tests/permission_bound.h"
#include "core/tests/pseudo_terminal.h"

namespace {

using namespace orrisk_test;

// The tests look for this text with find() and put the "unknown switch" line directly in front of
// it. So the refusal has to be followed at once by the usage, while other output may still come
// earlier.
const std::string kUsageStart = "Bug reports: the suite's issue tracker.\n\nusage: Orrisk [command] [switches]";
const std::string kUsageEnd = "          Orrisk x -i archive.sfx\n";
// A full progress bar is 36 columns wide. The terminal test builds its partly filled bars to the
// same width, so the two must change together.
const std::string kFullBar = "[" + std::string(36, 'X') + "]";
// Under -q the whole of standard error is compared with text that begins here, so even an extra
// blank line in front of the summary would fail those tests.
const std::string kSummaryHead =
    "following files were not processed:\n"
    "-----------------------------------\n";

// Gives each test a fresh work folder with three input files and helpers that run the tools
// through the shell. shell() is the base of orrisk(), listing() and make_sfx(), and each call
// replaces out_ and err_, so a test has to check them before its next run. at_terminal() goes
// another way: it returns its own TerminalRun and leaves both members alone.
class OrriskCommandLine : public TempDirTest {
 protected:
  // The base class goes first because work_ is built from its dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    work_ = dir_ / "work";
    // Each file ends in its own name, so no two have the same contents and a mixed-up extraction
    // would show.
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(work_ / name, text_data(20) + name);
  }

  // Runs a shell line in the work folder with standard output and error in
  // files beside it; standard input is /dev/null unless `line` says
  // otherwise. Returns the exit status.
  int shell(const std::string& line) {
    // The redirections are added at the end, so they bind to the last command of the line: for a
    // piped loop that is the loop itself. Both output files lie beside the work folder rather than
    // in it, which keeps them out of files(). The paths stand in single quotes and so must not
    // contain one.
    const std::string command = "cd '" + work_.string() + "' && " + line + " > '" + (dir_ / "out.txt").string() +
                                "' 2> '" + (dir_ / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    out_ = read_file(dir_ / "out.txt");
    err_ = read_file(dir_ / "err.txt");
    // Exit statuses run from 0 to 255, so -1000 can't match an expected one if the shell did not
    // exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  }
  // The default input is appended as a redirection here; tests that call shell() directly write
  // their own.
  int orrisk(const std::string& arguments, const std::string& input = "< /dev/null") {
    return shell("'" ORRISK_PATH "' " + arguments + " " + input);
  }
  TerminalRun at_terminal(const std::string& line, const std::string& typed = "") {
    return run_in_terminal("cd '" + work_.string() + "' && " + line, typed, 30);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(work_)) names.push_back(f.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted and the expected lists must
    // be in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string listing(const std::string& archive) {
    // The tool prints listings to standard error, hence err_ is the result. EXPECT does not stop
    // the helper, so after a failed run the caller still gets the error text to compare.
    EXPECT_EQ(orrisk("l -q -sl " + archive), 0) << err_;
    return err_;
  }
  void make_sfx() {
    // The archive is named "box" but the file that appears is box.sfx. A failing ASSERT leaves
    // only this helper, not the test that called it.
    ASSERT_EQ(orrisk("a -q -sfx box a.txt b.txt"), 0) << err_;
    ASSERT_TRUE(fs::exists(work_ / "box.sfx"));
  }

  fs::path work_;
  std::string out_;
  std::string err_;
};

const std::vector<std::string> kInputs = {"a.txt", "b.txt", "c.txt"};

TEST_F(OrriskCommandLine, WrongCommandLinesEndWithUsageAnd255AndCreateNothing) {
  struct Case {
    const char* arguments;
    const char* refused;  // the unknown switch named before the usage, or null
  };
  // The rows cover a missing or unknown command, a missing archive name, unknown switches, and -j
  // with no digits, too many digits or a letter. The last row shows that -q does not silence the
  // usage.
  const Case cases[] = {
      {"", nullptr},
      {"q arc.oxa a.txt", nullptr},
      {"ax arc.oxa a.txt", nullptr},
      {"a", nullptr},
      {"l -np", nullptr},
      {"a -np -x arc.oxa a.txt", "-x"},
      {"a -np -Q arc.oxa a.txt", "-Q"},
      {"a --np arc.oxa a.txt", "--np"},
      {"a -np -j arc.oxa a.txt", "-j"},
      {"a -np -j1234567 arc.oxa a.txt", "-j1234567"},
      {"a -np -jx arc.oxa a.txt", "-jx"},
      {"a -np -sfxx arc.oxa a.txt", "-sfxx"},
      {"x -np - arc.oxa", "-"},
      {"t -q -bogus arc.oxa", "-bogus"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orrisk(c.arguments), 255) << c.arguments;
    // With a null `refused` only the usage is looked for; otherwise the switch must be quoted
    // exactly as typed, such as '-j1234567'.
    const std::string usage = (c.refused ? "unknown switch: '" + std::string(c.refused) + "'\n" : "") + kUsageStart;
    EXPECT_NE(err_.find(usage), std::string::npos) << c.arguments << "\n" << err_;
    // Compares the end of the output. The min() keeps the start from wrapping below zero: with 10
    // characters of output and a 34-character ending, substr() starts at 0 and the check fails
    // normally instead of throwing.
    EXPECT_EQ(err_.substr(err_.size() - std::min(err_.size(), kUsageEnd.size())), kUsageEnd) << c.arguments;
    EXPECT_EQ(out_, "") << c.arguments;
    EXPECT_EQ(files(), kInputs) << c.arguments;
  }

  // The self-extractor: its own commands and switches only (no -sfx).
  make_sfx();
  // These run after the first loop because box.sfx would break its check that only the inputs
  // exist. -sfx, which the archive tool accepts, must be refused here by name.
  const Case own_cases[] = {{"a -np x.oxa a.txt", nullptr}, {"-np", nullptr}, {"x -sfx", "-sfx"}, {"l -np -zz", "-zz"}};
  for (const Case& c : own_cases) {
    EXPECT_EQ(shell("./box.sfx " + std::string(c.arguments) + " < /dev/null"), 255) << c.arguments;
    const std::string usage = (c.refused ? "unknown switch: '" + std::string(c.refused) + "'\n" : "") +
                              "Bug reports: the suite's issue tracker.\n\nusage: box [command] [switches]";
    EXPECT_NE(err_.find(usage), std::string::npos) << c.arguments << "\n" << err_;
    EXPECT_EQ(files(), (std::vector<std::string>{"a.txt", "b.txt", "box.sfx", "c.txt"})) << c.arguments;
  }
}

TEST_F(OrriskCommandLine, HelpAndVersionAnswerOnStandardOutput) {
  make_sfx();
  struct Case {
    const char* line;
    const char* output_start;  // of standard output
    const char* output_end;
  };
  // "a -np --help" and "x -o --version" name no archive, so these switches have to be answered
  // before the command line is judged incomplete, which would end in 255.
  const Case cases[] = {
      {"'" ORRISK_PATH "' --help", "Bug reports: the suite's issue tracker.\n\nusage: Orrisk [command]",
       "          Orrisk x -i archive.sfx\n"},
      {"'" ORRISK_PATH "' -h", "Bug reports: the suite's issue tracker.\n\nusage: Orrisk", "archive.sfx\n"},
      {"'" ORRISK_PATH "' a -np --help", "Bug reports:", "archive.sfx\n"},
      {"'" ORRISK_PATH "' --version", "orrisk 0.7RC17\n", "orrisk 0.7RC17\n"},
      {"'" ORRISK_PATH "' x -o --version", "orrisk 0.7RC17\n", "orrisk 0.7RC17\n"},
      {"./box.sfx --help", "Bug reports: the suite's issue tracker.\n\nusage: box [command]", "          box l\n"},
      {"./box.sfx --version", "orrisk_sfx 0.7RC17\n", "orrisk_sfx 0.7RC17\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell(std::string(c.line) + " < /dev/null"), 0) << c.line;
    // rfind() with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(out_.rfind(c.output_start, 0), 0u) << c.line << "\n" << out_;
    const std::string end = c.output_end;
    EXPECT_EQ(out_.substr(out_.size() - std::min(out_.size(), end.size())), end) << c.line;
    // Help that was asked for leaves standard error empty, whereas the usage after a wrong command
    // line goes there and leaves standard output empty.
    EXPECT_EQ(err_, "") << c.line;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"a.txt", "b.txt", "box.sfx", "c.txt"}));
}

TEST_F(OrriskCommandLine, SwitchesEndWhereTheyShould) {
  // The case of the report: -q is a switch, not the archive's name.
  EXPECT_EQ(orrisk("a -np -q s.oxa a.txt"), 0) << err_;
  // Silence shows that -q took effect as a switch; the next checks show that the archive got the
  // name after it.
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(fs::exists(work_ / "-q"));
  EXPECT_EQ(listing("s.oxa"), "<OXA v0.7 ARCHIVE \"s.oxa\">\na.txt\n");
  // "--" still ends the switches, and after the archive name a dash is a
  // file name.
  EXPECT_EQ(orrisk("a -np -q -- -q.oxa b.txt"), 0) << err_;
  EXPECT_EQ(listing("-- -q.oxa"), "<OXA v0.7 ARCHIVE \"-q.oxa\">\nb.txt\n");
  // Here -x stands after the archive name, so it is looked up as a member and reported missing
  // with status 1, not refused with 255.
  EXPECT_EQ(orrisk("t -np -q s.oxa -x"), 1);
  EXPECT_EQ(err_, kSummaryHead + "-x (file not found in archive)\n");
}

TEST_F(OrriskCommandLine, PipedLoopKeepsEveryNameAndStatus) {
  // Without -np: a pause that read standard input would take the names
  // still waiting in the pipe.
  ASSERT_EQ(shell("ls *.txt | while read f; do '" ORRISK_PATH "' a loop.oxa \"$f\" 2>> log.txt; "
                  "echo $? >> status.txt; done"),
            0);
  // One line per run: three zeros mean the loop saw all three names. The shell expands *.txt
  // before the first name reaches the loop, so log.txt and status.txt are not among them.
  EXPECT_EQ(read_file(work_ / "status.txt"), "0\n0\n0\n");
  EXPECT_EQ(read_file(work_ / "log.txt").find("< press ENTER >"), std::string::npos);
  // Every run adds to the same archive, and the listing shows the newest entry first: c, b, a.
  EXPECT_EQ(listing("loop.oxa"), "<OXA v0.7 ARCHIVE \"loop.oxa\">\nc.txt\nb.txt\na.txt\n");

  // The same with a stand-alone tool, whose output is redirected.
  ASSERT_EQ(shell("ls a.txt b.txt | while read f; do '" ORRISK_PATH "' x -o loop.oxa \"$f\" 2>> log.txt; "
                  "echo $? >> status.txt; done"),
            0);
  // status.txt is appended to, so the three zeros from adding are followed by two from extracting.
  EXPECT_EQ(read_file(work_ / "status.txt"), "0\n0\n0\n0\n0\n");
}

TEST_F(OrriskCommandLine, RedirectedRunsWriteNoCarriageReturns) {
  struct Case {
    const char* arguments;
    int status;
    const char* shows;
  };
  // The rows build on one another and must stay in this order. The first creates arc.oxa with
  // three files, and the second fails on both names and leaves it at three. After c.txt is
  // deleted, the archive goes to SFX and back, and the listing finds two.
  const Case cases[] = {
      {"a arc.oxa a.txt b.txt c.txt", 0, "adding files to OXA archive \"arc.oxa\"...\nprocessed  3 of  3 files "},
      {"a -j1 arc.oxa a.txt gone.txt", 1, "processed  2 of  2 files "},
      {"t arc.oxa", 0, "verifiying files in OXA archive \"arc.oxa\"...\nprocessed  3 of  3 files "},
      {"x -o arc.oxa", 0, "extracting files from OXA archive \"arc.oxa\"...\nprocessed  3 of  3 files "},
      {"d arc.oxa c.txt", 0, "processed  1 of  1 files "},
      {"c arc.oxa", 0, "to SFX...\nconverted archive  "},
      {"c arc.sfx", 0, "to OXA...\nconverted archive  "},
      {"l arc.oxa", 0, "TOTAL 2 FILES"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orrisk(c.arguments), c.status) << c.arguments << "\n" << err_;
    EXPECT_EQ(err_.find('\r'), std::string::npos) << c.arguments << "\n" << err_;
    EXPECT_EQ(err_.find("< press ENTER >"), std::string::npos) << c.arguments;
    EXPECT_NE(err_.find(c.shows), std::string::npos) << c.arguments << "\n" << err_;
    // Listing draws no bar; every other command must finish with a full one followed by a newline.
    if (c.arguments[0] != 'l') {
      EXPECT_NE(err_.find(kFullBar + "\n"), std::string::npos) << c.arguments;
    }
  }
}

TEST_F(OrriskCommandLine, QuietLeavesFailuresAndListings) {
  make_sfx();
  struct Case {
    std::string line;
    int status;
    std::string err;
  };
  const std::string box = "'" ORRISK_PATH "' ";
  // Order matters here as well: the second row needs a.txt already stored, and "a -q arc.sfx"
  // needs the file that "c -q arc.oxa" made.
  const Case cases[] = {
      {box + "a -q arc.oxa a.txt b.txt", 0, ""},
      {box + "a -q arc.oxa a.txt gone.txt", 1,
       kSummaryHead + "a.txt (file exists in archive, skipped)\ngone.txt (file does not exist)\n"},
      {box + "t -q arc.oxa", 0, ""},
      {box + "x -q -o arc.oxa", 0, ""},
      {box + "l -q -sl arc.oxa", 0, "<OXA v0.7 ARCHIVE \"arc.oxa\">\na.txt\nb.txt\n"},
      {box + "d -q arc.oxa b.txt", 0, ""},
      {box + "c -q arc.oxa", 0, ""},
      {box + "l -q missing.oxa", 1, "archive \"missing.oxa\" does not exist!\n\n"},
      {box + "a -q arc.sfx", 1, "nothing to do!\n\n"},
      {"./box.sfx t -q", 0, ""},
      {"./box.sfx l -q -sl", 0, "<SFX v0.7 ARCHIVE \"box.sfx\">\na.txt\nb.txt\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell(c.line + " < /dev/null"), c.status) << c.line;
    // An exact comparison, so any progress or closing message that slips past -q fails the row.
    EXPECT_EQ(err_, c.err) << c.line;
    EXPECT_EQ(out_, "") << c.line;
  }
}

TEST_F(OrriskCommandLine, ClearReasons) {
  write_file(work_ / "cut.oxa", "just some bytes, no archive behind them");
  EXPECT_EQ(orrisk("l -np cut.oxa"), 1);
  EXPECT_NE(err_.find("could not open archive \"cut.oxa\" (file is not a OXA archive (no trailer; truncated?))!\n"),
            std::string::npos)
      << err_;

  // A file that is there but cannot be read, for the superuser too.
  ASSERT_EQ(orrisk("a -q arc.oxa a.txt"), 0) << err_;
  write_file(work_ / "secret.txt", "secret");
  fs::permissions(work_ / "secret.txt", fs::perms::none);
  fs::copy_file(work_ / "arc.oxa", work_ / "sealed.oxa");
  fs::permissions(work_ / "sealed.oxa", fs::perms::none);
  // The prefixed commands may run as a different user, who must be able to enter and write both
  // folders; only the two files with no permissions should be what stops them.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(work_, fs::perms::all);
  // The superuser is not held back by file modes, so without this prefix the refusals below would
  // not occur when the tests run as root.
  const std::string as_user = orrisk::permission_bound_prefix();
  EXPECT_EQ(shell(as_user + "'" ORRISK_PATH "' a -q arc.oxa secret.txt < /dev/null"), 1);
  EXPECT_EQ(err_, kSummaryHead + "secret.txt (file does not exist (Permission denied))\n");
  // An archive that cannot be read is no new archive: nothing replaces it.
  EXPECT_EQ(shell(as_user + "'" ORRISK_PATH "' a -q sealed.oxa b.txt < /dev/null"), 1);
  EXPECT_EQ(err_, "could not open archive \"sealed.oxa\" (Permission denied)!\n\n");
  // The test needs read permission itself to compare. The copy was taken before both failed runs,
  // so equal bytes show that neither run changed its archive.
  fs::permissions(work_ / "sealed.oxa", fs::perms::owner_read);
  EXPECT_EQ(read_file(work_ / "sealed.oxa"), read_file(work_ / "arc.oxa"));
}

// What only happens at a terminal: the bars redrawn in place and the pause.
TEST_F(OrriskCommandLine, AtATerminal) {
  const std::string bar0 = "[" + std::string(36, ' ') + "]";
  // The bar counts finished files: while file 2 of 3 is processed, one is done and 36 * 1 / 3 = 12
  // columns are filled; during file 3 it is 24.
  const std::string bar12 = "[" + std::string(12, 'X') + std::string(24, ' ') + "]";
  const std::string bar24 = "[" + std::string(24, 'X') + std::string(12, ' ') + "]";
  // The typed newline answers the pause at the end of the run.
  TerminalRun run = at_terminal("'" ORRISK_PATH "' a -j1 arc.oxa a.txt b.txt c.txt", "\n");
  ASSERT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  // Each state ends in a carriage return so that the next overwrites it; only the final one ends
  // in a newline.
  EXPECT_NE(run.output.find("adding files to OXA archive \"arc.oxa\"...\n"
                            "processing file  1 of  3 " + bar0 + "\rprocessing file  2 of  3 " + bar12 +
                            "\rprocessing file  3 of  3 " + bar24 + "\rprocessed  3 of  3 files " + kFullBar +
                            "\n-> added 3 of 3 files to the archive\n\n\n< press ENTER >\n"),
            std::string::npos)
      << run.output;

  run = at_terminal("'" ORRISK_PATH "' c -np arc.oxa");
  EXPECT_EQ(run.status, 0) << run.output;
  // A conversion has two steps, so its middle state fills half the bar, 18 of 36 columns.
  EXPECT_NE(run.output.find("converting archive " + bar0 + "\rupdating archive   [" + std::string(18, 'X') +
                            std::string(18, ' ') + "]\rconverted archive  " + kFullBar +
                            "\n-> archive successfully converted\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("< press ENTER >"), std::string::npos);

  // The self-extractor started bare extracts, then waits for ENTER.
  fs::create_directories(work_ / "out");
  // Uses the arc.sfx left by the conversion above. Starting in an empty folder means the c.txt
  // compared below can only have come out of the archive.
  run = at_terminal("cd out && ../arc.sfx", "\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("-> extracted all 3 files from the archive\n\n\n< press ENTER >\n"), std::string::npos)
      << run.output;
  EXPECT_EQ(read_file(work_ / "out/c.txt"), read_file(work_ / "c.txt"));

  // No pause when either end is no terminal, nor with -q; none of these
  // would end if it waited, since nothing is typed.
  for (const char* line : {"'" ORRISK_PATH "' t arc.sfx 2> log.txt", "echo keep | '" ORRISK_PATH "' t arc.sfx",
                           "'" ORRISK_PATH "' t -q arc.sfx"}) {
    run = at_terminal(line);
    ASSERT_FALSE(run.timed_out) << line;
    EXPECT_EQ(run.status, 0) << line << run.output;
    EXPECT_EQ(run.output.find("< press ENTER >"), std::string::npos) << line;
  }
  // `run` still holds the last pass of the loop, so the -q line has to stay last in the list.
  EXPECT_EQ(run.output, "");
  // The first line of the loop sent its messages here, which shows that it did its work and did
  // not merely end early.
  EXPECT_NE(read_file(work_ / "log.txt").find("-> verified all 3 files"), std::string::npos);
}

}  // namespace
