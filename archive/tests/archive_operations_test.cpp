// Add, replace, rename, delete, extract and test on an open archive, the
// method dispatch and its verification, and the four listing layouts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "archive/archive_format.h"
#include "archive/archive_read.h"
#include "archive/archive_write.h"
#include "archive/safe_files.h"
#include "archive/tests/archive_test_util.h"

namespace {

using namespace orrisk;
using namespace orrisk_test;

// Test libraries: each records the input names it was given.
std::vector<std::string> g_calls;
// Has to be set to the exact bytes of the file being added before empty_library runs; any other
// value makes the decoding step return different bytes.
std::string g_original;  // what the "lying" libraries pretend to restore

// Leaves the output untouched and reports failure. The recorded base name shows which file a
// conversion was started on, which is how tests tell an attempt on the source from a check on a
// work file.
bool refusing_library(const char* input, const char*, char*) {
  g_calls.push_back(base_name(input));
  return false;
}

// Succeeds with an output that decodes to something else.
bool wrong_library(const char* input, const char* output, char*) {
  // The same 16 bytes come out whichever way the conversion runs, so decoding this output cannot
  // give the source back unless the source is that very text.
  g_calls.push_back(base_name(input));
  write_file(output, "not what went in");
  return true;
}

// Succeeds with an empty output that "decodes" to the original.
bool empty_library(const char* input, const char* output, char*) {
  g_calls.push_back(base_name(input));
  // One function serves both directions and tells them apart by input size. Compressing a
  // non-empty file gives an empty output, and decoding that empty output gives g_original.
  write_file(output, file_size(input) == 0 ? g_original : "");
  return true;
}

// Fixture that works inside the temporary directory through relative paths. Each helper opens its
// own ArchiveState from arc.oxa, so an assertion sees what was committed to disk and not what an
// earlier state still held in memory.
class ArchiveOperations : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The call log is a global shared by the tests of the process, so calls from an earlier test
    // would otherwise be counted in this one.
    g_calls.clear();
    old_cwd_ = fs::current_path();
    // Extraction writes below the working directory.
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the process leaves dir_ before the base class tears down, and later
    // tests start from the directory they expect.
    fs::current_path(old_cwd_);
    TempDirTest::TearDown();
  }

  // Adds each (stored name, path) pair in one run and commits; returns the
  // failure reasons ("" for success) in order.
  std::vector<std::string> add(const std::vector<std::pair<std::string, std::string>>& files,
                               ExistingFilePolicy policy = ExistingFilePolicy::skip,
                               const MethodTable& methods = built_in_methods(), std::string* commit_reason = nullptr) {
    // One state serves the whole run, so a later pair is checked against the names that earlier
    // pairs have already added.
    ArchiveState state;
    std::string reason;
    EXPECT_TRUE(open_archive(state, "arc.oxa", &reason)) << reason;
    std::vector<std::string> reasons;
    for (const auto& f : files) {
      // Cleared for each file, so a success is reported as "" and does not carry the text of the
      // failure before it.
      reason.clear();
      ArchiveOptions options;
      options.policy = policy;
      add_file(state, methods, options, f.first, f.second, &reason);
      reasons.push_back(reason);
    }
    reason.clear();
    bool committed = commit_archive(state, &reason);
    // A failed commit is visible to the caller only through commit_reason; the returned list
    // covers the add_file calls alone.
    if (commit_reason != nullptr) *commit_reason = committed ? "" : reason;
    return reasons;
  }
  // Names come in the order of the archive's entries, which the ordering checks depend on. An
  // archive that cannot be opened gives an empty list.
  std::vector<std::string> stored_names() {
    ArchiveState state;
    std::vector<std::string> names;
    if (open_archive(state, "arc.oxa", nullptr)) {
      for (const ArchiveEntry& e : state.entries) names.push_back(e.name);
    }
    return names;
  }
  ArchiveEntry entry(const std::string& name) {
    ArchiveState state;
    EXPECT_TRUE(open_archive(state, "arc.oxa", nullptr));
    int i = find_entry(state, name);
    // A missing name gives a negative index. EXPECT is used because ASSERT cannot appear in a
    // function that returns a value, so the next line must guard the index itself and hand back a
    // default entry.
    EXPECT_GE(i, 0) << name;
    return i >= 0 ? state.entries[i] : ArchiveEntry();
  }
  std::string extract(const std::string& name, const std::string& output, ArchiveOptions options = {},
                      const MethodTable& methods = built_in_methods()) {
    ArchiveState state;
    std::string reason;
    EXPECT_TRUE(open_archive(state, "arc.oxa", &reason)) << reason;
    // The index from find_entry is passed on unchecked. For an unknown name extract_entry receives
    // a negative index and is expected to answer "file not found in archive".
    return extract_entry(state, methods, options, find_entry(state, name), output, &reason) ? "" : reason;
  }
  std::string test(const std::string& name, ArchiveOptions options = {}) {
    ArchiveState state;
    std::string reason;
    EXPECT_TRUE(open_archive(state, "arc.oxa", &reason)) << reason;
    return test_entry(state, built_in_methods(), options, find_entry(state, name), &reason) ? "" : reason;
  }

  // Work files and anything else hidden left in the test folder.
  std::vector<std::string> hidden_files() {
    std::vector<std::string> names;
    for (const auto& f : fs::recursive_directory_iterator(".")) {
      // The file name is tested and not the path, because each path of this walk begins with "./".
      // For "./sub/a.jpg" the character compared is the "a" of the last part.
      if (f.path().filename().string()[0] == '.') names.push_back(f.path().string());
    }
    return names;
  }

  fs::path old_cwd_;
};

