// The flat models against the tree models they stand for: the same bytes
// out for the same calls, and the same values (or failures) read back from
// any bytes, through first uses, halvings and rescales. Every shape a
// format library uses is among the cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/binary_model.h"
#include "core/flat_binary_model.h"

namespace orrisk {
namespace {

std::vector<uint8_t> take(DataStream& out) {
  const int32_t n = out.size();
  uint8_t* b = out.take_buffer();
  std::vector<uint8_t> v(b, b + n);
  std::free(b);
  return v;
}

template <class Code>
std::vector<uint8_t> encoded(Code&& code) {
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  {
    ArithmeticCoder coder(&out, StreamMode::write);
    code(coder);
  }
  return take(out);
}

// The stream, then the same with bytes flipped and its end cut off.
std::vector<std::vector<uint8_t>> with_damaged(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> damaged = bytes;
  for (size_t i = damaged.size() / 4; i < damaged.size(); i += 53) damaged[i] ^= 0xA5;
  damaged.resize(damaged.size() * 3 / 4);
  return {bytes, damaged};
}

struct BitStep {
  int32_t older, newer;
  int bit;
};

// Few contexts and skewed bits, so counts reach the limit often; values
// out of range now and then, which shifting must pass over.
std::vector<BitStep> bit_script(int32_t range, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<BitStep> script;
  for (int i = 0; i < 60000; ++i) {
    BitStep s;
    s.older = static_cast<int32_t>(rng() % 8 == 0 ? rng() % range : rng() % 2);
    s.newer = static_cast<int32_t>(rng() % 8 == 0 ? rng() % range : rng() % 2);
    if (rng() % 97 == 0) s.older = range + 1;
    s.bit = rng() % 7 == 0 ? 1 : 0;
    script.push_back(s);
  }
  return script;
}

TEST(FlatBinaryModel, CodesAndDecodesLikeTheTreeModel) {
  struct Shape {
    int32_t range;
    int32_t order;
  };
  for (Shape shape : {Shape{1, 0}, Shape{9, 1}, Shape{4096, 1}, Shape{2, 2}, Shape{16, 2}, Shape{49, 2}}) {
    SCOPED_TRACE(testing::Message() << "range " << shape.range << " order " << shape.order);
    const std::vector<BitStep> script = bit_script(shape.range, static_cast<uint32_t>(shape.range + shape.order));
    auto shift = [](auto& model, const BitStep& s) {
      model.shift_context(s.older);
      model.shift_context(s.newer);
    };
    const std::vector<uint8_t> tree = encoded([&](ArithmeticCoder& coder) {
      BinaryModel model(shape.range, shape.order, 255);
      for (size_t i = 0; i < script.size(); ++i) {
        shift(model, script[i]);
        encode_bit(model, coder, script[i].bit);
        if (i % 5000 == 4999) model.rescale(1);
      }
    });
    const std::vector<uint8_t> flat = encoded([&](ArithmeticCoder& coder) {
      FlatBinaryModel<255> model(shape.range, shape.order);
      ASSERT_TRUE(model.valid());
      for (size_t i = 0; i < script.size(); ++i) {
        model.shift_pair(script[i].older, script[i].newer);
        model.encode(coder, script[i].bit);
        if (i % 5000 == 4999) model.rescale(1);
      }
    });
    ASSERT_EQ(flat, tree);
    for (const std::vector<uint8_t>& bytes : with_damaged(tree)) {
      BinaryModel model(shape.range, shape.order, 255);
      FlatBinaryModel<255> flat_model(shape.range, shape.order);
      FlatBinaryModel<255> foreseeing(shape.range, shape.order);
      DataStream in1(bytes.data(), StreamKind::memory, static_cast<int32_t>(bytes.size()), StreamMode::read);
      DataStream in2(bytes.data(), StreamKind::memory, static_cast<int32_t>(bytes.size()), StreamMode::read);
      DataStream in3(bytes.data(), StreamKind::memory, static_cast<int32_t>(bytes.size()), StreamMode::read);
      ArithmeticCoder c1(&in1, StreamMode::read);
      ArithmeticCoder c2(&in2, StreamMode::read);
      ArithmeticCoder c3(&in3, StreamMode::read);
      for (size_t i = 0; i < script.size(); ++i) {
        shift(model, script[i]);
        shift(flat_model, script[i]);
        shift(foreseeing, script[i]);
        const int bit = decode_bit(model, c1);
        ASSERT_EQ(bit, flat_model.decode(c2)) << i;
        // The same context's counts through the direct form.
        int32_t context = 0;
        if (shape.order == 1) context = script[i].newer < shape.range ? script[i].newer : -1;
        if (context >= 0 && shape.order < 2) {
          ASSERT_EQ(bit, FlatBinaryModel<255>::decode_foreseeable(c3, foreseeing.counts_of(context))) << i;
        } else {
          ASSERT_EQ(bit, foreseeing.decode(c3)) << i;
        }
        if (bytes.size() == tree.size()) {
          ASSERT_EQ(script[i].bit, bit) << i;
        }
        if (i % 5000 == 4999) {
          model.rescale(1);
          flat_model.rescale(1);
          foreseeing.rescale(1);
        }
      }
      EXPECT_EQ(c1.code(), c2.code());
    }
  }
}

}  // namespace
}  // namespace orrisk
