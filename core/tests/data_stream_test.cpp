// Data streams over memory and files.
#include "core/data_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orrisk {
namespace {

// Checks that a data stream behaves alike over memory and files: short reads at the end,
// rewinding, switching from writing to reading, and errors reported through has_error. Memory
// output grows a buffer that take_buffer hands to the caller to free, while a file has none to
// hand over.
TEST(DataStream, MemoryInputEnds) {
  DataStream empty(nullptr, StreamKind::memory, 0, StreamMode::read);
  EXPECT_FALSE(empty.has_error());
  EXPECT_TRUE(empty.at_end());
  uint8_t buffer[16];
  EXPECT_EQ(empty.read(buffer, 1, 1), 0);
  empty.rewind();
  EXPECT_TRUE(empty.at_end());

  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  DataStream in(data, StreamKind::memory, 6, StreamMode::read);
  EXPECT_EQ(in.read(buffer, 1, 2), 2);
  // Ten are asked for but four remain, so the read returns the smaller number.
  EXPECT_EQ(in.read(buffer, 1, 10), 4);
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(in.position(), 6);
  EXPECT_EQ(in.read(buffer, 1, 1), 0);
  in.rewind();
  EXPECT_FALSE(in.at_end());
  EXPECT_EQ(in.get_byte(), 1);
  EXPECT_EQ(in.size(), 6);
  // Memory input hands back the caller's own array, which must not be freed here.
  EXPECT_EQ(in.take_buffer(), data);
}

TEST(DataStream, MemoryOutputRewindTakeAndSwitch) {
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  out.write("abc", 1, 3);
  // Rewinding output discards what was written, so only the later bytes are counted.
  out.rewind();
  EXPECT_EQ(out.size(), 0);
  out.write("xyz", 1, 3);
  out.put_byte('!');
  EXPECT_EQ(out.size(), 4);
  // Switching to reading starts again at the first byte written.
  out.switch_mode();
  EXPECT_EQ(out.mode(), StreamMode::read);
  char got[8] = {};
  EXPECT_EQ(out.read(got, 1, 8), 4);
  // The zeroed array supplies the terminator after the four bytes read.
  EXPECT_EQ(std::string(got), "xyz!");

  DataStream nothing(nullptr, StreamKind::memory, 0, StreamMode::write);
  uint8_t* b = nothing.take_buffer();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(nothing.size(), 0);
  std::free(b);
}

TEST(DataStream, FileStreamsAndErrors) {
  // The process id keeps test runs in parallel from sharing a file.
  std::string path = ::testing::TempDir() + "data_stream_test_" + std::to_string(getpid()) + ".bin";
  {
    DataStream out(path.c_str(), StreamKind::file, 0, StreamMode::write);
    ASSERT_FALSE(out.has_error());
    out.write("hello", 1, 5);
    EXPECT_EQ(out.take_buffer(), nullptr);
    out.switch_mode();
    EXPECT_EQ(out.size(), 5);
    char got[6] = {};
    EXPECT_EQ(out.read(got, 1, 5), 5);
    EXPECT_EQ(std::string(got), "hello");
    // At the end get_byte returns -1, which no byte value can equal.
    EXPECT_EQ(out.get_byte(), -1);
    EXPECT_TRUE(out.at_end());
  }
  std::remove(path.c_str());
  DataStream missing("/nonexistent/dir/x", StreamKind::file, 0, StreamMode::read);
  EXPECT_TRUE(missing.has_error());
  DataStream bad_kind(nullptr, static_cast<StreamKind>(7), 0, StreamMode::read);
  EXPECT_TRUE(bad_kind.has_error());
}

}  // namespace
}  // namespace orrisk