TEST_F(ArchiveOperations, AddPoliciesAndOrder) {
  write_file("a.txt", text_data(50));
  write_file("photo.jpg", "not a jpeg at all, just text text text text text text text");
  write_file("c.bin", noise(3000));
  // Within one run the entries keep the order in which they were given.
  EXPECT_EQ(add({{"a.txt", "a.txt"}, {"photo.jpg", "photo.jpg"}, {"c.bin", "c.bin"}}),
            (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"a.txt", "photo.jpg", "c.bin"}));
  EXPECT_EQ(entry("a.txt").method, kMethodAmbrix);
  EXPECT_EQ(entry("c.bin").method, kMethodStored);  // noise does not shrink
  EXPECT_EQ(entry("c.bin").compressed_size, 3000u);

  // The lookup ignores case, so PHOTO.JPG collides with the stored photo.jpg. The default policy
  // then reports the skip as a reason.
  EXPECT_EQ(add({{"PHOTO.JPG", "photo.jpg"}}), std::vector<std::string>{"file exists in archive, skipped"});
  const std::string before = read_file("arc.oxa");
  // The new entry takes the changed name, with "_" put before the extension, and the entry already
  // stored keeps its own. Entries of a later run go in front of the older ones.
  EXPECT_EQ(add({{"photo.jpg", "photo.jpg"}}, ExistingFilePolicy::rename), std::vector<std::string>{""});
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"photo_.jpg", "a.txt", "photo.jpg", "c.bin"}));
  write_file("photo.jpg", text_data(80));
  EXPECT_EQ(add({{"photo.jpg", "photo.jpg"}}, ExistingFilePolicy::overwrite), std::vector<std::string>{""});
  // The replaced file moves to the front; the others keep their order.
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"photo.jpg", "photo_.jpg", "a.txt", "c.bin"}));
  // The size of the new text shows that the entry holds the new content and was not just moved to
  // the front.
  EXPECT_EQ(entry("photo.jpg").original_size, text_data(80).size());
  EXPECT_NE(read_file("arc.oxa"), before);
}

