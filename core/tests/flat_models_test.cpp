// The flat models against the tree models they stand for: the same bytes
// out for the same calls, and the same values (or failures) read back from
// any bytes, through first uses, escapes, exclusions, halvings and
// rescales. Every shape a format library uses is among the cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/binary_model.h"
#include "core/flat_binary_model.h"
#include "core/flat_symbol_model.h"
#include "core/symbol_model.h"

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

struct SymbolShape {
  int32_t symbols, range, order, limit;
  bool exclusions;  // some symbols with those above a bound excluded
  bool rescales;
};

struct SymbolStep {
  int32_t context[3];  // [0] the most recent
  int32_t cut;         // symbols from here up excluded
  int32_t symbol;
};

// Mostly a few contexts and skewed symbols, so that counts reach the limit
// and tables offer most symbols; sometimes any context, so fresh tables
// keep appearing; now and then a symbol far up, so exclusions reach past
// the first words of a large alphabet.
std::vector<SymbolStep> symbol_script(const SymbolShape& shape, int steps) {
  std::mt19937 rng(static_cast<uint32_t>(shape.symbols * 1000 + shape.range * 10 + shape.order));
  std::vector<SymbolStep> script;
  for (int i = 0; i < steps; ++i) {
    SymbolStep step;
    for (int32_t& v : step.context) {
      v = static_cast<int32_t>(rng() % 3 == 0 ? rng() % shape.range : rng() % std::min(3, shape.range));
    }
    step.cut = shape.symbols;
    if (shape.exclusions && rng() % 4 == 0) step.cut = 1 + static_cast<int32_t>(rng() % shape.symbols);
    const int32_t spread = 1 + static_cast<int32_t>(rng() % 4 == 0 ? rng() % shape.symbols : rng() % 3);
    step.symbol = std::min(static_cast<int32_t>(rng() % spread), step.cut - 1);
    script.push_back(step);
  }
  return script;
}

template <class Flat>
void expect_like_symbol_model(const SymbolShape& shape, int steps) {
  SCOPED_TRACE(testing::Message() << "symbols " << shape.symbols << " range " << shape.range << " order " << shape.order
                                  << " limit " << shape.limit);
  const std::vector<SymbolStep> script = symbol_script(shape, steps);
  auto rescale = [&](auto& model, size_t i) {
    if (shape.rescales && i % 7000 == 6999) model.rescale(1);
  };
  const std::vector<uint8_t> tree = encoded([&](ArithmeticCoder& coder) {
    SymbolModel model(shape.symbols, shape.range, shape.order, shape.limit);
    for (size_t i = 0; i < script.size(); ++i) {
      model.set_context(script[i].context);
      model.exclude_symbols('a', script[i].cut - 1);
      encode_symbol(coder, model, script[i].symbol);
      rescale(model, i);
    }
  });
  const std::vector<uint8_t> flat = encoded([&](ArithmeticCoder& coder) {
    Flat model(shape.symbols, shape.range, shape.order, shape.limit);
    ASSERT_TRUE(model.valid());
    for (size_t i = 0; i < script.size(); ++i) {
      model.set_context(script[i].context);
      if (script[i].cut < shape.symbols) {
        model.encode_below(coder, script[i].symbol, script[i].cut);
      } else {
        model.encode(coder, script[i].symbol);
      }
      rescale(model, i);
    }
  });
  ASSERT_EQ(flat, tree);
  for (const std::vector<uint8_t>& bytes : with_damaged(tree)) {
    SymbolModel model(shape.symbols, shape.range, shape.order, shape.limit);
    Flat flat_model(shape.symbols, shape.range, shape.order, shape.limit);
    DataStream in1(bytes.data(), StreamKind::memory, static_cast<int32_t>(bytes.size()), StreamMode::read);
    DataStream in2(bytes.data(), StreamKind::memory, static_cast<int32_t>(bytes.size()), StreamMode::read);
    ArithmeticCoder c1(&in1, StreamMode::read);
    ArithmeticCoder c2(&in2, StreamMode::read);
    for (size_t i = 0; i < script.size(); ++i) {
      model.set_context(script[i].context);
      model.exclude_symbols('a', script[i].cut - 1);
      flat_model.set_context(script[i].context);
      const int32_t x = decode_symbol(c1, model);
      const int32_t y =
          script[i].cut < shape.symbols ? flat_model.decode_below(c2, script[i].cut) : flat_model.decode(c2);
      ASSERT_EQ(x, y) << i;
      if (bytes.size() == tree.size()) {
        ASSERT_EQ(script[i].symbol, x) << i;
      }
      rescale(model, i);
      rescale(flat_model, i);
    }
    EXPECT_EQ(c1.code(), c2.code());
  }
}

