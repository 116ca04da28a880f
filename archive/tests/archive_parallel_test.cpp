// Several conversions at once (-j8) against one at a time (-j1): the same
// archive bytes apart from the entry times, the same listings, output,
// summaries, rollbacks and extracted trees. The program runs as a
// subprocess, like a user would start it.
#include "archive/archive_parallel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "archive/tests/archive_test_util.h"

namespace {

using namespace orrisk_test;

#if defined(__SANITIZE_THREAD__)
constexpr int64_t kCorpusFileLimit = 50000;  // one file of each library at least
#elif defined(__SANITIZE_ADDRESS__)
constexpr int64_t kCorpusFileLimit = 150000;
#else
constexpr int64_t kCorpusFileLimit = INT64_MAX;
#endif

// Entry times and the header checks over them set to zero.
std::string mask_times(std::string archive) {
  size_t at = 0;
  while (at + 4 <= archive.size() && archive.compare(at, 4, "\xFF\xFF\xFF\xFF") != 0) {
    size_t end = archive.find('\0', at);
    if (end == std::string::npos || end + 22 > archive.size()) {
      ADD_FAILURE() << "entry header cut at " << at;
      break;
    }
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<uint8_t>(archive[end + 10 + i])) << (8 * i);
    archive.replace(end + 1, 4, 4, '\0');
    archive.replace(end + 18, 4, 4, '\0');
    at = end + 22 + size;
  }
  return archive;
}

// Listing times ("%d/%m/%y %H:%M" with or without seconds) blanked.
std::string mask_listing(std::string text) {
  auto fits = [&](size_t at, const char* shape) {
    for (size_t k = 0; shape[k] != '\0'; ++k) {
      if (at + k >= text.size()) return false;
      const char c = text[at + k];
      if (shape[k] == '9' ? (c < '0' || c > '9') : c != shape[k]) return false;
    }
    return true;
  };
  for (size_t at = 0; at < text.size(); ++at) {
    if (!fits(at, "99/99/99 99:99")) continue;
    const size_t length = fits(at + 14, ":99") ? 17 : 14;
    text.replace(at, length, "TIME");
  }
  return text;
}

// Every regular file below `root` by relative path, with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(root)) return files;
  for (const auto& f : fs::recursive_directory_iterator(root)) {
    if (f.is_regular_file()) files[fs::relative(f.path(), root).string()] = read_file(f.path());
  }
  return files;
}

class ParallelTool : public TempDirTest {
 protected:
  struct Run {
    int status;
    std::string err;
  };
  // Runs the tool in `cwd` (below the test directory) with stdin closed.
  Run run(const std::string& arguments, const std::string& cwd = ".", const std::string& prefix = "") {
    const fs::path err = dir_ / "err.txt";
    std::string command = "cd '" + (dir_ / cwd).string() + "' && " + prefix + "TZ=UTC '" ORRISK_PATH "' " + arguments +
                          " 2> '" + err.string() + "' < /dev/null";
    int status = std::system(command.c_str());
    Run r{WIFEXITED(status) ? WEXITSTATUS(status) : -1000, read_file(err)};
    fs::remove(err);
    return r;
  }
  // The same command with -j1 in `one` and with -j8 in `eight`: same status
  // and byte for byte the same output.
  void run_both(const std::string& command, const std::string& rest, const std::string& one, const std::string& eight,
                const std::string& prefix = "") {
    const Run a = run(command + " -np -j1 " + rest, one, prefix);
    const Run b = run(command + " -np -j8 " + rest, eight, prefix);
    EXPECT_EQ(a.status, b.status) << command << " " << rest;
    EXPECT_EQ(a.err, b.err) << command << " " << rest;
    last_ = a;
  }
  std::vector<std::string> files_in(const std::string& sub) {
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(dir_ / sub)) names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Run last_;
};