TEST_F(ArchiveOperations, AddRefusals) {
  write_file("f.txt", "some text");
  write_file("empty", "");
  // One character over the limit of 260.
  const std::string long_name(261, 'x');
  // All ten names go through a single run. A name repeated within the run gets the "duplicate"
  // reason, also when only its case differs, unlike a name from an earlier commit, which is
  // handled by the policy. The refused names do not stop the last one from being added.
  std::vector<std::string> reasons = add({{"f.txt", "f.txt"},
                                          {"f.txt", "f.txt"},
                                          {"F.TXT", "f.txt"},
                                          {long_name, "f.txt"},
                                          {"/abs", "f.txt"},
                                          {"\\abs", "f.txt"},
                                          {"c:abs", "f.txt"},
                                          {"gone", "gone"},
                                          {".", "."},
                                          {"empty", "empty"}});
  EXPECT_EQ(reasons, (std::vector<std::string>{"", "duplicate filenames and/or paths are not supported",
                                               "duplicate filenames and/or paths are not supported",
                                               "paths above 260 chars are not supported",
                                               "absolute paths not allowed in archive",
                                               "absolute paths not allowed in archive",
                                               "absolute paths not allowed in archive", "file does not exist",
                                               "file does not exist (not a regular file)", ""}));
  ArchiveEntry empty = entry("empty");
  // An empty file has nothing to shrink, so it is stored with both sizes zero, and extraction must
  // still create it, along with the missing directory "out".
  EXPECT_EQ(empty.method, kMethodStored);
  EXPECT_EQ(empty.original_size, 0u);
  EXPECT_EQ(empty.compressed_size, 0u);
  EXPECT_EQ(extract("empty", "out/empty"), "");
  EXPECT_EQ(read_file("out/empty"), "");
}

// Opening a path with no archive succeeds and gives an empty state, as add() expects. A commit
// with nothing added must then leave neither an archive nor a work file.
TEST_F(ArchiveOperations, NothingAddedCreatesNoArchive) {
  EXPECT_EQ(add({{"gone", "gone"}}), std::vector<std::string>{"file does not exist"});
  EXPECT_FALSE(fs::exists("arc.oxa"));
  EXPECT_EQ(hidden_files(), std::vector<std::string>{});
}

TEST_F(ArchiveOperations, PendingFileHasAFreshName) {
  // A file of the user's with a name close to the archive's; it must have the same content after
  // the commit.
  write_file("arc.tmp", "someone's file");
  ArchiveState state;
  ASSERT_TRUE(open_archive(state, "arc.oxa", nullptr));
  write_file("f.txt", text_data(5));
  std::string reason;
  ASSERT_EQ(add_file(state, built_in_methods(), ArchiveOptions(), "f.txt", "f.txt", &reason), AddOutcome::added)
      << reason;
  // Kept in a local because the name is needed again after the commit, to check that the work file
  // is gone.
  const std::string pending = state.pending_path;
  // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
  // name has this prefix. The rest of the name varies and is not compared.
  EXPECT_EQ(pending.rfind(".arc.oxa.", 0), 0u) << pending;
  EXPECT_TRUE(fs::is_regular_file(pending));
  ASSERT_TRUE(commit_archive(state, &reason)) << reason;
  EXPECT_EQ(read_file("arc.tmp"), "someone's file");
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(stored_names(), std::vector<std::string>{"f.txt"});
}

TEST_F(ArchiveOperations, DeleteEverythingLeavesTheTrailer) {
  write_file("a", text_data(10));
  write_file("b", "bbb");
  add({{"a", "a"}, {"b", "b"}});
  ArchiveState state;
  std::string reason;
  ASSERT_TRUE(open_archive(state, "arc.oxa", &reason));
  // Deletion ignores case too, and takes effect in the state at once: the second attempt on the
  // same entry fails before anything is committed.
  EXPECT_TRUE(delete_entry(state, "A", &reason));
  EXPECT_FALSE(delete_entry(state, "a", &reason));
  EXPECT_EQ(reason, "file not found in archive");
  EXPECT_TRUE(delete_entry(state, "b", &reason));
  ASSERT_TRUE(commit_archive(state, &reason)) << reason;
  // The length 12 is given because the literal contains zero bytes; without it the string would
  // end after the first four. An archive emptied by deletion stays on disk as this trailer,
  // whereas a run that adds nothing to a missing archive creates no file.
  EXPECT_EQ(read_file("arc.oxa"), std::string("\xFF\xFF\xFF\xFF\0\0\0\0OXA\x07", 12));
}

