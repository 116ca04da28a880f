// The archive tool on a filesystem that others share, run as a subprocess:
// links planted below the target and at every work-file name, damaged
// entries over the user's files, names that could not come back, the
// archive meeting itself, permission bits and times, extraction into a
// chosen folder, and two processes changing one archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "archive/archive_format.h"
#include "archive/safe_files.h"
#include "archive/tests/archive_test_util.h"
#include "core/tests/permission_bound.h"

namespace {

using namespace orrisk_test;

struct ToolRun {
  int status = -1;
  std::string err;
};

class HostileFiles : public TempDirTest {
 protected:
  void TearDown() override {
    if (held_ >= 0) close(held_);
    TempDirTest::TearDown();
  }
  // A clean test folder for the next case.
  void reset() {
    if (held_ >= 0) close(held_);
    held_ = -1;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  fs::path at(const std::string& name) const { return dir_ / name; }
  // Runs the tool in `cwd` (below the test directory) after the shell
  // words `prefix`; stderr goes to a file of its own outside the test
  // folder, so runs may overlap and listings of the folder stay clean.
  ToolRun run(const std::string& arguments, const std::string& cwd = ".", const std::string& prefix = "") {
    const fs::path err = dir_.string() + ".err" + std::to_string(++runs_);
    const std::string command = "cd '" + at(cwd).string() + "' && export TZ=UTC && " + prefix + "'" ORRISK_PATH "' " +
                                arguments + " 2> '" + err.string() + "' < /dev/null";
    const int status = std::system(command.c_str());
    ToolRun r;
    r.err = read_file(err);
    fs::remove(err);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
    return r;
  }
  // Everything below the test folder, links and hidden files included.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& f : fs::recursive_directory_iterator(dir_)) names.push_back(fs::relative(f.path(), dir_).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void expect_no_work_files() {
    for (const std::string& name : files()) {
      const std::string base = fs::path(name).filename().string();
      EXPECT_NE(base[0], '.') << name;
    }
  }
  std::vector<std::string> stored_names() {
    orrisk::ArchiveState state;
    std::vector<std::string> names;
    if (orrisk::open_archive(state, at("arc.oxa").string(), nullptr)) {
      for (const orrisk::ArchiveEntry& e : state.entries) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  mode_t mode(const std::string& name) {
    struct stat st;
    return lstat(at(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  bool is_link(const std::string& name) { return fs::is_symlink(fs::symlink_status(at(name))); }
  // An archive of one text file made by the tool, so that its entry is
  // coded; `damage` flips a byte of the coded data.
  void coded_archive(const std::string& name, bool damage) {
    write_file(at(name), text_data(60));
    ASSERT_EQ(run("a -np arc.oxa " + name).status, 0);
    fs::remove(at(name));
    if (!damage) return;
    std::string bytes = read_file(at("arc.oxa"));
    orrisk::ArchiveState state;
    ASSERT_TRUE(orrisk::open_archive(state, at("arc.oxa").string(), nullptr));
    const orrisk::ArchiveEntry& e = state.entries.at(0);
    ASSERT_EQ(e.method, orrisk::kMethodAmbrix);
    bytes[static_cast<size_t>(e.data_position + e.compressed_size / 2)] ^= 0x40;
    write_file(at("arc.oxa"), bytes);
  }
  // Holds the archive's lock the way another run of the tool would.
  void hold_lock(int operation) {
    held_ = open(orrisk::lock_file_path(at("arc.oxa").string()).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(held_, 0);
    ASSERT_EQ(flock(held_, operation), 0);
  }

  std::atomic<int> runs_{0};
  int held_ = -1;
};

struct Case {
  const char* what;
  std::function<void()> setup;
  const char* arguments;
  const char* cwd;
  int status;
  const char* message;  // a piece of the output, "" for none
  std::function<void()> check;
};

TEST_F(HostileFiles, Cases) {
  const std::string text = text_data(60);
  auto linked_folder = [&] {
    write_file(at("arc.oxa"), make_archive({{"sub/evil", "data"}, {"fine.txt", "fine"}}));
    fs::create_directories(at("out"));
    fs::create_directories(at("elsewhere"));
    fs::create_directory_symlink("../elsewhere", at("out/sub"));
  };
  auto nothing_elsewhere = [&] { EXPECT_TRUE(fs::is_empty(at("elsewhere"))); };
  auto dangling_link = [&] {
    coded_archive("evil.txt", false);
    fs::create_directories(at("out"));
    fs::create_directories(at("elsewhere"));
    fs::create_symlink("../elsewhere/gone", at("out/evil.txt"));
  };
  // Links at every name a work file had before it got a random one.
  auto planted_links = [&](bool lock_too) {
    coded_archive("a.txt", false);
    write_file(at("b.txt"), text_data(30));
    fs::create_directories(at("elsewhere"));
    fs::create_directories(at("out"));
    for (const char* name : {"arc.tmp", "arc_.tmp", ".arc.a.tmp", ".arc.v.tmp", ".arc.x.tmp", ".arc.t.tmp",
                             ".arc_.x.tmp", ".arc_.t.tmp", ".arc.oxa.tmp"}) {
      fs::create_symlink(at("elsewhere/v"), at(name));
    }
    if (lock_too) fs::create_symlink(at("elsewhere/v"), at(".arc.oxa.lock"));
  };
  auto nothing_through_links = [&] {
    EXPECT_TRUE(fs::is_empty(at("elsewhere")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("arc.oxa"))));
    EXPECT_TRUE(is_link(".arc.x.tmp"));
  };
  auto damaged = [&] {
    coded_archive("a.txt", true);
    fs::create_directories(at("out"));
  };
  auto tree = [&] {
    RawEntry e{"d/e/f.txt", "contents"};
    e.time = 1234567890;
    write_file(at("arc.oxa"), make_archive({e}));
    fs::create_directories(at("out"));
  };
  auto tree_modes = [&](mode_t folder, mode_t file) {
    return [=] {
      EXPECT_EQ(mode("out/d"), folder);
      EXPECT_EQ(mode("out/d/e"), folder);
      EXPECT_EQ(mode("out/d/e/f.txt"), file);
    };
  };
  std::string archive_before;
  auto keep_archive = [&] { archive_before = read_file(at("arc.oxa")); };
  auto archive_unchanged = [&] { EXPECT_EQ(read_file(at("arc.oxa")), archive_before); };

  const Case cases[] = {
      // Links below the target are never followed, with one worker or many.
      {"linked folder", linked_folder, "x -np -j1 ../arc.oxa", "out", 1,
       "sub/evil (path goes through a link, not extracted)\n",
       [&] {
         nothing_elsewhere();
         EXPECT_EQ(read_file(at("out/fine.txt")), "fine");
       }},
      {"linked folder, side by side", linked_folder, "x -np -j4 ../arc.oxa", "out", 1,
       "sub/evil (path goes through a link, not extracted)\n", nothing_elsewhere},
      {"linked folder below -C", linked_folder, "x -np -C out arc.oxa", ".", 1,
       "sub/evil (path goes through a link, not extracted)\n", nothing_elsewhere},
      {"dangling link at the name", dangling_link, "x -np -j1 ../arc.oxa", "out", 1,
       "evil.txt (file already exists)\n",
       [&] {
         nothing_elsewhere();
         EXPECT_TRUE(is_link("out/evil.txt"));
       }},
      {"-o replaces the link itself", dangling_link, "x -np -o -j1 ../arc.oxa", "out", 0, "",
       [&] {
         nothing_elsewhere();
         EXPECT_FALSE(is_link("out/evil.txt"));
         EXPECT_EQ(read_file(at("out/evil.txt")), text);
       }},
      // Work files never open a name that existed before.
      {"add past planted links", [&] { planted_links(false); }, "a -np arc.oxa b.txt", ".", 0, "",
       [&] {
         nothing_through_links();
         EXPECT_EQ(stored_names(), (std::vector<std::string>{"a.txt", "b.txt"}));
       }},
      {"test past planted links", [&] { planted_links(false); }, "t -np -j1 arc.oxa", ".", 0, "",
       nothing_through_links},
      {"extract past planted links", [&] { planted_links(false); }, "x -np -C out arc.oxa", ".", 0, "",
       [&] {
         nothing_through_links();
         EXPECT_EQ(read_file(at("out/a.txt")), text);
       }},
      {"a link at the lock's name", [&] { planted_links(true); }, "a -np arc.oxa b.txt", ".", 1,
       "cannot create the lock file beside the archive", nothing_through_links},
      // A damaged entry leaves nothing, and never replaces the user's file.
      {"-o with a damaged entry", [&] {
         damaged();
         write_file(at("out/a.txt"), "mine");
       },
       "x -np -o ../arc.oxa", "out", 1, "a.txt (error extracting file)\n",
       [&] {
         EXPECT_EQ(read_file(at("out/a.txt")), "mine");
         expect_no_work_files();
       }},
      {"failed output removed", damaged, "x -np -j1 ../arc.oxa", "out", 1, "a.txt (error extracting file)\n",
       [&] {
         EXPECT_FALSE(fs::exists(at("out/a.txt")));
         expect_no_work_files();
       }},
      {"failed stored output removed",
       [&] {
         RawEntry bad{"s.bin", "stored bytes"};
         bad.crc_of_data = false;
         bad.crc = 1;
         write_file(at("arc.oxa"), make_archive({bad}));
         fs::create_directories(at("out"));
       },
       "x -np -j4 ../arc.oxa", "out", 1, "s.bin (error extracting file)\n",
       [&] {
         EXPECT_FALSE(fs::exists(at("out/s.bin")));
         expect_no_work_files();
       }},
      {"-i keeps the bytes asked for", damaged, "x -np -i ../arc.oxa", "out", 0, "",
       [&] { EXPECT_TRUE(fs::is_regular_file(at("out/a.txt"))); }},
      // The archive never stores itself, its lock or its work files.
      {"self-inclusion",
       [&] {
         write_file(at("arc.oxa"), make_archive({{"old.txt", "old"}}));
         write_file(at("x.txt"), "x");
         write_file(at("sub/y.txt"), "y");
         write_file(at(".arc.oxa.AbCdEf123456.tmp"), "a killed run's");
         write_file(at(".arc.oxa.lock"), "");
         write_file(at("sub/.arc.oxa.lock"), "not ours: another folder");
       },
       "a -np arc.oxa .", ".", 0, "",
       [&] {
         EXPECT_EQ(stored_names(), (std::vector<std::string>{"old.txt", "sub/.arc.oxa.lock", "sub/y.txt", "x.txt"}));
       }},
      // Names that could not come back are not stored.
      {"a \"..\" argument",
       [&] {
         write_file(at("c/two.txt"), "two");
         write_file(at("w/c2/three.txt"), "three");
       },
       "a -np ../arc.oxa ../c/two.txt c2/three.txt", "w", 1,
       "../c/two.txt (unsafe path (absolute or with \"..\"), not added)\n",
       [&] { EXPECT_EQ(stored_names(), std::vector<std::string>{"c2/three.txt"}); }},
      {"backslashes are separators",
       [&] {
         write_file(at("arc.oxa"), make_archive({{"dir\\file", "x"}, {"..\\up", "y"}}));
         fs::create_directories(at("out"));
       },
       "x -np ../arc.oxa", "out", 1, "../up (unsafe path (absolute or with \"..\"), not extracted)\n",
       [&] {
         EXPECT_EQ(read_file(at("out/dir/file")), "x");
         EXPECT_FALSE(fs::exists(at("up")));
       }},
      // Modes and times of what extraction makes.
      {"folders under umask 022", tree, "x -np ../arc.oxa", "out", 0, "", tree_modes(0755, 0644)},
      {"folders under umask 077", tree, "umask 077 && x -np ../arc.oxa", "out", 0, "", tree_modes(0700, 0600)},
      {"time round trip", tree, "x -np ../arc.oxa", "out", 0, "",
       [&] {
         struct stat st;
         ASSERT_EQ(stat(at("out/d/e/f.txt").c_str(), &st), 0);
         EXPECT_EQ(st.st_mtime, 1234567890);
       }},
      {"test changes nothing",
       [&] {
         tree();
         fs::last_write_time(at("arc.oxa"), fs::file_time_type::clock::now() - std::chrono::hours(50));
         keep_archive();
       },
       "t -np arc.oxa", ".", 0, "",
       [&] {
         archive_unchanged();
         EXPECT_EQ(files(), (std::vector<std::string>{"arc.oxa", "out"}));
         EXPECT_LT(fs::last_write_time(at("arc.oxa")), fs::file_time_type::clock::now() - std::chrono::hours(49));
       }},
      // Extraction into a chosen folder.
      {"-C to a new folder", tree, "x -np -C new/deeper arc.oxa", ".", 0, "",
       [&] {
         EXPECT_EQ(read_file(at("new/deeper/d/e/f.txt")), "contents");
         EXPECT_EQ(mode("new/deeper"), 0755);
       }},
      {"-C to an existing folder",
       [&] {
         tree();
         write_file(at("there/own.txt"), "own");
       },
       "x -np -C there arc.oxa", ".", 0, "",
       [&] {
         EXPECT_EQ(read_file(at("there/d/e/f.txt")), "contents");
         EXPECT_EQ(read_file(at("there/own.txt")), "own");
       }},
      {"-C to a file",
       [&] {
         tree();
         write_file(at("plain"), "plain");
       },
       "x -np -C plain arc.oxa", ".", 1, "could not extract into \"plain\" (exists and is not a folder)!\n",
       [&] { EXPECT_EQ(read_file(at("plain")), "plain"); }},
      // The committed archive: a regular file with the old one's mode.
      {"archive keeps its mode",
       [&] {
         coded_archive("a.txt", false);
         fs::permissions(at("arc.oxa"), static_cast<fs::perms>(0640));
         write_file(at("b.txt"), "b");
       },
       "a -np arc.oxa b.txt", ".", 0, "", [&] { EXPECT_EQ(mode("arc.oxa"), 0640); }},
      // A dangling link at the other form's name is a name taken, like a
      // file there: the new form goes beside it, and nothing through it.
      {"c past a dangling link at the new name",
       [&] {
         coded_archive("a.txt", false);
         fs::create_directories(at("elsewhere"));
         fs::create_symlink(at("elsewhere/v"), at("arc.sfx"));
       },
       "c -np arc.oxa", ".", 0, "",
       [&] {
         EXPECT_TRUE(fs::is_empty(at("elsewhere")));
         EXPECT_TRUE(is_link("arc.sfx"));
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("arc_.sfx"))));
         EXPECT_FALSE(fs::exists(at("arc.oxa")));
       }},
      {"new archive under umask 077", [&] { write_file(at("b.txt"), "b"); }, "umask 077 && a -np arc.oxa b.txt",
       ".", 0, "",
       [&] {
         EXPECT_EQ(mode("arc.oxa"), 0600);
         expect_no_work_files();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.setup();
    std::string arguments = c.arguments;
    std::string prefix;
    const size_t words = arguments.find(" && ");
    if (words != std::string::npos) {
      prefix = arguments.substr(0, words + 4);
      arguments = arguments.substr(words + 4);
    }
    const ToolRun r = run(arguments, c.cwd, prefix.empty() ? "umask 022 && " : prefix);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    c.check();
  }
}

// Read-only media: nothing can be made beside the archive, so x restores
// beside its target and t in the system's folder for temporary files.
TEST_F(HostileFiles, ArchiveInAFolderNoOneMayWrite) {
  fs::create_directories(at("ro"));
  write_file(at("ro/arc.oxa"), make_archive({{"d/f.txt", "contents"}}));
  fs::permissions(at("ro"), static_cast<fs::perms>(0555));
  const std::string bound = orrisk::permission_bound_prefix();
  const ToolRun test = run("t -np ro/arc.oxa", ".", bound);
  const ToolRun extract = run("x -np -C out ro/arc.oxa", ".", bound);
  fs::permissions(at("ro"), static_cast<fs::perms>(0755));
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(read_file(at("out/d/f.txt")), "contents");
  expect_no_work_files();
}

// Work files on another filesystem than the target cannot be renamed
// there: the file is copied into a new one beside its final name, then
// renamed the same way.
TEST_F(HostileFiles, TargetOnAnotherFilesystem) {
  struct stat shm;
  struct stat here;
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second filesystem at /dev/shm";
  }
  const fs::path away = fs::path("/dev/shm") / dir_.filename();
  fs::remove_all(away);
  fs::create_directories(away);
  write_file(at("t.txt"), text_data(50));
  // A name near the filesystem's limit leaves no room for a work file
  // named after it in full.
  const std::string longest = std::string(247, 'n') + ".txt";
  write_file(at(longest), "long");
  ASSERT_EQ(run("a -np " + (away / "arc.oxa").string() + " t.txt " + longest).status, 0);
  write_file(at("out/t.txt"), "older");
  fs::remove(at("t.txt"));
  const ToolRun r = run("x -np -o -C out " + (away / "arc.oxa").string(), ".", "umask 022 && ");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("out/t.txt")), text_data(50));
  EXPECT_EQ(read_file(at("out/" + longest)), "long");
  EXPECT_EQ(mode("out/t.txt"), 0644);
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(away)) left.push_back(f.path().filename().string());
  fs::remove_all(away);
  EXPECT_EQ(left, std::vector<std::string>{"arc.oxa"});
  expect_no_work_files();
}

class ArchiveLock : public HostileFiles {};

TEST_F(ArchiveLock, AChangeWaitsABoundedTimeAndChangesNothing) {
  coded_archive("a.txt", false);
  write_file(at("b.txt"), "b");
  const std::string before = read_file(at("arc.oxa"));
  hold_lock(LOCK_EX);
  // Every changing command waits, side by side so the test waits once.
  const char* changes[] = {"a -np arc.oxa b.txt", "d -np arc.oxa a.txt", "c -np arc.oxa"};
  ToolRun results[3];
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) runs.emplace_back([&, i] { results[i] = run(changes[i]); });
  for (std::thread& t : runs) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].status, 1) << changes[i];
    EXPECT_NE(results[i].err.find("could not open archive \"arc.oxa\" (archive is in use by another process)!\n"),
              std::string::npos)
        << results[i].err;
  }
  EXPECT_EQ(read_file(at("arc.oxa")), before);
  EXPECT_FALSE(fs::exists(at("arc.sfx")));
  close(held_);
  // Readers share.
  hold_lock(LOCK_SH);
  EXPECT_EQ(run("t -np arc.oxa").status, 0);
  EXPECT_EQ(run("l -np arc.oxa").status, 0);
  close(held_);
  held_ = -1;
  EXPECT_EQ(run("a -np arc.oxa b.txt").status, 0);
  EXPECT_FALSE(fs::exists(orrisk::lock_file_path(at("arc.oxa").string())));
}