// The JPEG coefficient models: exclusions above a bound and rescales.
TEST(FlatSymbolModel, CodesLikeTheTreeModelWithExclusionsAndRescales) {
  for (SymbolShape shape : {SymbolShape{11, 11, 2, 255, true, true}, SymbolShape{12, 49, 2, 255, true, true},
                            SymbolShape{50, 26, 1, 255, true, true}, SymbolShape{8, 8, 2, 255, true, true},
                            SymbolShape{3, 4, 0, 255, true, true}, SymbolShape{40, 3, 3, 255, true, true}}) {
    expect_like_symbol_model<FlatSymbolModel<1, uint8_t>>(shape, 60000);
  }
  // 16-bit counts, rows of sixteen and wider.
  for (SymbolShape shape : {SymbolShape{16, 16, 2, 511, true, true}, SymbolShape{30, 5, 2, 511, true, true}}) {
    expect_like_symbol_model<FlatSymbolModel<1, uint16_t>>(shape, 40000);
  }
}

// The MP3 main data's models: 16-bit counts under a limit of 511.
TEST(FlatSymbolModel, CodesLikeTheTreeModelWithSixteenBitCounts) {
  for (SymbolShape shape : {SymbolShape{16, 16, 2, 511, false, false}, SymbolShape{3, 16, 2, 511, false, false},
                            SymbolShape{2, 16, 2, 511, false, false}, SymbolShape{14, 14, 1, 511, false, false},
                            SymbolShape{2, 14, 1, 511, false, false}}) {
    expect_like_symbol_model<FlatSymbolModel<1, uint16_t>>(shape, 40000);
  }
}

// The image models: residual categories under contexts of order 2 and 3,
// and palette indices whose symbols and exclusions pass the first mask word.
TEST(FlatSymbolModel, CodesLikeTheTreeModelOverLargeAlphabets) {
  for (int order : {2, 3}) {
    for (int size : {1, 2, 9, 17, 64}) {
      expect_like_symbol_model<FlatSymbolModel<1, uint8_t>>(SymbolShape{size, size, order, 255, false, false}, 6000);
    }
  }
  for (int size : {65, 130, 257}) {
    expect_like_symbol_model<FlatSymbolModel<5, uint8_t>>(SymbolShape{size, size, 2, 255, false, false}, 30000);
  }
  expect_like_symbol_model<FlatSymbolModel<5, uint8_t>>(SymbolShape{257, 4, 2, 255, true, true}, 30000);
}

// A symbol outside the alphabet escapes through every order and codes
// nothing below them, as in the tree model; nothing is counted.
TEST(FlatSymbolModel, SymbolOutsideTheAlphabetCodesLikeTheTreeModel) {
  const int32_t symbols[] = {0, 1, 5, 1, 2, 1, 1, 0, 2, 1, 4, 1};
  const std::vector<uint8_t> tree = encoded([&](ArithmeticCoder& coder) {
    SymbolModel model(3, 16, 2, 511);
    for (int32_t x : symbols) {
      model.shift_context(x % 3);
      encode_symbol(coder, model, x);
    }
  });
  const std::vector<uint8_t> flat = encoded([&](ArithmeticCoder& coder) {
    FlatSymbolModel<1, uint16_t> model(3, 16, 2, 511);
    for (int32_t x : symbols) {
      model.shift_context(x % 3);
      model.encode(coder, x);
    }
  });
  EXPECT_EQ(flat, tree);
}

TEST(FlatSymbolModel, RefusesShapesItCannotHold) {
  using Bytes = FlatSymbolModel<1, uint8_t>;
  EXPECT_TRUE(Bytes::fits(64, 255, 2, 255));
  EXPECT_FALSE(Bytes::fits(65, 4, 2, 255));                            // past the mask
  EXPECT_FALSE(Bytes::fits(8, 4, 2, 256));                             // past a byte
  EXPECT_FALSE(Bytes::fits(8, 4, 4, 255));                             // past order 3
  EXPECT_FALSE(Bytes::fits(8, 1 << 20, 2, 255));                       // too many tables
  EXPECT_FALSE(Bytes::fits(8, 0x7FFFFFFF, 3, 255));                    // without overflowing the count of them
  EXPECT_FALSE((FlatSymbolModel<1, uint16_t>::fits(64, 4, 2, 2000)));  // sums past 16 bits
  Bytes refused(8, 1 << 20, 2, 255);
  EXPECT_FALSE(refused.valid());
}

}  // namespace
}  // namespace orrisk