TEST_F(ArchiveOperations, FailedAddRollsBackTheRun) {
  write_file("a.txt", text_data(40));
  add({{"a.txt", "a.txt"}});
  const std::string before = read_file("arc.oxa");
  // A library whose empty output passes the check: the entry is written as
  // failed, and the whole run is rolled back at commit.
  write_file("b.txt", text_data(60));
  // Equal to the content of b.txt, so that decoding the empty output passes the comparison for
  // that file.
  g_original = text_data(60);
  MethodTable lying = {{nullptr, nullptr, nullptr, empty_library, nullptr}};
  std::string commit_reason;
  // For c.txt the fake decodes to text_data(60) while the source is text_data(40), so the check
  // rejects it and the file is stored. For b.txt the check passes with an empty output, and the
  // entry fails when it is written. The failure of b.txt then also undoes the good c.txt.
  EXPECT_EQ(add({{"c.txt", "a.txt"}, {"b.txt", "b.txt"}}, ExistingFilePolicy::skip, lying, &commit_reason),
            (std::vector<std::string>{"", "error compressing file"}));
  EXPECT_EQ(commit_reason, "errors in temp file structure, rolling back");
  EXPECT_EQ(read_file("arc.oxa"), before);
  EXPECT_EQ(hidden_files(), std::vector<std::string>{});
}

TEST_F(ArchiveOperations, DispatchByExtensionAndFirstBytes) {
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> calls;  // libraries reached, as input names
  };
  const std::string body = text_data(20);
  // A special library is tried when both the extension, in any case, and the first bytes fit; the
  // generic one follows. So photo.JPG with a fitting start is recorded twice, while photo.jpg
  // starting with "JP" goes to the generic library alone.
  const Case cases[] = {
      {"photo.JPG", "\xFF\xD8", {"photo.JPG", "photo.JPG"}},
      {"photo.jpeg", "\xFF\xD8", {"photo.jpeg", "photo.jpeg"}},
      {"photo.jpg", "JP", {"photo.jpg"}},
      {"song.mp3", "ID", {"song.mp3", "song.mp3"}},
      {"song.mp3", "KW", {"song.mp3"}},
      {"pic.pgm", "P5", {"pic.pgm", "pic.pgm"}},
      {"pic.bmp", "BM", {"pic.bmp", "pic.bmp"}},
      {"pic.bmp", "BX", {"pic.bmp"}},
      {"pic.hdr", "#?", {"pic.hdr"}},
      {"one", "x", {"one"}},  // fewer than two bytes: straight to the generic library
  };
  // Methods 1, 2, 4 refuse and the generic one "refuses" too: each reached
  // library appears once in the calls.
  MethodTable refusing = {{nullptr, refusing_library, refusing_library, refusing_library, refusing_library}};
  for (const Case& c : cases) {
    g_calls.clear();
    // The name "one" gets no body, which leaves a file of exactly one byte.
    write_file(c.name, c.head + (std::string(c.name) == "one" ? "" : body));
    MethodChoice choice = choose_method(refusing, c.name, "out.tmp", "verify.tmp", file_size(c.name), 0);
    EXPECT_EQ(choice.method, kMethodStored) << c.name;
    // Both calls of a two-call case carry the source name: after a refusal the next library starts
    // again from the source. No check runs on a refused output, or "out.tmp" would appear in the
    // list.
    EXPECT_EQ(g_calls, c.calls) << c.name << " " << c.head;
  }
}