// Two adds on one archive, started together or one shortly after the
// other: every run that succeeds has all its files in the archive, which
// always opens and keeps what it had.
TEST_F(ArchiveLock, ConcurrentAddsKeepEveryFile) {
  const int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    reset();
    write_file(at("arc.oxa"), make_archive({{"base.txt", "base"}}));
    std::vector<std::string> lists[2];
    for (int side = 0; side < 2; ++side) {
      for (int f = 0; f < 6; ++f) {
        const std::string name = std::string(side == 0 ? "p" : "q") + std::to_string(f) + ".txt";
        write_file(at(name), text_data(3000 + 200 * f + side));
        lists[side].push_back(name);
      }
    }
    ToolRun results[2];
    std::thread other([&] {
      // The later rounds start the second run a little later.
      if (round >= 3) std::this_thread::sleep_for(std::chrono::milliseconds(30 * (round - 2)));
      std::string names;
      for (const std::string& n : lists[1]) names += " " + n;
      results[1] = run("a -np -j2 arc.oxa" + names);
    });
    std::string names;
    for (const std::string& n : lists[0]) names += " " + n;
    results[0] = run("a -np -j2 arc.oxa" + names);
    other.join();
    const std::vector<std::string> stored = stored_names();
    ASSERT_FALSE(stored.empty()) << "the archive does not open";
    EXPECT_NE(std::find(stored.begin(), stored.end(), "base.txt"), stored.end());
    for (int side = 0; side < 2; ++side) {
      if (results[side].status != 0) {
        EXPECT_NE(results[side].err.find("archive is in use by another process"), std::string::npos)
            << results[side].err;
        continue;
      }
      for (const std::string& n : lists[side]) {
        EXPECT_NE(std::find(stored.begin(), stored.end(), n), stored.end()) << n;
      }
    }
    expect_no_work_files();
  }
}

}  // namespace