TEST_F(ParallelTool, CorpusArchiveListingsTreesAndTestsMatchOneThread) {
  // The wider corpus when it is configured, else testdata/ with its golden
  // files and tables.
#ifdef ORRISK_CORPUS
  const fs::path corpus = ORRISK_CORPUS;
#else
  const fs::path corpus = ORRISK_TESTDATA;
#endif
  int count = 0;
  for (const auto& f : fs::recursive_directory_iterator(corpus)) {
    if (!f.is_regular_file() || static_cast<int64_t>(f.file_size()) > kCorpusFileLimit) continue;
    const fs::path rel = fs::relative(f.path(), corpus);
    fs::create_directories((dir_ / "in" / rel).parent_path());
    fs::copy_file(f.path(), dir_ / "in" / rel);
    ++count;
  }
  ASSERT_GT(count, 8);
  for (const char* d : {"j1", "j8", "o1", "o8"}) fs::create_directories(dir_ / d);

  run_both("a", "all.oxa ../in", "j1", "j8");
  ASSERT_EQ(last_.status, 0) << last_.err;
  EXPECT_NE(last_.err.find("-> added " + std::to_string(count) + " of " + std::to_string(count)), std::string::npos);
  const std::string one = read_file(dir_ / "j1/all.oxa");
  EXPECT_EQ(mask_times(one), mask_times(read_file(dir_ / "j8/all.oxa")));
  EXPECT_EQ(files_in("j1"), std::vector<std::string>{"all.oxa"});
  EXPECT_EQ(files_in("j8"), std::vector<std::string>{"all.oxa"});

  for (const char* format : {"", "-sl", "-csv", "-sm"}) {
    const Run a = run(std::string("l -np ") + format + " all.oxa", "j1");
    const Run b = run(std::string("l -np ") + format + " all.oxa", "j8");
    EXPECT_EQ(mask_listing(a.err), mask_listing(b.err)) << format;
  }

  run_both("t", "all.oxa", "j1", "j8");
  EXPECT_NE(last_.err.find("-> verified all " + std::to_string(count) + " files"), std::string::npos) << last_.err;

  run_both("x", "../j1/all.oxa", "o1", "o8");
  EXPECT_EQ(last_.status, 0) << last_.err;
  const auto original = tree(dir_ / "in");
  EXPECT_TRUE(tree(dir_ / "o1/in") == original);
  EXPECT_TRUE(tree(dir_ / "o8/in") == original);
  EXPECT_EQ(files_in("j1"), std::vector<std::string>{"all.oxa"});
}

// The entries an add writes, converted in memory, are the committed golden
// files of testdata/ byte for byte, one thread or several; nothing but the
// archive is left, and extraction gives every original back.
TEST_F(ParallelTool, EntriesAreTheGoldenFiles) {
  struct Format {
    const char* folder;
    const char* golden;  // extension of the golden file
    int method;
    std::vector<std::string> inputs;  // extensions the archive sends to the library
  };
  const Format formats[] = {{"jpeg", ".vlx", orrisk::kMethodVelmar, {".jpg"}},
                            {"mp3", ".snq", orrisk::kMethodSondrel, {".mp3"}},
                            {"image", ".gmv", orrisk::kMethodGlimmet, {".pgm", ".ppm", ".pbm", ".bmp"}},
                            {"generic", ".axr", orrisk::kMethodAmbrix, {".txt", ".bin"}}};
  std::map<std::string, std::pair<int, std::string>> expected;  // stored name: method, golden bytes
  for (const Format& format : formats) {
    for (const auto& f : fs::directory_iterator(fs::path(ORRISK_TESTDATA) / format.folder)) {
      const fs::path input = f.path();
      if (!f.is_regular_file() ||
          std::find(format.inputs.begin(), format.inputs.end(), input.extension().string()) == format.inputs.end()) {
        continue;
      }
      fs::path golden = input;
      golden.replace_extension(format.golden);
      if (!fs::exists(golden)) continue;
      fs::create_directories(dir_ / "in" / format.folder);
      fs::copy_file(input, dir_ / "in" / format.folder / input.filename());
      expected["in/" + std::string(format.folder) + "/" + input.filename().string()] = {format.method,
                                                                                        read_file(golden)};
    }
  }
  ASSERT_GE(expected.size(), 20u);
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    const std::string out = std::string("out") + jobs;
    fs::create_directories(dir_ / out);
    const Run added = run(std::string("a -np ") + jobs + " arc.oxa ../in", out);
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(files_in(out), std::vector<std::string>{"arc.oxa"});
    orrisk::ArchiveState state;
    std::string reason;
    ASSERT_TRUE(orrisk::open_archive(state, (dir_ / out / "arc.oxa").string(), &reason)) << reason;
    const std::string bytes = read_file(dir_ / out / "arc.oxa");
    size_t compared = 0;
    for (const orrisk::ArchiveEntry& e : state.entries) {
      auto it = expected.find(e.name);
      if (it == expected.end()) continue;
      EXPECT_EQ(e.method, it->second.first) << e.name;
      EXPECT_TRUE(bytes.compare(static_cast<size_t>(e.data_position), e.compressed_size, it->second.second) == 0 &&
                  e.compressed_size == it->second.second.size())
          << e.name;
      ++compared;
    }
    orrisk::close_archive(state);
    EXPECT_EQ(compared, expected.size());
    const Run extracted = run(std::string("x -np ") + jobs + " arc.oxa", out);
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_TRUE(tree(dir_ / out / "in") == tree(dir_ / "in"));
  }
}