// A library that claims success but writes a wrong output is caught by the
// check on add; the file falls back to the generic method or is stored, and
// comes back bit for bit.
TEST_F(ArchiveOperations, WrongLibraryOutputIsNeverStored) {
  const std::string jpeg_like = std::string("\xFF\xD8") + text_data(60);
  write_file("x.jpg", jpeg_like);
  MethodTable wrong_jpeg = built_in_methods();
  // Changes a copy of the built-in table, so the other methods stay real and extraction below
  // still uses the unmodified libraries.
  wrong_jpeg.convert[kMethodVelmar] = wrong_library;
  wrong_jpeg.convert_streams[kMethodVelmar] = nullptr;  // the fake is a file call
  EXPECT_EQ(add({{"x.jpg", "x.jpg"}}, ExistingFilePolicy::skip, wrong_jpeg), std::vector<std::string>{""});
  EXPECT_EQ(entry("x.jpg").method, kMethodAmbrix);
  // The fake runs twice: first on the source to compress it, then on the work file to decode it
  // for the comparison. The generic library that takes over is the real one and records nothing.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0], "x.jpg");
  EXPECT_TRUE(is_work_file_name(g_calls[1], "arc.oxa")) << g_calls[1];
  EXPECT_EQ(extract("x.jpg", "back/x.jpg"), "");
  EXPECT_EQ(read_file("back/x.jpg"), jpeg_like);

  write_file("y.txt", text_data(60));
  MethodTable wrong_generic = built_in_methods();
  wrong_generic.convert[kMethodAmbrix] = wrong_library;
  wrong_generic.convert_streams[kMethodAmbrix] = nullptr;
  EXPECT_EQ(add({{"y.txt", "y.txt"}}, ExistingFilePolicy::skip, wrong_generic), std::vector<std::string>{""});
  // With the generic method rejected there is no further library to try, so the file is stored.
  EXPECT_EQ(entry("y.txt").method, kMethodStored);
  EXPECT_EQ(extract("y.txt", "back/y.txt"), "");
  EXPECT_EQ(read_file("back/y.txt"), text_data(60));
}

TEST_F(ArchiveOperations, ExtractPoliciesAndDirectories) {
  write_file("src/sub/dir/a.jpg", text_data(30));
  add({{"sub/dir/a.jpg", "src/sub/dir/a.jpg"}});
  EXPECT_EQ(extract("SUB/DIR/A.JPG", "sub/dir/a.jpg"), "");
  EXPECT_TRUE(fs::is_directory("sub/dir"));
  // umask can be read only by setting it, so the old value is put back at once. With a mask of 022
  // the directory is expected to have 0777 & ~022 = 0755.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status("sub").permissions() & fs::perms::all), 0777 & ~mask);
  EXPECT_EQ(read_file("sub/dir/a.jpg"), text_data(30));
  write_file("sub/dir/a.jpg", "changed");
  // The default policy refuses an existing output and leaves its content as it was, which the next
  // check confirms.
  EXPECT_EQ(extract("sub/dir/a.jpg", "sub/dir/a.jpg"), "file already exists");
  EXPECT_EQ(read_file("sub/dir/a.jpg"), "changed");
  ArchiveOptions rename;
  rename.policy = ExistingFilePolicy::rename;
  // The existing file keeps its name; the extracted one goes beside it as a_.jpg.
  EXPECT_EQ(extract("sub/dir/a.jpg", "sub/dir/a.jpg", rename), "");
  EXPECT_EQ(read_file("sub/dir/a_.jpg"), text_data(30));
  ArchiveOptions overwrite;
  overwrite.policy = ExistingFilePolicy::overwrite;
  EXPECT_EQ(extract("sub/dir/a.jpg", "sub/dir/a.jpg", overwrite), "");
  EXPECT_EQ(read_file("sub/dir/a.jpg"), text_data(30));
  EXPECT_EQ(extract("nothing", "nothing"), "file not found in archive");
  EXPECT_EQ(test("Sub/Dir/A.jpg"), "");
  EXPECT_EQ(test("nothing"), "file not found in archive");
  EXPECT_EQ(hidden_files(), std::vector<std::string>{});
}

