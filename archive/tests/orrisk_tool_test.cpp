// The orrisk program run as a subprocess: command line, messages, exit
// status, progress, summary, damaged and hostile archives, failures that
// must leave the old archive intact, and the shared corpus round trip.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "archive/tests/archive_test_util.h"

namespace {

using namespace orrisk_test;

#if defined(__SANITIZE_ADDRESS__)
// Runs the orrisk executable through the shell and judges it from outside: by exit status, by the
// text it writes to stderr and by the files it leaves on disk. The fixture's run() starts one
// command, waits for it and stores its stderr in err_, which has() then searches. Because the next
// run() replaces err_, checks on messages have to come before it. Within a test the runs build on
// each other: an archive made by one is listed, damaged, extended or extracted by later ones in
// the same directory.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature instead of the macro tested above. The check
// is nested because a preprocessor without __has_feature could not parse the call inside one
// combined condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// BannerAndUsage compares this byte for byte with the end of stderr, so a change of spacing or
// wording in the tool's help has to be made here too.
const std::string kUsage =
    "Bug reports: the suite's issue tracker.\n"
    "\n"
    "usage: Orrisk [command] [switches] [name of archive] [files to process]\n"
    "\n"
    "commands:\n"
    " a    add/replace files\n"
    " d    delete files from archive\n"
    " c    convert archive to/from SFX\n"
    " x    extract files from archive\n"
    " t    test archive integrity\n"
    " l    list files in archive\n"
    "switches:\n"
    " --   stop processing switches\n"
    " -o   overwrite existing files\n"
    " -s   skip existing files (default)\n"
    " -r   rename on existing files\n"
    " -u   (with a) update: add new files, replace changed ones, keep the rest\n"
    " -i   (with x) ignore crc errors\n"
    " -sfx (with a) create sfx archive\n"
    " -sl  (with l) simple list format\n"
    " -sm  (with l) MultiArc list format\n"
    " -csv (with l) CSV list format\n"
    " -np  no pause after after processing\n"
    " -jN  process N files at the same time (default: one per processor)\n"
    " -C D (with x) extract into folder D, made when missing\n"
    " -q   quiet: no banner or progress, only failures and listings\n"
    "\n"
    "examples: Orrisk a archive.oxa *.jpg\n"
    "          Orrisk x -o archive.oxa lena.jpg\n"
    "          Orrisk x -i archive.sfx\n";

// The tests put this after a result line that already ends in a newline, so the two newlines at
// the front stand for two blank lines.
const std::string kSummaryHead =
    "\n\nfollowing files were not processed:\n"
    "-----------------------------------\n";

class OrriskTool : public TempDirTest {
 protected:
  // Runs the tool in `cwd` (below the test directory); stderr goes to
  // err.txt there. Returns the exit status.
  int run(const std::string& arguments, const std::string& cwd = ".", const std::string& prefix = "") {
    // The err.txt path is resolved after the cd, so dir_ has to be absolute. The prefix goes
    // between the cd and the tool and may hold whole shell statements, which must bring their own
    // "; " or "&& ". Arguments are left unquoted for the shell to split. TZ=UTC keeps the tool
    // independent of the machine's time zone, and with /dev/null as input a prompt reads end of
    // file instead of hanging the test.
    std::string command = "cd '" + (dir_ / cwd).string() + "' && " + prefix + "TZ=UTC '" ORRISK_PATH "' " +
                          arguments + " 2> '" + (dir_ / "err.txt").string() + "' < /dev/null";
    int status = std::system(command.c_str());
    err_ = read_file(dir_ / "err.txt");
    // Exit statuses lie between 0 and 255, so -1000 cannot match an expected one when the shell
    // itself ended abnormally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  }
  bool has(const std::string& text) const { return err_.find(text) != std::string::npos; }
  // Names of the files left next to the archive other than those given.
  std::vector<std::string> leftovers(const std::vector<std::string>& expected) {
    std::vector<std::string> extra;
    for (const auto& f : fs::directory_iterator(dir_)) {
      std::string name = f.path().filename().string();
      // Folders count as well, so a test that makes "out" has to list it. A name that is expected
      // but absent is not reported. Directory order is unspecified, which does not matter while
      // callers compare with an empty list.
      if (name != "err.txt" && std::find(expected.begin(), expected.end(), name) == expected.end()) {
        extra.push_back(name);
      }
    }
    return extra;
  }

  std::string err_;
};

TEST_F(OrriskTool, BannerAndUsage) {
  EXPECT_EQ(run(""), 255);
  // With a start position of 0, rfind can match only at index 0, so this tests for a prefix
  // without scanning the rest.
  EXPECT_EQ(err_.rfind("\n--> Orrisk Frontend v0.7RC17 (", 0), 0u) << err_;
  EXPECT_TRUE(has("<--\n--> Orrisk library v0.7RC17 (")) << err_;
  EXPECT_TRUE(has("\n--> contains: ")) << err_;
  EXPECT_TRUE(has("Ambrix v0.6e <--\nFree software; see the suite's README for terms.\n")) << err_;
  // Fatal on purpose: with a shorter err_ the unsigned subtraction below would wrap and substr
  // would throw.
  ASSERT_GE(err_.size(), kUsage.size());
  EXPECT_EQ(err_.substr(err_.size() - kUsage.size()), kUsage);
  EXPECT_TRUE(has("without warranty of any kind.\n\n" + kUsage));
  // An archive command without an archive, an unknown letter, a command with a letter too many and
  // a switch on its own all end in the usage text with status 255. Failures after the command line
  // is understood give 1 in the tests below.
  for (const char* args : {"l", "l -np", "q arc.oxa", "ax arc.oxa", "-np"}) {
    EXPECT_EQ(run(args), 255) << args;
    EXPECT_EQ(err_.substr(err_.size() - kUsage.size()), kUsage) << args;
  }
}

TEST_F(OrriskTool, CommandLineForms) {
  // A command and an archive but no files is a different case from bad usage: status 1, a short
  // message, and no empty archive left behind.
  EXPECT_EQ(run("a -np arc.oxa"), 1);
  EXPECT_TRUE(has("without warranty of any kind.\n\nnothing to do!\n\n")) << err_;
  EXPECT_FALSE(fs::exists(dir_ / "arc.oxa"));
  EXPECT_EQ(run("x -np missing.oxa"), 1);
  EXPECT_TRUE(has("archive \"missing.oxa\" does not exist!\n\n")) << err_;
  write_file(dir_ / "f.txt", text_data(20));
  // Without the "--" the archive name would start like a switch. The run after it needs the same
  // marker to reach the archive.
  EXPECT_EQ(run("a -np -- -a.oxa f.txt"), 0) << err_;
  EXPECT_TRUE(has("adding files to OXA archive \"-a.oxa\"...\n")) << err_;
  EXPECT_TRUE(fs::exists(dir_ / "-a.oxa"));
  // After the archive name a switch is a file name.
  EXPECT_EQ(run("x -np -- -a.oxa -o"), 1);
  EXPECT_TRUE(has("extracting files from OXA archive \"-a.oxa\"...\n")) << err_;
  EXPECT_TRUE(has("-> extracted 0 of 1 files from the archive\n" + kSummaryHead + "-o (file not found in archive)\n"))
      << err_;
  // Ordinary text gets the same message as an archive whose end is cut off, as DamagedArchive
  // checks.
  write_file(dir_ / "notes", "not an archive");
  EXPECT_EQ(run("l -np notes"), 1);
  EXPECT_TRUE(has("could not open archive \"notes\" (file is not a OXA archive (no trailer; truncated?))!\n\n")) << err_;
}

TEST_F(OrriskTool, ProgressSummaryAndExitStatus) {
  // Each file ends in its own name, so contents extracted under the wrong name would fail the
  // comparison further down.
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(dir_ / name, text_data(30) + name);
  EXPECT_EQ(run("a -np arc.oxa a.txt b.txt c.txt"), 0) << err_;
  // Off a terminal the bars before each file are left out; the closing
  // line stays.
  const std::string full = "[" + std::string(36, 'X') + "]";
  EXPECT_TRUE(has("adding files to OXA archive \"arc.oxa\"...\nprocessed  3 of  3 files " + full +
                  "\n-> added 3 of 3 files to the archive\n"))
      << err_;
  EXPECT_FALSE(has("following files"));

  // Neither file gets in: a.txt is already stored and skipping is the default, and gone.txt is not
  // on disk. Skipped files count as unprocessed, hence 0 of 2 and status 1.
  EXPECT_EQ(run("a -np arc.oxa a.txt gone.txt"), 1);
  EXPECT_TRUE(has("-> added 0 of 2 files to the archive\n" + kSummaryHead +
                  "a.txt (file exists in archive, skipped)\ngone.txt (file does not exist)\n"))
      << err_;

  EXPECT_EQ(run("t -np arc.oxa"), 0) << err_;
  EXPECT_TRUE(has("verifiying files in OXA archive \"arc.oxa\"...\n")) << err_;
  EXPECT_TRUE(has("-> verified all 3 files from the archive\n")) << err_;
  // Names match without regard to case. The wording changes too: a run without names that succeeds
  // throughout says "all 3", while a run with names counts against the names given, here "1 of 1".
  EXPECT_EQ(run("t -np arc.oxa B.TXT"), 0);
  EXPECT_TRUE(has("-> verified 1 of 1 files from the archive\n")) << err_;

  fs::create_directories(dir_ / "out");
  EXPECT_EQ(run("x -np ../arc.oxa", "out"), 0) << err_;
  EXPECT_TRUE(has("-> extracted all 3 files from the archive\n")) << err_;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(read_file(dir_ / "out" / name), text_data(30) + name);
  // The same extraction again without -o meets its own output, and the default is to skip and
  // report it.
  EXPECT_EQ(run("x -np ../arc.oxa", "out"), 1);
  EXPECT_TRUE(has("a.txt (file already exists)\n")) << err_;

  // One unknown name makes the status 1 but does not undo the rest: the listing below shows that
  // b.txt is gone from the archive.
  EXPECT_EQ(run("d -np arc.oxa b.txt nothing"), 1);
  EXPECT_TRUE(has("deleting files from OXA archive \"arc.oxa\"...\n")) << err_;
  EXPECT_TRUE(has("-> deleted 1 of 2 files from the archive\n" + kSummaryHead +
                  "nothing (file not found in archive)\n"))
      << err_;
  EXPECT_EQ(run("l -np -sl arc.oxa"), 0);
  EXPECT_TRUE(has("<OXA v0.7 ARCHIVE \"arc.oxa\">\na.txt\nc.txt\n")) << err_;
  // Checks that no temporary file survives the adds and the delete.
  EXPECT_EQ(leftovers({"a.txt", "b.txt", "c.txt", "arc.oxa", "out"}), std::vector<std::string>{});
}

TEST_F(OrriskTool, DamagedArchive) {
  // Noise ends up stored rather than compressed, and being added first it starts at offset 0,
  // which the offsets below rely on.
  write_file(dir_ / "s.bin", noise(2000));
  write_file(dir_ / "t.txt", text_data(50));
  write_file(dir_ / "u.txt", text_data(70));
  ASSERT_EQ(run("a -np arc.oxa s.bin t.txt u.txt"), 0) << err_;
  const std::string good = read_file(dir_ / "arc.oxa");
  // The stored file's data lies right after its 28-byte header.
  std::string altered = good;
  // Archive byte 128 is byte 100 of s.bin's data. Flipping one bit there breaks that file's
  // checksum only, so the other two entries must still verify and extract.
  altered[28 + 100] ^= 0x10;
  write_file(dir_ / "bad.oxa", altered);
  EXPECT_EQ(run("t -np bad.oxa"), 1);
  EXPECT_TRUE(has("-> verified 2 of 3 files from the archive\n" + kSummaryHead +
                  "s.bin (CRC32 mismatch, file broken)\n"))
      << err_;
  fs::create_directories(dir_ / "out");
  EXPECT_EQ(run("x -np ../bad.oxa", "out"), 1);
  EXPECT_TRUE(has("s.bin (error extracting file)\n")) << err_;
  EXPECT_EQ(read_file(dir_ / "out/t.txt"), text_data(50));
  EXPECT_EQ(read_file(dir_ / "out/u.txt"), text_data(70));

  // The lengths leave nothing, a few bytes, everything but the 12-byte trailer and one byte before
  // it, and everything but the last byte. A trailer that lacks a single byte counts as no trailer.
  for (size_t cut : {size_t(0), size_t(5), good.size() - 13, good.size() - 1}) {
    write_file(dir_ / "cut.oxa", good.substr(0, cut));
    EXPECT_EQ(run("t -np cut.oxa"), 1);
    EXPECT_TRUE(has("could not open archive \"cut.oxa\" (file is not a OXA archive (no trailer; truncated?))!\n\n")) << cut << err_;
  }
  std::string header = good;
  // Unlike damage to the data, which costs one file, a bad header keeps the whole archive from
  // opening.
  header[1] ^= 0x01;  // a name byte: caught by the header check
  write_file(dir_ / "head.oxa", header);
  EXPECT_EQ(run("l -np head.oxa"), 1);
  EXPECT_TRUE(has("could not open archive \"head.oxa\" (errors in archive structure)!\n\n")) << err_;
  // The trailer is put back after only 200 bytes, 172 of them s.bin's data after its 28-byte
  // header. The archive therefore passes the trailer check and has to fail on its entries, with
  // the other message.
  std::string truncated = good.substr(0, 200) + good.substr(good.size() - 12);
  write_file(dir_ / "trunc.oxa", truncated);
  EXPECT_EQ(run("x -np trunc.oxa"), 1);
  EXPECT_TRUE(has("(errors in archive structure)!")) << err_;
}

TEST_F(OrriskTool, HostileNamesStayInsideTheTarget) {
  // Four names that would leave the target, by a leading "..", by one further in, by a drive
  // prefix and by an absolute path, and then an ordinary one that must still be extracted after
  // them.
  write_file(dir_ / "evil.oxa", make_archive({{"../escaped.txt", "x"},
                                              {"sub/../../up.txt", "x"},
                                              {"c:drive.txt", "x"},
                                              {"/abs.txt", "x"},
                                              {"good/ok.txt", "fine"}}));
  // The target sits one level below the test directory, so a name that climbed out would land
  // where the checks below can see it.
  fs::create_directories(dir_ / "target");
  EXPECT_EQ(run("x -np ../evil.oxa", "target"), 1);
  const std::string unsafe = "(unsafe path (absolute or with \"..\"), not extracted)\n";
  EXPECT_TRUE(has("../escaped.txt " + unsafe)) << err_;
  EXPECT_TRUE(has("sub/../../up.txt " + unsafe)) << err_;
  EXPECT_TRUE(has("c:drive.txt " + unsafe)) << err_;
  EXPECT_TRUE(has("/abs.txt " + unsafe)) << err_;
  EXPECT_EQ(read_file(dir_ / "target/good/ok.txt"), "fine");
  EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "up.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  // The folder part of a refused name must not be created either.
  EXPECT_FALSE(fs::exists(dir_ / "target/sub"));
}

// A write failure during add (the file-size limit lowered) and a process
// killed in the middle of an add both leave the old archive as it was.
TEST_F(OrriskTool, InterruptedAddsLeaveTheArchive) {
  write_file(dir_ / "small.txt", text_data(20));
  ASSERT_EQ(run("a -np arc.oxa small.txt"), 0);
  const std::string before = read_file(dir_ / "arc.oxa");
  write_file(dir_ / "big.bin", noise(400000));
  write_file(dir_ / "more.txt", text_data(30));
  // The limit is 200 blocks of 512 or 1024 bytes, depending on the shell, so at most 204800 bytes.
  // Ignoring XFSZ passes to the tool and turns the signal into a failed write it can handle.
  // more.txt comes first and fits, which shows that the rollback takes back entries already added.
  // The limit ends with this shell.
  EXPECT_EQ(run("a -np arc.oxa more.txt big.bin", ".", "ulimit -f 200; trap '' XFSZ; "), 1);
  // The failed entry rolls the run back; the commit's failure ends the
  // command without the summary.
  EXPECT_TRUE(has("-> ERROR updating archive (errors in temp file structure, rolling back)\n")) << err_;
  EXPECT_FALSE(has("following files")) << err_;
  EXPECT_EQ(read_file(dir_ / "arc.oxa"), before);
  EXPECT_EQ(leftovers({"arc.oxa", "small.txt", "big.bin", "more.txt"}), std::vector<std::string>{});

  // Large enough to be still at work after 0.3 seconds, and smaller under the sanitizers, which
  // slow the tool down.
  write_file(dir_ / "huge.txt", text_data(kSanitized ? 40000 : 200000));
  // SIGKILL cannot be caught, so the tool gets no chance to tidy up. The wait makes sure it is
  // gone before the archive is read, and the closing true gives status 0 even if the tool had
  // already finished.
  std::string command = "cd '" + dir_.string() + "' && ('" ORRISK_PATH "' a -np arc.oxa huge.txt 2>/dev/null & " +
                        "pid=$!; sleep 0.3; kill -9 $pid; wait $pid) 2>/dev/null; true";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string after = read_file(dir_ / "arc.oxa");
  // Either killed before its commit (the old archive) or finished (both files).
  if (after != before) {
    EXPECT_EQ(run("t -np arc.oxa"), 0) << err_;
    EXPECT_TRUE(has("-> verified all 2 files from the archive\n")) << err_;
  }
}

TEST_F(OrriskTool, DroppedArchiveExtractsNextToItself) {
  write_file(dir_ / "src/pics/a.txt", text_data(10));
  write_file(dir_ / "src/pics/b/c.txt", "ccc");
  ASSERT_EQ(run("a -np ../box/arc.oxa pics", "src", "mkdir -p ../box && "), 0) << err_;
  // With the sources gone, the contents checked below can only come from the archive.
  fs::remove_all(dir_ / "src");
  // Relative path from elsewhere; off a terminal there is no pause.
  EXPECT_EQ(run("box/arc.oxa"), 0) << err_;
  EXPECT_TRUE(has("-> extracted all 2 files from the archive\n")) << err_;
  EXPECT_FALSE(has("< press ENTER >")) << err_;
  EXPECT_EQ(read_file(dir_ / "box/pics/a.txt"), text_data(10));
  EXPECT_EQ(read_file(dir_ / "box/pics/b/c.txt"), "ccc");
}

// Every file of testdata/ (inputs, golden files and tables) and, when it is
// configured, of the wider corpus into one archive, listed, tested and
// extracted back bit for bit (a share of it under the sanitizers).
TEST_F(OrriskTool, CorpusRoundTrip) {
  std::vector<fs::path> roots = {ORRISK_TESTDATA};
#ifdef ORRISK_CORPUS
  roots.push_back(ORRISK_CORPUS);
#endif
  // Parallel to sources: index i names the same file in both. The number of the root leads each
  // path, so equal relative paths in two roots become 0/x and 1/x instead of colliding.
  std::vector<fs::path> files;  // below in/, each root in a folder of its own
  std::vector<fs::path> sources;
  for (size_t r = 0; r < roots.size(); ++r) {
    for (const auto& f : fs::recursive_directory_iterator(roots[r])) {
      if (!f.is_regular_file()) continue;
      if (kSanitized && f.file_size() > 150000) continue;
      files.push_back(fs::path(std::to_string(r)) / fs::relative(f.path(), roots[r]));
      sources.push_back(f.path());
    }
  }
  // An empty test data folder would otherwise let the comparison loops pass without checking
  // anything.
  ASSERT_FALSE(files.empty());
  for (size_t i = 0; i < files.size(); ++i) {
    fs::create_directories((dir_ / "in" / files[i]).parent_path());
    fs::copy_file(sources[i], dir_ / "in" / files[i]);
  }
  ASSERT_EQ(run("a -np all.oxa in"), 0) << err_;
  EXPECT_TRUE(has("-> added " + std::to_string(files.size()) + " of " + std::to_string(files.size()))) << err_;
  EXPECT_EQ(run("l -np all.oxa"), 0);
  EXPECT_TRUE(has("TOTAL " + std::to_string(files.size()) + " FILES, ")) << err_;
  EXPECT_EQ(run("t -np all.oxa"), 0) << err_;
  fs::create_directories(dir_ / "out");
  ASSERT_EQ(run("x -np ../all.oxa", "out"), 0) << err_;
  for (size_t i = 0; i < files.size(); ++i) {
    // Entries keep the leading "in" of the folder named on the command line. The comparison is
    // with the original file, not the copy that was archived.
    EXPECT_EQ(read_file(dir_ / "out/in" / files[i]), read_file(sources[i])) << files[i];
  }
}

}  // namespace