// Files that fail before conversion (a dangling link, a missing argument, a
// name given twice, names the archive holds) sit among many that succeed,
// under each existing-file policy; a write failure rolls the whole run back.
TEST_F(ParallelTool, FailuresAmongManyFilesMatchOneThread) {
  for (int i = 0; i < 24; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in/f%02d.txt", i);
    write_file(dir_ / name, i % 5 == 0 ? noise(3000 + 100 * i, i) : text_data(20 + 13 * i) + name);
  }
  fs::create_symlink("nowhere.txt", dir_ / "in/f07.lnk");
  write_file(dir_ / "old/in/f03.txt", "old three");
  write_file(dir_ / "old/in/f11.txt", "old eleven");
  write_file(dir_ / "old/in/f11_.txt", "old eleven renamed");
  ASSERT_EQ(run("a -np -j1 base.oxa in", "old").status, 0);
  const std::string base = read_file(dir_ / "old/base.oxa");

  for (const char* policy : {"", "-o", "-r"}) {
    for (const char* d : {"d1", "d8"}) {
      fs::create_directories(dir_ / d);
      write_file(dir_ / d / "arc.oxa", base);
    }
    run_both(std::string("a ") + policy, "arc.oxa ../in ../in/f05.txt ../missing.txt", "d1", "d8");
    SCOPED_TRACE(policy);
    EXPECT_EQ(last_.status, 1);
    EXPECT_NE(last_.err.find("in/f07.lnk (file does not exist)\n"), std::string::npos) << last_.err;
    EXPECT_NE(last_.err.find("../in/f05.txt (duplicate filenames and/or paths are not supported)\n"
                             "../missing.txt (file does not exist)\n"),
              std::string::npos)
        << last_.err;
    EXPECT_EQ(mask_times(read_file(dir_ / "d1/arc.oxa")), mask_times(read_file(dir_ / "d8/arc.oxa")));
    EXPECT_EQ(files_in("d8"), std::vector<std::string>{"arc.oxa"});
  }

  write_file(dir_ / "in/zz_big.bin", noise(400000, 99));
  for (const char* d : {"d1", "d8"}) write_file(dir_ / d / "arc.oxa", base);
  run_both("a", "arc.oxa ../in", "d1", "d8", "ulimit -f 200; trap '' XFSZ; ");
  EXPECT_NE(last_.err.find("-> ERROR updating archive (errors in temp file structure, rolling back)\n"),
            std::string::npos)
      << last_.err;
  for (const char* d : {"d1", "d8"}) {
    EXPECT_EQ(read_file(dir_ / d / "arc.oxa"), base) << d;
    EXPECT_EQ(files_in(d), std::vector<std::string>{"arc.oxa"}) << d;
  }
}