TEST_F(ArchiveOperations, AlteredDataAndIgnoredCrc) {
  write_file("s.bin", noise(500));
  write_file("t.txt", text_data(40));
  add({{"s.bin", "s.bin"}, {"t.txt", "t.txt"}});
  std::string bytes = read_file("arc.oxa");
  ArchiveEntry stored = entry("s.bin");
  ArchiveEntry coded = entry("t.txt");
  // The edits below depend on these methods: in a stored entry a changed byte passes straight into
  // the output, in a coded one it has to go through the decoder.
  ASSERT_EQ(stored.method, kMethodStored);
  ASSERT_EQ(coded.method, kMethodAmbrix);
  // Both flips hit entry data and leave headers and sizes alone, so the archive still opens and
  // the damage shows up per entry.
  bytes[stored.data_position + 10] ^= 0x01;
  bytes[coded.data_position + coded.compressed_size / 2] ^= 0x40;
  write_file("arc.oxa", bytes);
  EXPECT_EQ(test("s.bin"), "CRC32 mismatch, file broken");
  EXPECT_EQ(test("t.txt"), "CRC32 mismatch, file broken");
  // A wrong result is never left under the entry's name.
  EXPECT_EQ(extract("s.bin", "s.out"), "error extracting file");
  EXPECT_FALSE(fs::exists("s.out"));
  ArchiveOptions ignore;
  ignore.check_crc = false;
  EXPECT_EQ(test("s.bin", ignore), "");
  EXPECT_EQ(extract("s.bin", "s2.out", ignore), "");
  // Flipping a bit changes a value and not the length, so with the check off the output has its
  // full 500 bytes.
  EXPECT_EQ(read_file("s2.out").size(), 500u);
  // An entry whose library is missing from the build fails even so.
  MethodTable none = {{nullptr, nullptr, nullptr, nullptr, nullptr}};
  EXPECT_EQ(extract("t.txt", "t.out", ignore, none), "error extracting file");
  EXPECT_FALSE(fs::exists("t.out"));
}

TEST_F(ArchiveOperations, HostileNamesAreNotWritten) {
  // Extraction runs one level down, so a name that climbs with ".." would land in the test
  // directory, where the checks at the end can find it.
  fs::create_directories("out");
  // The archive bytes are built directly because add_file refuses absolute names.
  write_file("arc.oxa", make_archive({{"../escaped.txt", "x"},
                                      {"/tmp/abs.txt", "x"},
                                      {"c:drive.txt", "x"},
                                      {"a/../../up.txt", "x"},
                                      {"ok.txt", "fine"}}));
  fs::current_path("out");
  // The fixture's extract() expects arc.oxa in the current directory, which here is one level up,
  // so this opens it by its own path.
  auto run = [&](const std::string& name) {
    ArchiveState state;
    std::string reason;
    EXPECT_TRUE(open_archive(state, "../arc.oxa", &reason)) << reason;
    return extract_entry(state, built_in_methods(), ArchiveOptions(), find_entry(state, name), name, &reason) ? ""
                                                                                                             : reason;
  };
  const char* unsafe = "unsafe path (absolute or with \"..\"), not extracted";
  EXPECT_EQ(run("../escaped.txt"), unsafe);
  // The stored name has one leading slash, but the lookup reaches it through the spelling with
  // two; the refusal then comes from the path check and not from the lookup.
  EXPECT_EQ(run("//tmp/abs.txt"), unsafe);
  // A stored name that is not in its normal form is never found by name.
  EXPECT_EQ(run("/tmp/abs.txt"), "file not found in archive");
  EXPECT_EQ(run("c:drive.txt"), unsafe);
  EXPECT_EQ(run("a/../../up.txt"), unsafe);
  EXPECT_EQ(run("ok.txt"), "");
  fs::current_path("..");
  EXPECT_FALSE(fs::exists("escaped.txt"));
  EXPECT_FALSE(fs::exists("up.txt"));
  // Another program may own a file of this name in the shared directory, so it counts as a failure
  // only if it holds the entry's content.
  EXPECT_FALSE(fs::exists("/tmp/abs.txt") && read_file("/tmp/abs.txt") == "x");
  EXPECT_EQ(read_file("out/ok.txt"), "fine");
}

