// The Merrow batch tool, run as a program: corpus with verification and
// refused files.
#include <string>

#include "tools/huffman/mrw_format.h"
#include "tools/lzh/tests/named_tool_fixture.h"

namespace orrisk {
namespace {

#ifdef MERROW_PATH
constexpr const char* kProgram = MERROW_PATH;
#else
constexpr const char* kProgram = nullptr;
#endif

class MerrowTool : public NamedToolTest {
 protected:
  MerrowTool() : NamedToolTest(kProgram, "merrow", "mrw", compress_mrw) {}
};

TEST_F(MerrowTool, GenericCorpusWithVerification) { round_trip_generic_corpus(); }

TEST_F(MerrowTool, RefusedAndDamagedFiles) {
  write_packed("good.mrw", "abracadabra, abracadabra", "out.bin");
  const std::string file = read("good.mrw");
  std::string newer = file;
  newer[2] = 3;
  write("newer.mrw", newer);
  // The table follows the 9 header bytes and the 7 of the name.
  std::string overfull = file;
  overfull[16] = 1;
  overfull[17] = 3;
  write("table.mrw", overfull);
  write("cut.mrw", file.substr(0, file.size() - 1));
  EXPECT_EQ(run("../newer.mrw", "back"), 1);
  EXPECT_NE(read("back/out.txt").find("incompatible file, use Merrow v0.3"), std::string::npos) << read("back/out.txt");
  EXPECT_EQ(run("../table.mrw", "back"), 1);
  EXPECT_NE(read("back/out.txt").find("errors in canonical table"), std::string::npos) << read("back/out.txt");
  EXPECT_EQ(run("../cut.mrw", "back"), 1);
  EXPECT_NE(read("back/out.txt").find("file sizes do not match"), std::string::npos) << read("back/out.txt");
  EXPECT_FALSE(exists("back/out.bin"));
}

}  // namespace
}  // namespace orrisk
