// Decoders given a header that claims far more than its body holds, each in
// a child process whose address space is cut to 1 GiB: every one must end
// with its message and exit status 1, never with a signal, whatever the
// claim would have cost if believed. And a tool whose model honestly
// outgrows a lower limit ends the same way.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/data_stream.h"
#include "generic/axr_format.h"
#include "image/glimmet.h"
#include "image/gmv_container.h"
#include "jpeg/velmar.h"
#include "jpeg/vlx_container.h"
#include "mp3/mp3_types.h"
#include "mp3/sondrel.h"
#include "mp3/tests/mp3_test_util.h"

namespace orrisk {
namespace {

namespace fs = std::filesystem;

constexpr rlim_t kAddressSpace = rlim_t{1} << 30;

struct Outcome {
  bool exited = false;
  int status = -1;  // exit status, or the signal
  std::string message;
};

// Runs `body` in a child under the lowered limit; the child writes the
// message it got to a pipe and exits with what `body` returned.
Outcome run_limited(const std::function<int(std::string*)>& body, rlim_t address_space = kAddressSpace) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    struct rlimit limit = {address_space, address_space};
    setrlimit(RLIMIT_AS, &limit);
    std::string message;
    int status = 98;
    try {
      status = body(&message);
    } catch (...) {
      message = "uncaught exception";
    }
    if (write(pipe_ends[1], message.data(), message.size()) < 0) _exit(99);
    _exit(status);
  }
  close(pipe_ends[1]);
  Outcome outcome;
  char buffer[4096];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) outcome.message.append(buffer, got);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exited = WIFEXITED(status);
  outcome.status = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return outcome;
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

class ClaimedSizes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orrisk_claims_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// A stream of 1,000 frames at 128 kbit/s without spectral values, whose
// gains vary as music's do and whose payload, carried as ancillary data, is
// random in one frame of four: some 100 KB of SNQ body.
std::vector<uint8_t> mp3_with_body() {
  std::vector<Mp3Frame> frames(1000, silent_frame(9, 0, 1));
  std::mt19937 rng(21);
  for (Mp3Frame& f : frames) {
    for (auto& channel : f.granules) {
      for (Mp3Granule& g : channel) g.global_gain = static_cast<int16_t>(120 + rng() % 60);
    }
  }
  size_t payload = 0;
  for (const Mp3Frame& f : frames) payload += static_cast<size_t>(f.frame_length - f.header_side_length);
  std::vector<uint8_t> data(payload, 0);
  for (size_t i = 0; i < data.size(); ++i) {
    if ((i / 400) % 4 == 0) data[i] = static_cast<uint8_t>(rng());
  }
  return build_stream(frames, {}, {}, data);
}

// Sets the frame count of an SNQ file (bytes 7 to 10).
void claim_frames(uint8_t* snq, uint32_t claimed) {
  for (int i = 0; i < 4; ++i) snq[7 + i] = static_cast<uint8_t>(claimed >> (24 - 8 * i));
}

// Within what the body's size allows and 6.5 GB of frames if believed, but
// more than frames of 128 kbit/s make in 2 GB of MP3.
constexpr uint32_t kBeyondBitRate = 22000000;
// Within both bounds, 1.2 GB of frames if made before the body is read.
constexpr uint32_t kWithinBounds = 4000000;

// A VLX file whose header names a 40000 x 40000 picture of four components
// (13 GB of coefficients) and whose body ends right after the header.
std::vector<uint8_t> vlx_claiming_huge_picture() {
  std::vector<uint8_t> header = {0xFF, 0xDB, 0x00, 0x43, 0x00};
  header.insert(header.end(), 64, 1);
  const uint8_t frame[] = {0xFF, 0xC0, 0x00, 0x14, 8,    0x9C, 0x40, 0x9C, 0x40, 4,    1,
                           0x11, 0,    2,    0x11, 0,    3,    0x11, 0,    4,    0x11, 0};
  header.insert(header.end(), frame, frame + sizeof frame);
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  out.put_byte(kVlxMagic[0]);
  out.put_byte(kVlxMagic[1]);
  out.put_byte(kVlxVersion);
  {
    ArithmeticCoder coder(&out, StreamMode::write);
    encode_byte_block(coder, header.data(), header.size());
    encode_flag(coder, 0);
    encode_flag(coder, 0);
    coder.finish();
  }
  const int32_t size = out.size();
  uint8_t* bytes = out.take_buffer();
  std::vector<uint8_t> vlx(bytes, bytes + size);
  std::free(bytes);
  return vlx;
}

