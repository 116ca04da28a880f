// Velmardec, run as a program on VLX files the JPEG library made.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jpeg/velmar.h"

#ifdef HAVE_LIBJPEG
#include <jpeglib.h>
#endif

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a missing output shows up as a mismatch
// against a sample with content.
std::string read(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Marker codes of the segments before the first scan, in order.
std::vector<int> header_markers(const std::string& jpeg) {
  std::vector<int> markers;
  // Skips the two-byte start-of-image marker, which has no length field.
  size_t p = 2;
  while (p + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[p]) == 0xFF) {
    int marker = static_cast<uint8_t>(jpeg[p + 1]);
    markers.push_back(marker);
    // Entropy-coded data follows the scan header, so walking by segment lengths has to end here.
    if (marker == 0xDA) break;
    // The big-endian length counts its own two bytes but not the marker: 00 43 is 67, so p moves
    // on by 69.
    p += 2 + (static_cast<uint8_t>(jpeg[p + 2]) << 8 | static_cast<uint8_t>(jpeg[p + 3]));
  }
  return markers;
}

// Gives each test a directory of its own, named after the test and the process id so that parallel
// runs don't collide. A test packs samples into it, runs the tool there and compares the files and
// the text left behind.
class VelmardecTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("velmardec_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    // An earlier process with the same id may have left files here, and these would change the
    // output names the tool picks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    samples_ = fs::path(ORRISK_TESTDATA) / "jpeg";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the tool's exit status, or -1000 if it did not exit normally, a value no exit status
  // can equal. Each run replaces out.txt, so out() must be read before the next one. Standard
  // input is /dev/null, so the tool can't wait for the terminal.
  int run(const std::string& arguments) {
    // VELMARDEC_PATH must be a string literal to join its neighbours, and an absolute path, since
    // the shell changes directory first.
    std::string command =
        "cd '" + dir_.string() + "' && '" VELMARDEC_PATH "' " + arguments + " > out.txt 2> err.txt < /dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  }
  // Compresses a JPEG of testdata/ into the test directory as <name>.vlx.
  bool pack(const std::string& jpeg, const std::string& name) {
    return orrisk::velmar_convert_file((samples_ / jpeg).c_str(), (dir_ / (name + ".vlx")).c_str(), nullptr);
  }
  std::string out() { return read(dir_ / "out.txt"); }

  fs::path dir_;
  fs::path samples_;
};

// Packs the samples as f0.vlx to f5.vlx and restores them in one run, which also covers a batch of
// several files. The status is 0 only if every file succeeded.
TEST_F(VelmardecTool, RestoresSampleFilesExactly) {
  const char* files[] = {"guetzli-q90.jpg",   "cjpeg-progressive.jpg", "cjpeg-restart3blocks.jpg",
                         "im-cmyk-4comp.jpg", "trailing-junk.jpg",     "tiny-1x1.jpg"};
  std::string arguments = "-np";
  int i = 0;
  for (const char* f : files) {
    std::string name = "f" + std::to_string(i++);
    ASSERT_TRUE(pack(f, name)) << f;
    arguments += " " + name + ".vlx";
  }
  EXPECT_EQ(run(arguments), 0) << out();
  // Restarted so that the numbers pair up with the same samples as in the packing loop.
  i = 0;
  for (const char* f : files) {
    EXPECT_EQ(read(dir_ / ("f" + std::to_string(i++) + ".jpg")), read(samples_ / f)) << f;
  }
  EXPECT_NE(out().find("Decompressing -> "), std::string::npos);
}

// With x.jpg and x_.jpg both taken, the tool must move on to x__.jpg and leave the old file alone;
// with -o it replaces x.jpg itself.
TEST_F(VelmardecTool, NamingOverwriteAndVerbosity) {
  ASSERT_TRUE(pack("tiny-17x33-420.jpg", "x"));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // tool starts.
  std::ofstream(dir_ / "x.jpg") << "old";
  std::ofstream(dir_ / "x_.jpg") << "old";
  EXPECT_EQ(run("-np x.vlx"), 0);
  EXPECT_EQ(read(dir_ / "x__.jpg"), read(samples_ / "tiny-17x33-420.jpg"));
  EXPECT_EQ(read(dir_ / "x.jpg"), "old");
  EXPECT_EQ(run("-np -o x.vlx"), 0);
  EXPECT_EQ(read(dir_ / "x.jpg"), read(samples_ / "tiny-17x33-420.jpg"));
  // -v5 counts as verbosity 2, -v-1 as 0.
  EXPECT_EQ(run("-np -o -v5 x.vlx"), 0);
  // The dashed lines and step names belong to verbosity 2; the run with -v-1 below must not show
  // the dashes.
  EXPECT_NE(out().find("\n----------------------------------------"), std::string::npos);
  EXPECT_NE(out().find("\nUncompressing data from VLX"), std::string::npos);
  EXPECT_NE(out().find(" --------------------------------- \n"), std::string::npos);
  EXPECT_NE(out().find(" byte\n"), std::string::npos);
  EXPECT_EQ(run("-np -o -v-1 x.vlx"), 0);
  EXPECT_EQ(out().find("\n----------------------------------------"), std::string::npos);
}

TEST_F(VelmardecTool, RefusesOtherFilesAndShowsUsage) {
  fs::copy_file(samples_ / "tiny-1x1.jpg", dir_ / "photo.jpg");
  EXPECT_EQ(run("-np photo.jpg"), 1);
  EXPECT_NE(out().find("unknown filetype -> ERROR\n Determining filetype -> fatal error:\n"
                       " filetype of file \"photo.jpg\" is unknown\n"),
            std::string::npos)
      << out();
  // One byte is less than the two-byte magic, so this takes the short-read branch and not the
  // unknown-type one.
  std::ofstream(dir_ / "short.vlx") << "V";
  EXPECT_EQ(run("-np short.vlx"), 1);
  EXPECT_NE(out().find(" file doesn't contain enough data\n"), std::string::npos);
  EXPECT_EQ(run("-np missing.vlx"), 1);
  EXPECT_NE(out().find(" could not read file / file not found: missing.vlx\n"), std::string::npos);
  // A damaged body fails and leaves no output.
  ASSERT_TRUE(pack("cjpeg-q30.jpg", "bad"));
  std::string data = read(dir_ / "bad.vlx");
  // The first half still has the magic, so the file passes the type check and fails in a later
  // step.
  data.resize(data.size() / 2);
  std::ofstream(dir_ / "bad.vlx", std::ios::binary) << data;
  EXPECT_EQ(run("-np bad.vlx"), 1);
  EXPECT_FALSE(fs::exists(dir_ / "bad.jpg"));

  EXPECT_EQ(run(""), 255);
  const std::string usage =
      "Usage: velmardec [switches] [filename(s)]\n\n"
      " [-v?]    set level of verbosity (max: 2) (def: 0)\n"
      " [-np]    no pause after processing files\n"
      " [-o]     overwrite existing files\n"
      " [-d]     discard meta-info\n"
      "\n"
      "Examples: \"velmardec -v1 -o baboon.vlx\"\n"
      "          \"velmardec -p *.jpg\"\n";
  std::string text = out();
  // rfind with position 0 tests for a prefix. Only the start and the end of the text are compared,
  // because the build date and contact lines between them are not fixed here.
  EXPECT_EQ(text.rfind("\n--> Velmardec v2.5h (", 0), 0u);
  // Without this check the subtraction below could wrap around for a short output.
  ASSERT_GE(text.size(), usage.size());
  EXPECT_EQ(text.substr(text.size() - usage.size()), usage);
}

// With -d only the segments needed for decoding may remain, in their old order, and the picture
// must still decode.
TEST_F(VelmardecTool, DiscardsMetaInformation) {
  const std::string source = "real-summer1am-screenshot-progressive.jpg";
  ASSERT_TRUE(pack(source, "meta"));
  EXPECT_EQ(run("-np -d meta.vlx"), 0) << out();
  std::string stripped = read(dir_ / "meta.jpg");
  std::string original = read(samples_ / source);
  std::vector<int> before = header_markers(original);
  std::vector<int> after = header_markers(stripped);
  std::vector<int> kept;
  for (int m : before) {
    // Kept are the frame headers (C0, C1, C2), Huffman tables (C4), quantisation tables (DB),
    // restart interval (DD) and scan header (DA). A header of E0 DB C2 C4 DA thus becomes DB C2 C4
    // DA.
    if (m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC4 || m == 0xDB || m == 0xDD || m == 0xDA) kept.push_back(m);
  }
  EXPECT_EQ(after, kept);
  EXPECT_LT(stripped.size(), original.size());
  // Everything from the first scan on is unchanged.
  EXPECT_EQ(stripped.substr(stripped.size() - 1000), original.substr(original.size() - 1000));
#ifdef HAVE_LIBJPEG
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  // The error manager has to be set before the decompressor is created. Its standard handler exits
  // the process on a fatal error, so such an error ends the test program.
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  // The library reads straight from this memory, so the string must outlive the decoding.
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(stripped.data()), stripped.size());
  ASSERT_EQ(jpeg_read_header(&info, TRUE), JPEG_HEADER_OK);
  jpeg_start_decompress(&info);
  // The output dimensions are final only after jpeg_start_decompress. One row is enough, as the
  // pixels themselves are not compared.
  std::vector<unsigned char> row(static_cast<size_t>(info.output_width) * info.output_components);
  JSAMPROW rows[1] = {row.data()};
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
  jpeg_finish_decompress(&info);
  // libjpeg repairs damaged data and carries on with a warning, so finishing alone would not prove
  // the stream intact.
  EXPECT_EQ(errors.num_warnings, 0);
  jpeg_destroy_decompress(&info);
#endif
}

}  // namespace