TEST_F(ArchiveOperations, FileListWalksDirectoriesWithoutFollowingLinks) {
  write_file("pics/a.jpg", "a");
  write_file("pics/sub/b.jpg", "b");
  // The link leads from pics/sub back to pics, so a walk that followed it would go round in
  // circles. It is listed as an item and not entered.
  fs::create_directory_symlink("..", "pics/sub/loop");
  std::vector<std::string> list = build_file_list({"pics", "gone"});
  // Directory order is unspecified, so the walked part is sorted before comparing. The last item
  // stays out of the sort: "gone" must remain in its argument position, and sorting would move it
  // to the front. A missing argument is kept in the list.
  std::sort(list.begin(), list.end() - 1);
  EXPECT_EQ(list, (std::vector<std::string>{"pics/a.jpg", "pics/sub/b.jpg", "pics/sub/loop", "gone"}));
  std::vector<std::string> trailing = build_file_list({"pics/"});
  std::sort(trailing.begin(), trailing.end());
  EXPECT_EQ(trailing, (std::vector<std::string>{"pics/a.jpg", "pics/sub/b.jpg", "pics/sub/loop"}));
  EXPECT_EQ(common_prefix({"pics/"}), "pics/");
  // A link named as an argument is walked; only the links met inside are not.
  fs::create_directory_symlink("pics/sub", "named");
  std::vector<std::string> named = build_file_list({"named"});
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"named/b.jpg", "named/loop"}));
}