// A GMV file of a one-row grey image 40 million pixels wide over a body of
// 20 KB: the most its size lets it claim, 1.1 GB of row buffers.
std::vector<uint8_t> gmv_claiming_wide_row() {
  const std::string header = "P5\n40000000 1\n255\n";
  std::vector<uint8_t> gmv(header.begin(), header.end());
  gmv[0] = image::kGmvMagic;
  gmv.push_back(static_cast<uint8_t>(image::kGmvVersion));
  gmv.resize(gmv.size() + 20000, 0x5A);
  return gmv;
}

using ConvertFile = bool (*)(const char*, const char*, char*);

TEST_F(ClaimedSizes, LibrariesFailCleanlyUnderTheLimit) {
  const fs::path mp3 = dir_ / "in.mp3";
  write_bytes(mp3, mp3_with_body());
  char message[256];
  ASSERT_TRUE(sondrel_convert_file(mp3.c_str(), (dir_ / "in.snq").c_str(), message)) << message;
  std::vector<uint8_t> snq_beyond = read_bytes(dir_ / "in.snq");
  ASSERT_GT(snq_beyond.size(), 60000u);
  std::vector<uint8_t> snq_within = snq_beyond;
  claim_frames(snq_beyond.data(), kBeyondBitRate);
  claim_frames(snq_within.data(), kWithinBounds);

  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    ConvertFile convert;
    const char* message;
  };
  const Case cases[] = {
      {"snq frame count beyond the bit rate's", snq_beyond, sondrel_convert_file, "not a proper SNQ file"},
      {"snq frame count within the bounds", snq_within, sondrel_convert_file, "not a proper SNQ file"},
      {"vlx picture size", vlx_claiming_huge_picture(), velmar_convert_file,
       "coded image data truncated / too short"},
      {"gmv row width", gmv_claiming_wide_row(), glimmet_convert_file, "out of memory error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = dir_ / "claim.in";
    const fs::path output = dir_ / "claim.out";
    write_bytes(input, c.input);
    const Outcome outcome = run_limited([&](std::string* text) {
      char result[256] = {};
      const bool ok = c.convert(input.c_str(), output.c_str(), result);
      *text = result;
      return ok ? 0 : 1;
    });
    EXPECT_TRUE(outcome.exited) << "signal " << outcome.status;
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_FALSE(fs::exists(output));
  }
}

// The case as it was met: `t` of an archive whose SNQ entry had its frame
// count raised.
TEST_F(ClaimedSizes, ArchiveTestOfARaisedSnqEntry) {
  write_bytes(dir_ / "in.mp3", mp3_with_body());
  const std::string cd = "cd '" + dir_.string() + "' && '" ORRISK_PATH "' ";
  ASSERT_EQ(std::system((cd + "a -np arc.oxa in.mp3 > /dev/null 2>&1 < /dev/null").c_str()), 0);
  std::vector<uint8_t> archive = read_bytes(dir_ / "arc.oxa");
  const uint8_t magic[] = {'K', 'W', 10};
  auto at = std::search(archive.begin(), archive.end(), magic, magic + 3);
  ASSERT_NE(at, archive.end());
  claim_frames(&*at, kWithinBounds);
  write_bytes(dir_ / "arc.oxa", archive);

  const Outcome outcome = run_limited([&](std::string*) {
    const int status = std::system((cd + "t -np -j2 arc.oxa > /dev/null 2> err.txt < /dev/null").c_str());
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  });
  const std::vector<uint8_t> err = read_bytes(dir_ / "err.txt");
  const std::string text(err.begin(), err.end());
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 1) << text;
  // The entry is reported as failed in the run's summary.
  EXPECT_NE(text.find("in.mp3 ("), std::string::npos) << text;
}

// Random bytes coded at order 3: decoding them grows the context tree by
// some 25 bytes per byte restored, past a 48 MiB address space after 2 MB.
TEST_F(ClaimedSizes, ToolWhoseModelOutgrowsTheLimit) {
  std::vector<uint8_t> data(3000000);
  std::mt19937 rng(7);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  DataStream in(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  ASSERT_EQ(compress_axr(in, out, 3, "random.bin"), static_cast<int32_t>(data.size()));
  const int32_t size = out.size();
  uint8_t* bytes = out.take_buffer();
  write_bytes(dir_ / "random.axr", std::vector<uint8_t>(bytes, bytes + size));
  std::free(bytes);

  const Outcome outcome = run_limited(
      [&](std::string*) {
        const std::string command =
            "cd '" + dir_.string() + "' && '" AMBRIX_PATH "' -np random.axr > out.txt 2>&1 < /dev/null";
        const int status = std::system(command.c_str());
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      },
      rlim_t{48} << 20);
  const std::vector<uint8_t> printed = read_bytes(dir_ / "out.txt");
  const std::string text(printed.begin(), printed.end());
  EXPECT_EQ(outcome.status, 1) << text;
  EXPECT_NE(text.find(" Decompressing file -> fatal error:\n out of memory error\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir_ / "random.bin"));
}

}  // namespace
}  // namespace orrisk
