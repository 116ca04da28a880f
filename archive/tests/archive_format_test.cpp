// The OXA container: CRC-32, names, work-file names, entry and trailer
// bytes, and opening intact, damaged and hostile archives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive_format.h"
#include "archive/archive_read.h"
#include "archive/archive_write.h"
#include "archive/safe_files.h"
#include "archive/tests/archive_test_util.h"

namespace {

using namespace orrisk;
using namespace orrisk_test;

TEST(ArchiveCrc, RegisterWithoutFinalInversion) {
  // The usual CRC-32 of "123456789" is CBF43926; the archive keeps the register.
  EXPECT_EQ(crc_register("123456789"), 0x340BC6D9u);
  EXPECT_EQ(crc_register("123456789") ^ 0xFFFFFFFFu, 0xCBF43926u);
  // No bytes leave the register at its start value, so an empty input gives FFFFFFFF and not zero.
  EXPECT_EQ(crc_register(""), 0xFFFFFFFFu);
  // From a zero register one byte gives the table entry itself.
  const uint8_t one = 1, last = 255;
  // With a zero register the table index is the byte itself and the shifted register adds nothing,
  // so the first and last nonzero indexes can be read off directly.
  EXPECT_EQ(crc32_update(0, &one, 1), 0x77073096u);
  EXPECT_EQ(crc32_update(0, &last, 1), 0x2D02EF8Du);
}

class ArchiveFiles : public TempDirTest {};

TEST_F(ArchiveFiles, CrcOfFileAndOfMissingFile) {
  write_file(dir_ / "f", "123456789");
  int64_t size = 0;
  EXPECT_EQ(crc32_file(path("f"), &size), 0x340BC6D9u);
  EXPECT_EQ(size, 9);
  // A missing file returns 0, which a real file's register could also be, so the size of -1 is
  // what tells failure from a result.
  EXPECT_EQ(crc32_file(path("missing"), &size), 0u);
  EXPECT_EQ(size, -1);
}

TEST(ArchiveNames, NormaliseAndCompare) {
  // Only one leading forward slash is dropped: "//a" still gives "/a", and "\x" becomes "/x". A
  // normalised name can therefore still be absolute, and needs the separate check for safe names.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "a/b"}, {"a\\\\b//c", "a/b/c"}, {"//a", "/a"}, {"a/", "a/"}, {"\\x", "/x"}, {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(normalise_name(c.first), c.second) << c.first;
  EXPECT_TRUE(names_equal("Sub/Photo.JPG", "sub/photo.jpg"));
  // Only case is ignored; a trailing space still makes a different name.
  EXPECT_FALSE(names_equal("photo.jpg", "photo.jpg "));
  EXPECT_FALSE(names_equal("a", "b"));
}

TEST(ArchiveNames, CommonPrefix) {
  struct Case {
    std::vector<std::string> arguments;
    std::string prefix;
  };
  // The prefix ends just after a separator, so a lone "dir/a.jpg" gives "dir/" and a lone "pics"
  // gives nothing. Separators come back as they were typed, backslashes included, so the prefix
  // still matches the start of the raw argument.
  const Case cases[] = {
      {{"dir/a.jpg"}, "dir/"},
      {{"pics/a.jpg", "pics/sub/b.jpg"}, "pics/"},
      {{"pics"}, ""},
      {{"a/b/c/x", "a/b/y", "a/z"}, "a/"},
      {{"a/b/x", "c/d"}, ""},
      {{"pics/"}, "pics/"},
      {{"x\\y\\z", "x\\y\\w"}, "x\\y\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(common_prefix(c.arguments), c.prefix) << c.arguments[0];
}

TEST(ArchiveNames, SafeStoredNames) {
  // Two dots are refused only as a whole component, so "a..b" and "..a/b" pass while "a/.." does
  // not. A backslash separates components here too. The last component must name a file, which
  // rules out "a/" and "a/.", while a single dot earlier in the path is harmless.
  const std::pair<const char*, bool> cases[] = {
      {"a.txt", true},      {"sub/dir/a.txt", true},  {"a..b", true},         {"..a/b", true},
      {"../x", false},      {"a/../../x", false},     {"a/..", false},        {"..", false},
      {"/etc/x", false},    {"\\x", false},           {"c:x", false},         {"C:/x", false},
      {"a\\..\\x", false},  {"", false},               {"a/", false},          {"a/.", false},
      {".", false},         {"./a", true},            {"a\\b", true},        {"a/./b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_stored_name(c.first), c.second) << c.first;
}

TEST_F(ArchiveFiles, UniqueAndTempPaths) {
  // The new extension replaces the old one. While the resulting name is taken, one more underscore
  // goes in before the extension.
  EXPECT_EQ(unique_path(path("arc.oxa"), "tmp"), path("arc.tmp"));
  write_file(dir_ / "arc.tmp", "x");
  EXPECT_EQ(unique_path(path("arc.oxa"), "tmp"), path("arc_.tmp"));
  write_file(dir_ / "arc_.tmp", "x");
  EXPECT_EQ(unique_path(path("arc.oxa"), "tmp"), path("arc__.tmp"));
  // A dot in a folder name, or one that begins the file name, does not start an extension, so here
  // the new one is appended and nothing is cut off.
  EXPECT_EQ(unique_path(path("d.x/name"), "sfx"), path("d.x/name.sfx"));
  EXPECT_EQ(unique_path(path(".hidden"), "tmp"), path(".hidden.tmp"));
  EXPECT_EQ(insert_underscore("photo.jpg"), "photo_.jpg");
  EXPECT_EQ(insert_underscore("dir.d/photo"), "dir.d/photo_");
}

TEST_F(ArchiveFiles, WorkFileNames) {
  EXPECT_EQ(work_file_stem("dir/arc.oxa"), "dir/.arc.oxa.");
  EXPECT_EQ(work_file_stem("arc.oxa"), ".arc.oxa.");
  EXPECT_EQ(lock_file_path("d/arc.oxa"), "d/.arc.oxa.lock");
  const std::string stem = work_file_stem(path("arc.oxa"));
  const std::string a = work_file_name(stem);
  const std::string b = work_file_name(stem);
  // Both names come from one stem, so the difference must come from the part that is generated on
  // each call.
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_work_file_name(base_name(a), "arc.oxa")) << a;
  EXPECT_TRUE(is_work_file_name(".arc.oxa.lock", "arc.oxa"));
  // The last name has a middle part of the right length, twelve characters, but a dash is not one
  // of those allowed. The others lack that part, have it too short, or belong to another archive.
  for (const char* other : {".arc.oxa.tmp", "arc.oxa", ".arc.oxa.abc.tmp", ".other.oxa.lock", ".arc.oxa.aaaaaaaaaaa-.tmp"}) {
    EXPECT_FALSE(is_work_file_name(other, "arc.oxa")) << other;
  }
  // A claim is a new file or nothing: never a name already taken, nor a
  // link planted there.
  EXPECT_TRUE(claim_work_file(a, 0600));
  // The first claim created the file, so the same name cannot be claimed twice.
  EXPECT_FALSE(claim_work_file(a, 0600));
  fs::create_symlink(path("elsewhere"), b);
  EXPECT_FALSE(claim_work_file(b, 0600));
  EXPECT_FALSE(fs::exists(path("elsewhere")));
  remove_work_file(a);
  remove_work_file(b);
  // An empty name must be accepted and remove nothing, so callers can clean up without first
  // checking that they have a work file.
  remove_work_file("");
  EXPECT_TRUE(fs::is_empty(dir_));
  // Archive names near the filesystem's limit of 255 bytes: the work file
  // and the lock are still names that can be made, and are still known as
  // the archive's own; a cut name keeps its UTF-8 characters whole.
  std::string wide = std::string(10, 'a');
  // Ten bytes and 81 characters of three bytes each make 253 bytes, so a cut at an arbitrary byte
  // is likely to fall inside a character.
  for (int i = 0; i < 81; ++i) wide += "\xE9\x9F\xB3";
  for (const std::string& name : {std::string(251, 'a') + ".oxa", wide}) {
    const std::string work = work_file_name(work_file_stem(path(name)));
    const std::string lock = base_name(lock_file_path(name));
    EXPECT_LE(base_name(work).size(), 255u);
    EXPECT_TRUE(claim_work_file(work, 0600)) << work;
    EXPECT_TRUE(is_work_file_name(base_name(work), name));
    EXPECT_TRUE(is_work_file_name(lock, name));
    EXPECT_LE(lock.size(), 255u);
    // The 18 bytes taken off are the leading dot, the dot after the name, twelve generated
    // characters and ".tmp". What remains is the part of the archive name that was kept, at most
    // 237 bytes if the whole is to fit in 255.
    const std::string cut = base_name(work).substr(1, base_name(work).size() - 18);
    EXPECT_EQ(name.compare(0, cut.size(), cut), 0);
    if (cut.size() < name.size()) {
      // UTF-8 continuation bytes have 10 as their top two bits. If the first dropped byte were
      // one, the cut would have split a character.
      EXPECT_NE(static_cast<unsigned char>(name[cut.size()]) & 0xC0, 0x80);
    }
    remove_work_file(work);
  }
}

TEST(ArchiveLayout, EntryHeaderBytes) {
  ArchiveEntry e;
  e.name = "a.txt";
  e.time = 0x01020304;
  e.method = kMethodAmbrix;
  e.original_size = 5;
  e.compressed_size = 6;
  e.crc = 0x11223344;
  // Encoding also stores the computed check in the entry, which is why header_check can be
  // compared below.
  std::vector<uint8_t> bytes = encode_entry_header(e);
  // The name ends with a zero byte, followed by time, a one-byte method, original size, compressed
  // size and data CRC. Numbers are stored low byte first, so 0x01020304 is written as 04 03 02 01.
  const std::vector<uint8_t> head = {'a',  '.',  't',  'x',  't',  0,    0x04, 0x03, 0x02, 0x01, 0x03, 0x05,
                                     0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11};
  ASSERT_EQ(bytes.size(), head.size() + 4);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + head.size()), head);
  // The check covers every header byte before it, name included, and is the plain register without
  // a final inversion.
  uint32_t check = crc32_update(kCrcStart, head.data(), head.size());
  EXPECT_EQ(e.header_check, check);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[head.size() + i], static_cast<uint8_t>(check >> (8 * i)));
}

TEST_F(ArchiveFiles, OpenChecksTrailerVersionAndHeaders) {
  ArchiveState state;
  std::string reason;
  // A missing archive opens successfully as an empty one with no file behind it, and opening alone
  // must not create anything on disk.
  ASSERT_TRUE(open_archive(state, path("new.oxa"), &reason));
  EXPECT_TRUE(state.entries.empty());
  EXPECT_EQ(state.file, nullptr);
  EXPECT_EQ(state.work_stem, path(".new.oxa."));
  EXPECT_EQ(state.pending_path, "");
  close_archive(state);
  EXPECT_FALSE(fs::exists(dir_ / "new.oxa"));

  struct Case {
    std::string name;
    std::string bytes;
    const char* reason;
  };
  std::string good = make_archive({{"a.txt", "hello"}, {"b.txt", "world!"}});
  std::string renamed = good;
  // The header check still belongs to the old name, so one changed letter is enough to have the
  // archive refused.
  renamed[0] = 'c';
  std::string v8 = make_archive({}, "", 8);
  // The "tag" bytes need an explicit length because they contain zeros, which would otherwise end
  // the string early. In "cut" the trailer is intact but the first four bytes of the first header
  // are gone, so the failure comes from the headers.
  const Case cases[] = {
      {"short", "OXA", "file is not a OXA archive (no trailer; truncated?)"},
      {"tag", std::string("\xFF\xFF\xFF\xFF\0\0\0\0OXB\x07", 12), "file is not a OXA archive (no trailer; truncated?)"},
      {"v8", v8, "incompatible archive version (v0.7)"},
      {"renamed", renamed, "errors in archive structure"},
      {"cut", good.substr(4), "errors in archive structure"},
  };
  for (const Case& c : cases) {
    write_file(dir_ / c.name, c.bytes);
    EXPECT_FALSE(open_archive(state, path(c.name), &reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    // A refused open leaves the state closed, which lets the same state be used for the next case.
    EXPECT_FALSE(state.is_open);
  }
  fs::create_directories(dir_ / "adir");
  EXPECT_FALSE(open_archive(state, path("adir"), &reason));
  EXPECT_EQ(reason, "path with the same name already exists");
  // A FIFO at the name is refused at once. The test keeps a writer open on
  // it, so a tool that did wait would still get past its open.
  ASSERT_EQ(mkfifo(path("pipe.oxa").c_str(), 0600), 0);
  // On Linux, opening a FIFO for both reading and writing succeeds without another process at the
  // other end; a write-only open with O_NONBLOCK would fail while there is no reader.
  const int writer = open(path("pipe.oxa").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  for (const std::string& odd : {path("pipe.oxa"), std::string("/dev/null")}) {
    EXPECT_FALSE(open_archive(state, odd, &reason)) << odd;
    EXPECT_EQ(reason, "file is not a OXA archive (not a regular file)") << odd;
    EXPECT_FALSE(state.is_open);
  }
  close(writer);

  write_file(dir_ / "good.oxa", good);
  ASSERT_TRUE(open_archive(state, path("good.oxa"), &reason)) << reason;
  ASSERT_EQ(state.entries.size(), 2u);
  EXPECT_EQ(state.entries[1].name, "b.txt");
  EXPECT_EQ(state.entries[1].compressed_size, 6u);
  // A header takes the name with its zero byte, 6 here, plus 21 fixed bytes. With the 5 bytes of
  // "hello" the second entry starts at 32, and its data at 59 after its own 27-byte header.
  EXPECT_EQ(state.entries[1].entry_position, 6 + 21 + 5);
  EXPECT_EQ(state.entries[1].data_position, 6 + 21 + 5 + 6 + 21);
  // Lookup ignores case and a leading slash, and returns the index of the entry, or -1 when there
  // is none.
  EXPECT_EQ(find_entry(state, "B.TXT"), 1);
  EXPECT_EQ(find_entry(state, "/a.txt"), 0);
  EXPECT_EQ(find_entry(state, "c.txt"), -1);
}

TEST_F(ArchiveFiles, NamesUpTo260Characters) {
  // The limit is inclusive: 260 characters open, and one more is reported as a structure error.
  const std::string longest(260, 'n');
  write_file(dir_ / "long.oxa", make_archive({{longest, "data"}}));
  write_file(dir_ / "over.oxa", make_archive({{longest + "n", "data"}}));
  ArchiveState state;
  std::string reason;
  ASSERT_TRUE(open_archive(state, path("long.oxa"), &reason));
  ASSERT_EQ(state.entries.size(), 1u);
  EXPECT_EQ(state.entries[0].name, longest);
  EXPECT_FALSE(open_archive(state, path("over.oxa"), &reason));
  EXPECT_EQ(reason, "errors in archive structure");
}

// Every truncation and every single bit flip of a small archive either is
// refused at open or opens into entries whose data lies inside the file.
TEST_F(ArchiveFiles, DamagedArchivesFailCleanly) {
  const std::string good = make_archive({{"a.txt", "hello"}, {"sub/b.txt", text_data(3)}});
  const std::string file = path("damaged.oxa");
  ArchiveState state;
  std::string reason;
  for (size_t n = 0; n < good.size(); ++n) {
    write_file(file, good.substr(0, n));
    EXPECT_FALSE(open_archive(state, file, &reason)) << n;
  }
  int opened = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      write_file(file, bad);
      // Refusal is a good outcome for a flip; only archives that do open have their entries
      // checked.
      if (!open_archive(state, file, &reason)) continue;
      ++opened;
      for (const ArchiveEntry& e : state.entries) {
        // The end of the data is checked, not just its start, because a later read runs for the
        // whole compressed size.
        EXPECT_LE(e.data_position + e.compressed_size, static_cast<int64_t>(bad.size()));
      }
      // The file is rewritten under the same name on the next pass, so the state must let go of it
      // first.
      close_archive(state);
    }
  }
  // Only flips inside stored data (not covered by the header check) open.
  EXPECT_GT(opened, 0);
  // Together the two bounds show that the loop met both outcomes: some flips opened and had their
  // entries checked, and some were refused.
  EXPECT_LT(opened, static_cast<int>(good.size() * 8));
}

}  // namespace