// A damaged entry among many fails alone, in list order, and leaves the
// others' results whole.
TEST_F(ParallelTool, DamagedEntryAmongManyMatchesOneThread) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("f" + std::to_string(i) + (i % 3 == 0 ? ".bin" : ".txt"));
    write_file(dir_ / "src" / names.back(), i % 3 == 0 ? noise(5000 + i, i) : text_data(40 + 7 * i));
  }
  ASSERT_EQ(run("a -np -j1 arc.oxa src", ".").status, 0);
  std::string archive = read_file(dir_ / "arc.oxa");
  // One byte in the data of the ninth entry.
  size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    size_t end = archive.find('\0', at);
    uint32_t size = 0;
    for (int k = 0; k < 4; ++k) size |= static_cast<uint32_t>(static_cast<uint8_t>(archive[end + 10 + k])) << (8 * k);
    at = end + 22 + size;
  }
  const std::string victim = archive.substr(at, archive.find('\0', at) - at);
  archive[archive.find('\0', at) + 22 + 10] ^= 0x20;
  write_file(dir_ / "bad.oxa", archive);

  run_both("t", "bad.oxa", ".", ".");
  EXPECT_NE(last_.err.find("-> verified 19 of 20 files from the archive\n"), std::string::npos) << last_.err;
  EXPECT_NE(last_.err.find(victim + " (CRC32 mismatch, file broken)\n"), std::string::npos) << last_.err;
  for (const char* d : {"o1", "o8"}) fs::create_directories(dir_ / d);
  run_both("x", "../bad.oxa", "o1", "o8");
  EXPECT_NE(last_.err.find(victim + " (error extracting file)\n"), std::string::npos) << last_.err;
  EXPECT_TRUE(tree(dir_ / "o1") == tree(dir_ / "o8"));
  EXPECT_GE(tree(dir_ / "o8").size(), 19u);
  for (const std::string& n : names) {
    if ("src/" + n != victim) {
      EXPECT_EQ(read_file(dir_ / "o8/src" / n), read_file(dir_ / "src" / n)) << n;
    }
  }
  // Again over the extracted trees: every file exists; then each is renamed
  // beside its twin, once also when two arguments name it.
  run_both("x", "../bad.oxa", "o1", "o8");
  EXPECT_NE(last_.err.find("src/" + names[0] + " (file already exists)\n"), std::string::npos) << last_.err;
  std::vector<std::string> whole;
  for (const std::string& n : names) {
    if ("src/" + n != victim) whole.push_back(n);
  }
  const std::string& twice = whole[0];
  run_both("x -r", "../bad.oxa src/" + twice + " src/" + whole[1] + " src/" + twice, "o1", "o8");
  EXPECT_NE(last_.err.find("-> extracted 2 of 2 files"), std::string::npos) << last_.err;
  EXPECT_TRUE(tree(dir_ / "o1") == tree(dir_ / "o8"));
  const std::string renamed = twice.substr(0, twice.find('.')) + "_" + twice.substr(twice.find('.'));
  EXPECT_EQ(read_file(dir_ / "o8/src" / renamed), read_file(dir_ / "src" / twice));
  // With the check off the broken file is extracted anyway, in both runs.
  for (const char* d : {"o1", "o8"}) fs::remove_all(dir_ / d / "src");
  run_both("x -i", "../bad.oxa", "o1", "o8");
  EXPECT_TRUE(tree(dir_ / "o1") == tree(dir_ / "o8"));
  for (const std::string& f : files_in(".")) EXPECT_NE(f[0], '.') << f;
}

// The pipeline under the commands: finishes strictly in order, never more
// than `window` jobs between prepare and finish nor more than `workers` at
// work, and after a stop hands every prepared job left to `discard`.
TEST(OrderedJobs, OrderWindowAndStop) {
  struct Case {
    int count, workers, window, stop_at;
  };
  for (const Case c : {Case{50, 4, 8, -1}, Case{50, 4, 8, 5}, Case{7, 8, 16, -1}, Case{30, 3, 1, 12}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " " << c.workers << " " << c.window << " " << c.stop_at);
    std::vector<int> finished, discarded;
    std::mutex mutex;
    std::set<int> worked;
    std::atomic<int> busy{0};
    std::atomic<int> most_busy{0};
    int prepared = 0;
    int widest = 0;
    orrisk::OrderedJobs jobs;
    jobs.prepare = [&](int i) {
      EXPECT_EQ(i, prepared);
      ++prepared;
      widest = std::max(widest, prepared - static_cast<int>(finished.size()));
      return i % 7 != 3;  // some fail at once and never reach a worker
    };
    jobs.work = [&](int i, int worker) {
      EXPECT_LT(worker, c.workers);
      int now = ++busy;
      int seen = most_busy.load();
      while (now > seen && !most_busy.compare_exchange_weak(seen, now)) {
      }
      // Later jobs finish first, which the order must not show.
      std::this_thread::sleep_for(std::chrono::microseconds(200 * ((c.count - i) % 5)));
      --busy;
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_NE(i % 7, 3);
      worked.insert(i);
    };
    jobs.finish = [&](int i) {
      if (i % 7 != 3) {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(worked.count(i), 1u) << i;
      }
      finished.push_back(i);
      return i != c.stop_at;
    };
    jobs.discard = [&](int i) { discarded.push_back(i); };
    const int done = orrisk::run_ordered_jobs(c.count, c.workers, c.window, jobs);
    const int expected = c.stop_at < 0 ? c.count : c.stop_at + 1;
    EXPECT_EQ(done, expected);
    ASSERT_EQ(static_cast<int>(finished.size()), expected);
    for (int i = 0; i < expected; ++i) EXPECT_EQ(finished[i], i);
    EXPECT_LE(widest, c.window);
    EXPECT_LE(most_busy.load(), c.workers);
    for (int i = 0; i < static_cast<int>(discarded.size()); ++i) EXPECT_EQ(discarded[i], expected + i);
    EXPECT_EQ(expected + static_cast<int>(discarded.size()), prepared);
  }
}