// Fixes the time zone to UTC for each test, since the expected listings contain clock times.
class ArchiveListing : public ArchiveOperations {
 protected:
  void SetUp() override {
    ArchiveOperations::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    old_tz_ = tz == nullptr ? "" : tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings, so the flag decides whether the
    // variable is restored or removed. tzset then makes the C library read it again.
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ArchiveOperations::TearDown();
  }
  std::string listing(ListFormat format) {
    ArchiveState state;
    EXPECT_TRUE(open_archive(state, "arc.oxa", nullptr));
    FILE* f = std::tmpfile();
    write_listing(f, state, format);
    // Writing leaves the position at the end of the stream; without the rewind the loop would read
    // nothing.
    std::rewind(f);
    std::string text;
    // An int, so that EOF stays distinct from a byte of value 0xFF.
    int c;
    while ((c = std::fgetc(f)) != EOF) text.push_back(static_cast<char>(c));
    std::fclose(f);
    return text;
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(ArchiveListing, FourLayouts) {
  RawEntry one{"one.txt", "1"};
  // The listings show the complement of the stored value: 0x12345678 appears as EDCBA987, and the
  // 0xFFFFFFFF of the next entry as 00000000.
  one.crc = 0x12345678;
  one.crc_of_data = false;
  RawEntry pic{"a-rather-long-name-of-a-picture.jpg", std::string(2000, 'p'), kMethodVelmar, 1000000060, 4096};
  pic.crc = 0xFFFFFFFF;
  pic.crc_of_data = false;
  RawEntry odd{"odd", "", 9, 999999999, 0};
  odd.crc = 0;
  odd.crc_of_data = false;
  write_file("arc.oxa", make_archive({one, pic, odd}));
  const int64_t size = static_cast<int64_t>(read_file("arc.oxa").size());
  // Each entry takes its name, 22 further bytes and its data: 7+22+1, 35+22+2000 and 3+22+0 make
  // 2112, and the 12-byte trailer brings it to 2124.
  ASSERT_EQ(size, 2124);
  // The name column widens from 24 to the 35 characters of the longest
  // name, and the rules with it.
  const std::string rule(77 + 11, '-');
  // The heading carries the newest entry time, not that of the last entry. Sizes in the rows round
  // up to kilobytes, so 1 byte shows as 1 and 2000 as 2, while the total rounds down, 4097 to 4.
  // The total ratio uses the whole archive file: 2124 / 4097 = 51.84%.
  EXPECT_EQ(listing(ListFormat::standard),
            "OXA v0.7 ARCHIVE \"arc.oxa\" (LAST CHANGED 09/09/01 01:47)\n" + rule +
                "\n"
                "FILENAME                            LAST_CHANGED    TYP  CRC32    SIZE(O) SIZE(C)  RATIO\n"
                "one.txt                             09/09/01 01:46  STO  EDCBA987       1       1 100.00\n"
                "a-rather-long-name-of-a-picture.jpg 09/09/01 01:47  VLX  00000000       4       2  48.83\n"
                "odd                                 09/09/01 01:46  ???  FFFFFFFF       0       0   0.00\n" +
                rule +
                "\n"
                "TOTAL 3 FILES, 4kb COMPRESSED TO 2kb (51.84%)\n");
  EXPECT_EQ(listing(ListFormat::simple),
            "<OXA v0.7 ARCHIVE \"arc.oxa\">\none.txt\na-rather-long-name-of-a-picture.jpg\nodd\n");
  // This layout gives sizes in exact bytes, where the standard one gives kilobytes.
  EXPECT_EQ(listing(ListFormat::csv),
            "OXA v0.7 ARCHIVE \"arc.oxa\" (LAST CHANGED 09/09/01 01:47)\n"
            "file name;last changed;compression method;crc32;original size;compressed size;compression ratio\n"
            "one.txt;09/09/01 01:46;STO;EDCBA987;1;1;100.00%\n"
            "a-rather-long-name-of-a-picture.jpg;09/09/01 01:47;VLX;00000000;4096;2000;48.83%\n"
            "odd;09/09/01 01:46;???;FFFFFFFF;0;0;0.00%\n");
  // Two lines for each entry, the name and then the time with the original size in bytes. Seconds
  // appear here and not in the other layouts.
  EXPECT_EQ(listing(ListFormat::multiarc),
            "[OXA v0.7 ARCHIVE \"arc.oxa\"]\n"
            "one.txt\n09/09/01 01:46:40 1\n"
            "a-rather-long-name-of-a-picture.jpg\n09/09/01 01:47:40 4096\n"
            "odd\n09/09/01 01:46:39 0\n");
}

TEST_F(ArchiveListing, SelfExtractingFormAndSmallTotals) {
  // The 3000 bytes in front make this the self-extracting form. The file has 3000 + (1+22+1023) +
  // 12 = 4058 bytes, so the ratio is 4058 / 1023 = 396.68%, and the original size of 1023 rounds
  // down to 0kb.
  write_file("arc.oxa", make_archive({{"x", std::string(1023, 'x')}}, std::string(3000, 's')));
  std::string text = listing(ListFormat::standard);
  // The first 26 characters end at the closing quote, so the time that follows is not compared.
  // "SFX" stands where a plain archive shows "OXA".
  EXPECT_EQ(text.substr(0, 26), "SFX v0.7 ARCHIVE \"arc.oxa\"");
  // The whole file counts, stub included: more compressed than original.
  EXPECT_NE(text.find("TOTAL 1 FILES, 0kb COMPRESSED TO 3kb (396.68%)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("STO  "), std::string::npos);
}

}  // namespace
