// The AXR format: pinned bytes, order decision, round trips and damaged files.
#include "generic/axr_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/pearson_hash.h"
#include "core/symbol_model.h"
#include "core/tests/sample_files.h"
#include "generic/ambrix.h"

namespace orrisk {
namespace {

namespace fs = std::filesystem;

// Checks AXR coding in memory, then the file-level Ambrix calls on disk. compress and decompress
// wrap each direction in fresh memory streams, so the tests deal in plain vectors, and decide runs
// the order choice alone with a state the test can inspect. Both directions end in take, which
// reads the size while the stream still has its buffer, copies the bytes and then frees the
// buffer, which take_buffer hands to the caller. Random inputs come from fixed seeds, so a failing
// case can be repeated.
std::vector<uint8_t> take(DataStream& out) {
  int32_t n = out.size();
  uint8_t* b = out.take_buffer();
  std::vector<uint8_t> v(b, b + n);
  std::free(b);
  return v;
}

// Uses the order as given without asking decide_model_order, so a test can force an order that
// suits its data badly.
std::vector<uint8_t> compress(const std::vector<uint8_t>& data, int order, const std::string& name = "") {
  DataStream in(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  compress_axr(in, out, order, name);
  return take(out);
}

// recognise_axr leaves the stream rewound, so decompress_axr starts again at the magic. An
// unrecognised header returns before *data is touched; a failure in the body still stores whatever
// was decoded up to then.
bool decompress(const std::vector<uint8_t>& coded, std::vector<uint8_t>* data, std::string* message = nullptr) {
  DataStream in(coded.data(), StreamKind::memory, static_cast<int32_t>(coded.size()), StreamMode::read);
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  ConversionState state;
  AxrHeader header;
  if (!recognise_axr(in, &header)) {
    if (message) *message = "not recognised";
    return false;
  }
  bool ok = decompress_axr(in, out, state);
  if (message) *message = state.message;
  *data = take(out);
  return ok;
}

int decide(const std::vector<uint8_t>& data, ConversionState* state) {
  DataStream in(data.data(), StreamKind::memory, static_cast<int32_t>(data.size()), StreamMode::read);
  return decide_model_order(in, *state);
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(AxrFormat, EmptyInputIsElevenBytes) {
  std::vector<uint8_t> empty;
  ConversionState state;
  EXPECT_EQ(decide(empty, &state), 0);
  EXPECT_EQ(state.error_level, kLevelWarning);
  EXPECT_EQ(state.message, "file seems to be incompressible");
  std::vector<uint8_t> coded = compress(empty, 0);
  // The six zeros are the bytes the check covers: one for the order, four for the size and the 0
  // that ends the empty name. With three bytes before them, the check byte and one body byte
  // after, that makes eleven.
  const uint8_t header_bytes[] = {0, 0, 0, 0, 0, 0};
  uint8_t check = pearson_hash(header_bytes, 6);
  EXPECT_EQ(coded, (std::vector<uint8_t>{'G', 'Q', 6, 0, 0, 0, 0, 0, 0, check, 0x40}));
}

TEST(AxrFormat, HeaderFieldsAndCheck) {
  std::vector<uint8_t> data(1000, 'a');
  std::vector<uint8_t> coded = compress(data, 2, "report.doc");
  ASSERT_GT(coded.size(), 21u);
  EXPECT_EQ(coded[3], 2);
  EXPECT_EQ(coded[4], 0);
  EXPECT_EQ(coded[6], 0x03);
  EXPECT_EQ(coded[7], 0xE8);
  EXPECT_EQ(std::string(coded.begin() + 8, coded.begin() + 18), "report.doc");
  EXPECT_EQ(coded[18], 0);
  // The check covers 16 bytes from offset 3: the order (1), the size (4), "report.doc" (10) and
  // its 0 (1). It leaves out the magic and the version and sits right behind them at offset 19.
  EXPECT_EQ(coded[19], pearson_hash(coded.data() + 3, 16));

  DataStream in(coded.data(), StreamKind::memory, static_cast<int32_t>(coded.size()), StreamMode::read);
  AxrHeader header;
  ASSERT_TRUE(recognise_axr(in, &header));
  EXPECT_EQ(header.stored_name, "report.doc");
  EXPECT_EQ(header.original_size, 1000u);
  EXPECT_EQ(in.position(), 0);
}

// The order-3 context is (t-1, t-2, t-2): a text where byte t depends on
// t-3 only is no cheaper at order 3 than at order 2, and the stream written
// must decode with exactly that context.
TEST(AxrFormat, OrderThreeContextRepeatsTheSecondByte) {
  std::vector<uint8_t> data;
  std::mt19937 rng(5);
  for (int i = 0; i < 6000; ++i) data.push_back(static_cast<uint8_t>('a' + rng() % 4));
  std::vector<uint8_t> coded = compress(data, 3);
  std::vector<uint8_t> back;
  ASSERT_TRUE(decompress(coded, &back));
  EXPECT_EQ(back, data);

  // Reference coding with an explicitly built context (c0, c1, c1).
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  {
    // Literals equal to kAxrSymbols, kAxrMaxOrder and kAxrCountLimit: changing one of those
    // constants changes the format, and this comparison then fails.
    SymbolModel model(256, 256, 3, 511);
    ArithmeticCoder coder(&out, StreamMode::write);
    int prev1 = 0, prev2 = 0;
    for (uint8_t x : data) {
      // Shifted in oldest first, so prev1 ends up as the nearest context. The doubled prev2 stands
      // where a plain order-3 model would have the byte three back.
      model.shift_context(prev2);
      model.shift_context(prev2);
      model.shift_context(prev1);
      encode_symbol(coder, model, x);
      prev2 = prev1;
      prev1 = x;
    }
  }
  std::vector<uint8_t> body = take(out);
  // With an empty name the header takes 10 bytes: magic and version 3, order 1, size 4, the name's
  // 0 and the check byte.
  std::vector<uint8_t> ours(coded.begin() + 10, coded.end());
  EXPECT_EQ(ours, body);
}

TEST(AxrFormat, OrderDecision) {
  ConversionState state;
  std::vector<uint8_t> text;
  // One byte of context is not enough for these words: "o" is followed by w, x, v or g in brown,
  // fox, over and dog. The byte before it settles which, so order 2 or more should come out
  // cheapest.
  const char* words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog. "};
  std::mt19937 rng(1);
  while (text.size() < 40000) {
    const char* w = words[rng() % 8];
    text.insert(text.end(), w, w + std::char_traits<char>::length(w));
  }
  int order = decide(text, &state);
  EXPECT_GE(order, 2);
  EXPECT_EQ(state.error_level, kLevelNone);

  std::vector<uint8_t> random(20000);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  // A fresh state, so the message checked below can only come from the random buffer.
  ConversionState random_state;
  EXPECT_EQ(decide(random, &random_state), 0);
  EXPECT_EQ(random_state.message, "file seems to be incompressible");
}

TEST(AxrFormat, RoundTripsGeneratedBuffers) {
  std::mt19937 rng(42);
  std::vector<std::vector<uint8_t>> cases;
  // Empty and tiny inputs, then one byte below, at and above kOrderDecisionWindow (16384).
  for (size_t size : {0u, 1u, 2u, 16383u, 16384u, 16385u}) {
    std::vector<uint8_t> v(size);
    for (auto& b : v) b = static_cast<uint8_t>(rng() % 3);
    cases.push_back(v);
  }
  for (int i = 0; i < 300; ++i) {
    size_t size = rng() % 3000;
    std::vector<uint8_t> v(size);
    int kind = i % 3;
    for (size_t j = 0; j < size; ++j) {
      if (kind == 0) v[j] = static_cast<uint8_t>(rng());
      // The divisor is drawn anew for each byte, so the values rise only roughly with j: at j =
      // 100 they lie between 2 (100 / 50) and 100 (100 / 1).
      if (kind == 1) v[j] = static_cast<uint8_t>((j / (1 + rng() % 50)) & 0xFF);
      // The alphabet has 1 to 7 values; i = 14 gives 1 + 0, a buffer of zeros only.
      if (kind == 2) v[j] = static_cast<uint8_t>(rng() % (1 + i % 7));
    }
    cases.push_back(v);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<uint8_t> back;
    // Kinds repeat every three cases and orders every four, so any twelve generated cases in a row
    // pair each kind with each order.
    int order = static_cast<int>(i % 4);
    ASSERT_TRUE(decompress(compress(cases[i], order), &back)) << i;
    ASSERT_EQ(back, cases[i]) << "case " << i << " order " << order;
  }
}

// Every generic input at hand, at the order the coder picks for it.
TEST(AxrFormat, RoundTripsGenericSamples) {
  const std::vector<std::string> files = samples::sample_files("generic");
  // Without this an empty sample folder would pass with nothing tested.
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> data = read_file(path);
    ConversionState state;
    // The state is not checked: an incompressible sample raises the warning but still gets order
    // 0, and must survive the round trip as well.
    int order = decide(data, &state);
    std::vector<uint8_t> back;
    ASSERT_TRUE(decompress(compress(data, order), &back));
    ASSERT_EQ(back, data);
  }
}

TEST(AxrFormat, DamagedFilesFailOrDecodeBoundedly) {
  std::vector<uint8_t> data = read_file(samples::testdata_path("generic/english-licences.txt"));
  ASSERT_GE(data.size(), 20000u);
  data.resize(20000);
  std::vector<uint8_t> coded = compress(data, 3);
  std::mt19937 rng(9);
  for (int i = 0; i < 60; ++i) {
    std::vector<uint8_t> bad = coded;
    if (i % 3 == 0) {
      // Leaves 0 to size - 1 bytes, so the cut can fall inside the header as well as in the body.
      bad.resize(rng() % bad.size());
    } else if (i % 3 == 1) {
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    } else {
      // Starts at offset 10, behind the header of an unnamed file, so recognition succeeds and the
      // decoder itself meets the noise.
      for (size_t j = 10; j < bad.size(); ++j) bad[j] = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> back;
    std::string message;
    if (decompress(bad, &back, &message)) {
      // Damage may go unnoticed, so the content is not compared; but a decode that reports success
      // must give exactly the 20000 bytes the header claims.
      EXPECT_EQ(back.size(), data.size());
    } else {
      EXPECT_FALSE(message.empty());
    }
  }
  // A body cut well short fails instead of decoding zeros to the claimed size.
  std::vector<uint8_t> cut(coded.begin(), coded.begin() + 200);
  std::vector<uint8_t> back;
  std::string message;
  EXPECT_FALSE(decompress(cut, &back, &message));
  EXPECT_EQ(message, "compressed data is damaged");
  // A header whose order or size is impossible is not an AXR header.
  std::vector<uint8_t> bad_order = coded;
  bad_order[3] = 4;
  bad_order[9 + 1] = 0;
  DataStream in(bad_order.data(), StreamKind::memory, static_cast<int32_t>(bad_order.size()), StreamMode::read);
  AxrHeader header;
  EXPECT_FALSE(recognise_axr(in, &header));
}

// The library: each call has its own state, so two threads give the same
// bytes as one after the other.
TEST(AmbrixLibrary, ConvertsFilesAndRunsSideBySide) {
  // The process id keeps test runs going on at the same time out of each other's files.
  fs::path dir = fs::path(::testing::TempDir()) / ("ambrix_library_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path corpus = samples::testdata_path("generic");
  const char* names[] = {"english-licences.txt", "zeros-64KiB.bin"};
  std::vector<std::vector<uint8_t>> serial(2), parallel(2);
  for (int i = 0; i < 2; ++i) {
    fs::path out = dir / (std::string(names[i]) + ".serial");
    char message[256];
    ASSERT_TRUE(ambrix_convert_file((corpus / names[i]).c_str(), out.c_str(), message)) << message;
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // ratio text open.
    EXPECT_EQ(std::string(message).rfind("Compressed to ", 0), 0u) << message;
    serial[i] = read_file(out);
  }
  std::thread threads[2];
  // A plain array gives each thread its own bool to write; std::vector<bool> may pack both into
  // one word, which would be a data race.
  bool ok[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs; the
    // objects captured by reference outlive the join below.
    threads[i] = std::thread([&, i] {
      fs::path out = dir / (std::string(names[i]) + ".parallel");
      ok[i] = ambrix_convert_file((corpus / names[i]).c_str(), out.c_str(), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ok[i]);
    parallel[i] = read_file(dir / (std::string(names[i]) + ".parallel"));
    EXPECT_EQ(parallel[i], serial[i]);
  }
  // Back again, and the ratio text is the same both ways.
  fs::path back = dir / "back.txt";
  char message[256];
  ASSERT_TRUE(ambrix_convert_file((dir / "english-licences.txt.serial").c_str(), back.c_str(), message));
  EXPECT_EQ(read_file(back), read_file(corpus / names[0]));
  EXPECT_EQ(std::string(message).rfind("Decompressed to ", 0), 0u);

  // A warning fails the call and leaves no output; a missing input removes nothing.
  fs::path out = dir / "random.axr";
  EXPECT_FALSE(ambrix_convert_file((corpus / "random-64KiB.bin").c_str(), out.c_str(), message));
  EXPECT_STREQ(message, "file seems to be incompressible");
  EXPECT_FALSE(fs::exists(out));
  // back.txt still exists from the decompression above, so this shows that a failed open leaves an
  // earlier output in place.
  EXPECT_FALSE(ambrix_convert_file((dir / "missing").c_str(), back.c_str(), message));
  EXPECT_STREQ(message, "error opening input stream");
  EXPECT_TRUE(fs::exists(back));

  // A valid header of another version is refused.
  std::vector<uint8_t> v7 = read_file(dir / "english-licences.txt.serial");
  // Offset 2 is the version, which the check byte does not cover. The header therefore stays valid
  // and the refusal is about the version, not about damage.
  v7[2] = 7;
  fs::path v7_path = dir / "v7.axr";
  std::ofstream(v7_path, std::ios::binary).write(reinterpret_cast<const char*>(v7.data()), v7.size());
  EXPECT_FALSE(ambrix_convert_file(v7_path.c_str(), (dir / "v7.out").c_str(), message));
  EXPECT_STREQ(message, "incompatible file, use Ambrix v0.7");
  EXPECT_FALSE(fs::exists(dir / "v7.out"));
  EXPECT_STREQ(ambrix_library_name(), "Ambrix v0.6e");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orrisk