// A failed allocation in a worker or in a step on the calling thread stops
// the run where it happened and reaches the caller once every worker is
// joined; the jobs prepared after it are discarded, none finished.
TEST(OrderedJobs, LostMemoryStopsTheRunAndReachesTheCaller) {
  for (const bool in_worker : {true, false}) {
    SCOPED_TRACE(in_worker ? "in a worker" : "in finish");
    std::vector<int> finished, discarded;
    int prepared = 0;
    orrisk::OrderedJobs jobs;
    jobs.prepare = [&](int) { return ++prepared, true; };
    jobs.work = [&](int i, int) {
      if (in_worker && i == 6) throw std::bad_alloc();
    };
    jobs.finish = [&](int i) {
      if (!in_worker && i == 6) throw std::bad_alloc();
      finished.push_back(i);
      return true;
    };
    jobs.discard = [&](int i) { discarded.push_back(i); };
    EXPECT_THROW(orrisk::run_ordered_jobs(40, 4, 8, jobs), std::bad_alloc);
    ASSERT_EQ(finished.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(finished[i], i);
    ASSERT_FALSE(discarded.empty());
    EXPECT_EQ(discarded.front(), 6);
    EXPECT_EQ(6 + static_cast<int>(discarded.size()), prepared);
  }
}

// The sanitizers reserve far more address space than any limit below.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Under an address-space limit that leaves no room for a thread's stack the
// jobs still all run, on the threads that could be made or on the calling
// thread alone; before, the failed start ended the program with a signal.
TEST(OrderedJobs, WorkersThatCannotStartLeaveTheRunWhole) {
  for (const int room_mb : {0, 12}) {
    SCOPED_TRACE(room_mb);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      long pages = 0;
      FILE* statm = std::fopen("/proc/self/statm", "r");
      if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(3);
      std::fclose(statm);
      const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
      // Room for the jobs' own few allocations, and for one stack or none.
      const struct rlimit limit = {now + (2u << 20) + (static_cast<rlim_t>(room_mb) << 20), RLIM_INFINITY};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
      int finished = 0;
      orrisk::OrderedJobs jobs;
      jobs.prepare = [](int) { return true; };
      jobs.work = [](int, int) {};
      jobs.finish = [&](int i) { return finished++ == i; };
      jobs.discard = [](int) { _exit(4); };
      // Nothing may leave the child but its status.
      try {
        const int done = orrisk::run_ordered_jobs(20, 8, 8, jobs);
        _exit(done == 20 && finished == 20 ? 0 : 5);
      } catch (...) {
        _exit(6);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
#endif

// Of the jobs prepared, a worker takes the heaviest first; the results are
// still finished in list order.
TEST(OrderedJobs, HeaviestFirst) {
  const int count = 20;
  std::vector<int> started, finished;
  std::mutex mutex;
  std::condition_variable all_prepared;
  bool prepared = false;
  orrisk::OrderedJobs jobs;
  jobs.prepare = [](int) { return true; };
  // A job's weight is asked for as it is queued, so the last one asked for
  // is the moment every job waits in the queue; a flag raised in prepare
  // would come before the last job is queued.
  jobs.weight = [&](int i) {
    if (i == count - 1) {
      std::lock_guard<std::mutex> lock(mutex);
      prepared = true;
      all_prepared.notify_all();
    }
    return static_cast<int64_t>((i * 7) % count);
  };
  jobs.work = [&](int i, int) {
    std::unique_lock<std::mutex> lock(mutex);
    // The first job taken may be any; the rest wait until all are queued.
    all_prepared.wait(lock, [&] { return prepared; });
    started.push_back(i);
  };
  jobs.finish = [&](int i) {
    finished.push_back(i);
    return true;
  };
  jobs.discard = [](int) {};
  EXPECT_EQ(orrisk::run_ordered_jobs(count, 1, count, jobs), count);
  ASSERT_EQ(started.size(), static_cast<size_t>(count));
  for (size_t k = 2; k < started.size(); ++k) {
    EXPECT_GT(jobs.weight(started[k - 1]), jobs.weight(started[k])) << k;
  }
  for (int i = 0; i < count; ++i) EXPECT_EQ(finished[static_cast<size_t>(i)], i);
}

}  // namespace
