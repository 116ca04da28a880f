// The Tarvent batch tool, run as a program: corpus with verification,
// output naming and refused files.
#include <cstdlib>
#include <string>

#include "tools/lzh/tests/named_tool_fixture.h"
#include "tools/lzh/tvz_format.h"

namespace orrisk {
namespace {

#ifdef TARVENT_PATH
constexpr const char* kProgram = TARVENT_PATH;
#else
constexpr const char* kProgram = nullptr;
#endif

class TarventTool : public NamedToolTest {
 protected:
  TarventTool() : NamedToolTest(kProgram, "tarvent", "tvz", compress_tvz) {}
};

TEST_F(TarventTool, GenericCorpusWithVerification) { round_trip_generic_corpus(); }

TEST_F(TarventTool, OutputNames) {
  write("notes.txt", "some notes, some notes, some notes");
  write("notes.tvz", "already here");
  write("README", "no extension");
  ASSERT_EQ(run("notes.txt README"), 0) << read("out.txt");
  EXPECT_TRUE(exists("notes_.tvz"));
  EXPECT_TRUE(exists("README.tvz"));
  EXPECT_EQ(read("notes.tvz"), "already here");

  // Decompressing: the stored name in the current folder; an empty one
  // gives the extension "unc"; a stored path is cut to its last part.
  write_packed("named.tvz", "payload one", "inner/report.doc");
  write_packed("empty.tvz", "payload two", "");
  write_packed("climb.tvz", "payload three", "../escaped.txt");
  ASSERT_EQ(run("../named.tvz ../empty.tvz ../climb.tvz", "back"), 0) << read("back/out.txt");
  EXPECT_EQ(read("back/report.doc"), "payload one");
  EXPECT_EQ(read("empty.unc"), "payload two");
  EXPECT_EQ(read("back/escaped.txt"), "payload three");
  EXPECT_FALSE(exists("escaped.txt"));
  // An existing output gets '_' before its extension.
  ASSERT_EQ(run("../named.tvz", "back"), 0);
  EXPECT_EQ(read("back/report_.doc"), "payload one");
}

TEST_F(TarventTool, StandardStreams) {
  const std::string text = "standard input, standard input, standard input\n";
  write("in.txt", text);
#ifdef TARVENT_PATH
  const std::string cd = "cd '" + dir_.string() + "' && '" TARVENT_PATH "' -np - ";
  ASSERT_EQ(std::system((cd + "< in.txt > packed 2> err.txt").c_str()), 0);
  ASSERT_EQ(std::system((cd + "< packed > unpacked 2> err.txt").c_str()), 0);
#endif
  const std::string packed = read("packed");
  ASSERT_GT(packed.size(), 13u);
  EXPECT_EQ(packed.substr(7, 6), std::string("STDIN\0", 6));
  EXPECT_EQ(read("unpacked"), text);
}

TEST_F(TarventTool, RefusedAndDamagedFiles) {
  write_packed("good.tvz", std::string(5000, 'w') + "tail", "out.bin");
  std::string file = read("good.tvz");
  std::string newer = file;
  newer[2] = 7;
  write("newer.tvz", newer);
  std::string damaged = file.substr(0, file.size() - 1);
  write("cut.tvz", damaged);
  EXPECT_EQ(run("../newer.tvz", "back"), 1);
  EXPECT_NE(read("back/out.txt").find("incompatible file, use Tarvent v0.7"), std::string::npos)
      << read("back/out.txt");
  EXPECT_EQ(run("../cut.tvz", "back"), 1);
  EXPECT_NE(read("back/out.txt").find("out of memory error"), std::string::npos) << read("back/out.txt");
  EXPECT_FALSE(exists("back/out.bin"));
  // "TQ" with a header check that fails is just a file to compress.
  write("fake.tvz", "TQ\x05 not really a header");
  EXPECT_EQ(run("fake.tvz"), 0);
  EXPECT_TRUE(exists("fake_.tvz"));
}

}  // namespace
}  // namespace orrisk
