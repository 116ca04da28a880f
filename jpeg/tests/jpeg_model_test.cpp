// Coefficient preparation and the coefficient model on coefficients built
// in the test, without a JPEG around them.
#include "jpeg/jpeg_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/binary_model.h"
#include "core/data_stream.h"
#include "core/symbol_model.h"
#include "jpeg/jpeg_model_steps.h"
#include "jpeg/jpeg_prepare.h"
#include "jpeg/jpeg_tables.h"
#include "jpeg/jpeg_types.h"

namespace orrisk {
namespace {

// Size of one component's grid, in blocks. The context type is passed on to the component and also
// affects its automatic noise threshold: 19200 blocks give 7 for type 1 but 6 for type 0.
struct Geometry {
  int32_t columns;
  int32_t rows;
  int context_type;
};

// calloc may return null for a size of zero, so an empty request still allocates one element. The
// memory comes from calloc because the owner releases it through FreeDeleter.
template <typename T>
std::unique_ptr<T[], FreeDeleter> zeroed(size_t n) {
  return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(std::calloc(n == 0 ? 1 : n, sizeof(T))));
}

// A state with the given component grids, each with its own table; every
// table is `quant` everywhere unless changed by the caller.
std::unique_ptr<JpegCodecState> make_state(const std::vector<Geometry>& grids, uint16_t quant) {
  auto state = std::make_unique<JpegCodecState>();
  state->component_count = static_cast<int32_t>(grids.size());
  for (size_t c = 0; c < grids.size(); ++c) {
    JpegComponent& comp = state->components[c];
    comp.block_columns = grids[c].columns;
    comp.block_rows = grids[c].rows;
    comp.block_count = grids[c].columns * grids[c].rows;
    // Component c uses table c, so a test can change one component's quantisers without touching
    // the others.
    comp.quant_table = static_cast<int32_t>(c);
    comp.context_type = grids[c].context_type;
    const size_t n = static_cast<size_t>(comp.block_count);
    // One plane of block_count values for each of the 64 zigzag indices: plane(k)[b] is
    // coefficient k of block b.
    comp.coefficients = zeroed<int16_t>(64 * n);
    comp.nonzero_interior = zeroed<uint8_t>(n);
    comp.nonzero_row = zeroed<uint8_t>(n);
    comp.nonzero_column = zeroed<uint8_t>(n);
    comp.extent_column = zeroed<uint8_t>(n);
    comp.extent_row = zeroed<uint8_t>(n);
    for (int k = 0; k < 64; ++k) state->quant_tables[c][k] = quant;
  }
  // Has to follow the loop, because the automatic noise threshold depends on each component's
  // block count and context type.
  set_automatic_settings(*state);
  return state;
}

// Coefficients shaped like a photo's: mostly small, rarer at high
// frequencies, correlated DCs; every value within its limit.
void fill_photo_like(JpegCodecState& state, int c, uint32_t seed) {
  // DCs follow a random walk with steps of -20 to 20, so neighbouring blocks resemble each other.
  // The walk itself is not clamped, just the stored value, so a long drift shows up as a run of
  // DCs at the limit.
  std::mt19937 rng(seed);
  JpegComponent& comp = state.components[c];
  const uint16_t* q = state.quant_table_of(c);
  int32_t dc = 0;
  for (int32_t b = 0; b < comp.block_count; ++b) {
    std::uniform_int_distribution<int> step(-20, 20);
    dc += step(rng);
    for (int k = 0; k < 64; ++k) {
      const int32_t limit = max_quantised_value(k, q[k]);
      int32_t v;
      if (k == 0) {
        v = dc;
      } else {
        // The success probability rises from 0.31 at k = 1 to 0.93 at k = 63, which shrinks the
        // typical magnitude. The next line also lowers the chance of drawing one at all from 69 to
        // 7 percent. A draw may still be 0.
        std::geometric_distribution<int> magnitude(0.3 + k * 0.01);
        v = (rng() % 100) < static_cast<uint32_t>(70 - k) ? magnitude(rng) : 0;
        if (rng() & 1) v = -v;
      }
      // The clamp keeps the data inside the range that check_value_range accepts, which the DC
      // test asserts before it removes the prediction.
      if (v > limit) v = limit;
      if (v < -limit) v = -limit;
      comp.plane(k)[b] = static_cast<int16_t>(v);
    }
  }
}

// Writes each component's scan order followed by its coefficients, all through one coder.
// count_nonzeros must have run on the state first if the coefficients are to be compared after
// decoding.
std::vector<uint8_t> encode_all(JpegCodecState& state) {
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  {
    // The inner block destroys the coder before the stream is measured, so whatever it writes on
    // destruction is part of the result.
    ArithmeticCoder coder(&out, StreamMode::write);
    for (int c = 0; c < state.component_count; ++c) {
      EXPECT_TRUE(encode_scan_order(coder, state, c));
      EXPECT_TRUE(encode_component(coder, state, c));
    }
  }
  // The size is read while the stream still holds its buffer. take_buffer then hands ownership to
  // the caller, who copies the bytes and releases them with std::free.
  int32_t size = out.size();
  uint8_t* buffer = out.take_buffer();
  std::vector<uint8_t> bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

// Mirrors encode_all: the same component order, and the scan order before the coefficients. The
// state must already have the encoder's grids, tables and settings, since none of them is read
// from the bytes. Stops at the first failure and leaves the reason in the state's message.
bool decode_all(JpegCodecState& state, const std::vector<uint8_t>& bytes) {
  DataStream in(bytes.data(), StreamKind::memory, static_cast<int32_t>(bytes.size()), StreamMode::read);
  ArithmeticCoder coder(&in, StreamMode::read);
  for (int c = 0; c < state.component_count; ++c) {
    if (!decode_scan_order(coder, state, c) || !decode_component(coder, state, c)) return false;
  }
  return true;
}

// Compares as many blocks as a has, so both states need the same grids. The nonzero counts are
// included because the decoder has to rebuild them along with the coefficients. A coefficient
// mismatch leaves this helper at once, but not the calling test.
void expect_same_coefficients(const JpegCodecState& a, const JpegCodecState& b) {
  for (int c = 0; c < a.component_count; ++c) {
    const JpegComponent& x = a.components[c];
    const JpegComponent& y = b.components[c];
    const size_t n = static_cast<size_t>(x.block_count);
    ASSERT_EQ(0, std::memcmp(x.coefficients.get(), y.coefficients.get(), 64 * n * sizeof(int16_t))) << "cmp " << c;
    EXPECT_EQ(0, std::memcmp(x.scan_order, y.scan_order, 64));
    EXPECT_EQ(0, std::memcmp(x.nonzero_interior.get(), y.nonzero_interior.get(), n));
    EXPECT_EQ(0, std::memcmp(x.nonzero_row.get(), y.nonzero_row.get(), n));
    EXPECT_EQ(0, std::memcmp(x.nonzero_column.get(), y.nonzero_column.get(), n));
  }
}

// The edge basis is scaled by 1024: 1024 * sqrt(2) * cos(pi / 16) is about 1420. Limits are
// divided by the quantiser and rounded up, so 1024 / 2047 becomes 1. A quantiser of 0 gives limit
// 0 instead of a division by zero.
TEST(JpegPrepare, BasisAndLimits) {
  EXPECT_EQ(1024, kEdgeBasis[0][0]);
  EXPECT_EQ(1420, kEdgeBasis[0][1]);
  EXPECT_EQ(283, kEdgeBasis[0][7]);
  EXPECT_EQ(1024, max_quantised_value(0, 1));
  EXPECT_EQ(64, max_quantised_value(0, 16));
  EXPECT_EQ(1, max_quantised_value(0, 2047));
  EXPECT_EQ(0, max_quantised_value(5, 0));
  EXPECT_EQ(931, max_quantised_value(1, 1));
}

TEST(JpegPrepare, RangeCheckNamesComponentIndexValueAndLimit) {
  auto state = make_state({{2, 2, 0}, {3, 1, 1}}, 10);
  // max for k = 2 is (932 + 9) / 10 = 94.
  state->components[1].plane(2)[2] = 94;
  // Both ends of the range are inclusive, so 94 and -94 pass and -95 is the first value refused.
  state->components[1].plane(2)[1] = -94;
  EXPECT_TRUE(check_value_range(*state));
  state->components[1].plane(2)[0] = -95;
  EXPECT_FALSE(check_value_range(*state));
  EXPECT_EQ("value out of range error: cmp1, frq2, val -95, max 94", state->message);
  EXPECT_EQ(kLevelError, state->error_level);

  auto zero_quant = make_state({{1, 1, 0}}, 10);
  // With quantiser 0 the limit is 0, so a single 1 at that index is already out of range.
  zero_quant->quant_tables[0][7] = 0;
  zero_quant->components[0].plane(7)[0] = 1;
  EXPECT_FALSE(check_value_range(*zero_quant));
  EXPECT_EQ("value out of range error: cmp0, frq7, val 1, max 0", zero_quant->message);
}

// Two blocks side by side whose only coefficients are their DCs: the
// prediction of the right block is then the left block's DC, except where
// the clamp of the profile sum cuts it.
struct DcWrapCase {
  uint16_t quant;
  int16_t left;
  int16_t right;
  int16_t residual;
};

// With m as the largest DC magnitude, a difference outside -m..m is moved by 2m + 1. For quantiser
// 1, m is 1024: -1024 - 1016 = -2040, and adding 2049 gives 9. Nothing is lost, because just one
// of the candidate DCs lies within -m..m.
TEST(JpegPrepare, DcResidualsWrapAndComeBack) {
  const DcWrapCase cases[] = {
      {16, -64, 64, -1},     // 128 wraps modulo 129
      {16, 64, -64, 1},      // -128 wraps the other way
      {16, -10, 54, 64},     // m itself stays
      {16, -11, 54, -64},    // m + 1 becomes -m
      {16, 11, -54, 64},     // -m - 1 becomes m
      {1, -1024, 1024, -1},  // 2048 wraps modulo 2049
      {1, 1024, -1024, 9},   // the upper clamp makes the prediction 1016
      {1, 5, 5, 0},
  };
  for (const DcWrapCase& t : cases) {
    auto state = make_state({{2, 1, 0}}, t.quant);
    int16_t* dc = state->components[0].plane(0);
    dc[0] = t.left;
    dc[1] = t.right;
    EdgeTables tables;
    build_edge_tables(*state, &tables);
    // Works in place: the plane holds residuals afterwards, apart from block 0, which has no
    // neighbour to be predicted from.
    remove_dc_prediction(*state, tables);
    EXPECT_EQ(t.left, dc[0]) << "block 0 keeps its DC";
    EXPECT_EQ(t.residual, dc[1]) << "quant " << t.quant << " left " << t.left << " right " << t.right;
    restore_dc_prediction(*state, tables);
    EXPECT_EQ(t.right, dc[1]);
  }
}

TEST(JpegPrepare, DcPredictionUsesOnlyTheNeighboursThatExist) {
  auto state = make_state({{3, 3, 0}}, 8);
  JpegComponent& comp = state->components[0];
  int16_t* dc = comp.plane(0);
  // The DCs run -20, -13, -6, 1, 8 and so on. Block 4 is predicted as (-13 + 1) / 2 = -6, which
  // leaves a residual of 14, far too small to wrap for quantiser 8.
  for (int b = 0; b < 9; ++b) dc[b] = static_cast<int16_t>(b * 7 - 20);
  // The removal overwrites the DCs, so the expected residuals need this copy.
  const std::vector<int16_t> original(dc, dc + 9);
  EdgeTables tables;
  build_edge_tables(*state, &tables);
  // With nothing but DCs: top row predicts from the left, left column from
  // above, inner blocks from the mean of both.
  const auto predict = [&tables](const JpegCodecState& s, int c, int32_t b) {
    // Row and column follow from the block index, and the prediction reads the state as it is at
    // the time of the call. The checks below therefore have to run before remove_dc_prediction.
    const int32_t w = s.components[c].block_columns;
    return DcPredictor(s, tables, c).predict(b, b / w, b % w);
  };
  EXPECT_EQ(0, predict(*state, 0, 0));
  EXPECT_EQ(dc[0], predict(*state, 0, 1));
  EXPECT_EQ(dc[0], predict(*state, 0, 3));
  EXPECT_EQ((dc[1] + dc[3]) / 2, predict(*state, 0, 4));
  remove_dc_prediction(*state, tables);
  EXPECT_EQ(original[0], dc[0]);
  EXPECT_EQ(original[1] - original[0], dc[1]);
  EXPECT_EQ(original[3] - original[0], dc[3]);
  EXPECT_EQ(original[4] - (original[1] + original[3]) / 2, dc[4]);

  // Any coefficients that pass the range check come back exactly.
  auto full = make_state({{5, 4, 0}, {3, 2, 1}}, 3);
  // A DC quantiser of 1 gives the second component the widest DC range, 1024 either way. It is set
  // before the fill and before build_edge_tables, as both depend on the quantisers.
  full->quant_tables[1][0] = 1;
  fill_photo_like(*full, 0, 5);
  fill_photo_like(*full, 1, 6);
  ASSERT_TRUE(check_value_range(*full));
  std::vector<int16_t> before(full->components[0].plane(0), full->components[0].plane(0) + 20);
  std::vector<int16_t> before1(full->components[1].plane(0), full->components[1].plane(0) + 6);
  build_edge_tables(*full, &tables);
  // The residuals are the DCs less the prediction from the untouched blocks.
  std::vector<int16_t> residuals[2];
  for (int c = 0; c < 2; ++c) {
    const JpegComponent& part = full->components[c];
    const int32_t m = dc_residual_bound(full->quant_tables[c][0]);
    residuals[c].push_back(part.plane(0)[0]);
    for (int32_t b = 1; b < part.block_count; ++b) {
      // Each prediction here sees original DCs. The removal must give the same residuals, so it
      // may not predict a block from a neighbour whose DC it has already replaced.
      residuals[c].push_back(static_cast<int16_t>(wrap_residual(part.plane(0)[b] - predict(*full, c, b), m)));
    }
  }
  remove_dc_prediction(*full, tables);
  for (int c = 0; c < 2; ++c) {
    const JpegComponent& part = full->components[c];
    EXPECT_EQ(residuals[c], std::vector<int16_t>(part.plane(0), part.plane(0) + part.block_count)) << c;
  }
  // Restoring must see the same neighbours as the removal did, so a block's neighbours have to be
  // back at their DCs before the block itself is predicted.
  restore_dc_prediction(*full, tables);
  EXPECT_EQ(before, std::vector<int16_t>(full->components[0].plane(0), full->components[0].plane(0) + 20));
  EXPECT_EQ(before1, std::vector<int16_t>(full->components[1].plane(0), full->components[1].plane(0) + 6));
}

TEST(JpegPrepare, NonzeroCountsSplitInteriorRowAndColumn) {
  auto state = make_state({{2, 1, 0}}, 1);
  JpegComponent& comp = state->components[0];
  // Block 1: natural (0,3), (2,0), (1,1), (7,7) and the DC.
  comp.plane(0)[1] = 5;
  // Natural index is row * 8 + column, so 3 is (0,3), 16 is (2,0), 9 is (1,1) and 63 is (7,7). The
  // last two make up the interior count of 2, the first row and first column have one each, and
  // the DC is counted nowhere.
  comp.plane(kNaturalToZigzag[3])[1] = 1;
  comp.plane(kNaturalToZigzag[16])[1] = -2;
  comp.plane(kNaturalToZigzag[9])[1] = 3;
  comp.plane(kNaturalToZigzag[63])[1] = -1;
  count_nonzeros(*state);
  EXPECT_EQ(0, comp.nonzero_interior[0]);
  EXPECT_EQ(2, comp.nonzero_interior[1]);
  EXPECT_EQ(1, comp.nonzero_row[1]);
  EXPECT_EQ(1, comp.nonzero_column[1]);
}

// The steps code their magnitudes, bits and signs through the models'
// direct forms: the bytes and the symbols read back must be those of the
// models' shifting calls, through escapes, exclusions, halvings, rescales,
// an older context out of range (which leaves the newer value before it in
// the context), and damaged input.
TEST(JpegModel, DirectFormsCodeLikeTheShiftingCalls) {
  using model_steps::JpegBinaryModel;
  using model_steps::JpegSymbolModel;
  struct Shape {
    int32_t symbols;
    int32_t range;
  };
  for (const Shape shape : {Shape{11, 11}, Shape{11, 17}, Shape{8, 8}}) {
    // One coding step: two context values, the symbol with its exclusive upper bound cut, and a
    // bit. The script is drawn in advance so that both forms, and later both decoders, go through
    // identical steps.
    struct Step {
      int32_t older;
      int32_t newer;
      int32_t cut;
      int32_t symbol;
      int bit;
    };
    std::mt19937 rng(static_cast<uint32_t>(shape.range));
    std::vector<Step> script;
    for (int i = 0; i < 50000; ++i) {
      Step step;
      // Mostly a few contexts, now and then one out of range.
      step.older = static_cast<int32_t>(rng() % 50 == 0 ? shape.range + rng() % 6
                                        : rng() % 3     ? rng() % 3
                                                        : rng() % shape.range);
      step.newer = static_cast<int32_t>(rng() % 4 ? rng() % 2 : rng() % shape.range);
      // A quarter of the steps exclude symbols from cut upwards. The symbol is then limited to cut
      // - 1, since encode_below can code just the symbols under the cut; a cut of 1 leaves symbol
      // 0 alone.
      step.cut = rng() % 4 == 0 ? 1 + static_cast<int32_t>(rng() % shape.symbols) : shape.symbols;
      const int32_t spread = 1 + static_cast<int32_t>(rng() % 5 == 0 ? rng() % shape.symbols : rng() % 3);
      step.symbol = std::min(static_cast<int32_t>(rng() % spread), step.cut - 1);
      step.bit = rng() % 7 == 0;
      script.push_back(step);
    }
    const auto take = [](DataStream& stream) {
      const int32_t size = stream.size();
      uint8_t* buffer = stream.take_buffer();
      std::vector<uint8_t> bytes(buffer, buffer + size);
      std::free(buffer);
      return bytes;
    };
    // Finds the pair of counts for a context: two entries for each newer value, so newer = 3 lies
    // six entries into the counts that follow older. The older value must be in range, which the
    // callers check first.
    const auto bit_counts = [&](JpegBinaryModel& bits, const Step& s) {
      return bits.counts_after(s.older) + 2 * s.newer;
    };
    // Codes the script from fresh models, either through the direct forms or through the shifting
    // calls that serve as the reference.
    const auto encode = [&](bool direct) {
      DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
      {
        ArithmeticCoder coder(&out, StreamMode::write);
        model_steps::CodingSide<true> side{coder};
        JpegSymbolModel model(shape.symbols, shape.range, 2, 255);
        JpegBinaryModel bits(shape.range, 2);
        // Kept across steps for pair_symbol. When older is out of range, the shifting call ignores
        // it and the previous newer value stays in the context: after newer = 1, a step with older
        // = 12 and newer = 0 in range 11 is coded in context (1, 0).
        int32_t last = 0;
        for (size_t i = 0; i < script.size(); ++i) {
          const Step& s = script[i];
          const bool in_range = s.older < shape.range;
          if (direct) {
            side.pair_symbol(model, last, s.older, s.newer, s.cut, s.symbol);
            // An out-of-range older value has no counts in the binary model, so both forms skip
            // the bit for such a step. The decoders below skip it by the same test.
            if (in_range) side.bit_at(bit_counts(bits, s), s.bit);
          } else {
            model.shift_context(s.older);
            model.shift_context(s.newer);
            model.encode_below(coder, s.symbol, s.cut);
            if (in_range) {
              bits.shift_pair(s.older, s.newer);
              bits.encode(coder, s.bit);
            }
          }
          // Rescaling changes the counts and with them the later code, so the encoder and both
          // decoders have to do it after the same steps: eight times in 50000.
          if (i % 6000 == 5999) {
            model.rescale(1);
            bits.rescale(1);
          }
        }
      }
      return take(out);
    };
    const std::vector<uint8_t> bytes = encode(false);
    ASSERT_TRUE(bytes == encode(true)) << shape.symbols << "/" << shape.range;

    std::vector<uint8_t> damaged = bytes;
    // The first third stays intact, so the models have adapted before the damage begins. After
    // that, every 89th byte is altered.
    for (size_t i = damaged.size() / 3; i < damaged.size(); i += 89) damaged[i] ^= 0x3C;
    const std::vector<uint8_t>* inputs[] = {&bytes, &damaged};
    for (const std::vector<uint8_t>* input : inputs) {
      DataStream in1(input->data(), StreamKind::memory, static_cast<int32_t>(input->size()), StreamMode::read);
      DataStream in2(input->data(), StreamKind::memory, static_cast<int32_t>(input->size()), StreamMode::read);
      ArithmeticCoder c1(&in1, StreamMode::read);
      ArithmeticCoder c2(&in2, StreamMode::read);
      model_steps::CodingSide<false> side{c2};
      JpegSymbolModel own(shape.symbols, shape.range, 2, 255);
      JpegSymbolModel model(shape.symbols, shape.range, 2, 255);
      JpegBinaryModel own_bits(shape.range, 2);
      JpegBinaryModel bits(shape.range, 2);
      int32_t last = 0;
      for (size_t i = 0; i < script.size(); ++i) {
        const Step& s = script[i];
        own.shift_context(s.older);
        own.shift_context(s.newer);
        const int32_t x = own.decode_below(c1, s.cut);
        // Cleared before each call so that the flag tells about this step alone.
        side.failed = false;
        const int y = side.pair_symbol(model, last, s.older, s.newer, s.cut, 0);
        // The two forms report bad input differently: decode_below returns a negative value, while
        // pair_symbol returns 0 and sets failed. Decoding goes on after a failure, so the forms
        // must also agree on what follows.
        ASSERT_EQ(x < 0 ? 0 : x, y) << i;
        ASSERT_EQ(x < 0, side.failed) << i;
        // Damaged input may decode to other symbols than the script's, so just the intact bytes
        // are held against it. For the damaged ones the two decoders need to agree with each
        // other.
        if (input == &bytes) {
          ASSERT_EQ(s.symbol, x) << i;
        }
        if (s.older < shape.range) {
          own_bits.shift_pair(s.older, s.newer);
          ASSERT_EQ(own_bits.decode(c1), side.bit_at(bit_counts(bits, s), 0)) << i;
        }
        if (i % 6000 == 5999) {
          own.rescale(1);
          model.rescale(1);
          own_bits.rescale(1);
          bits.rescale(1);
        }
      }
      // Equal code values at the end show that both decoders are in step with the input, beyond
      // having returned equal symbols.
      EXPECT_EQ(c1.code(), c2.code());
    }
  }
}

// The weights are the cosine basis in fixed point with 13 fractional bits. For k = 2, 8192 *
// sqrt(2) * cos(pi / 8) rounds to 10703; k = 0 lacks the factor sqrt(2) and gives 8192.
TEST(JpegModel, EdgeWeightsAreTheBasisAtTheEdgeSample) {
  for (int k = 0; k < 8; ++k) {
    const double c = k == 0 ? 1.0 : std::sqrt(2.0);
    EXPECT_EQ(model_steps::kEdgeWeight[k], std::llround(8192 * c * std::cos(k * std::acos(-1.0) / 16))) << k;
  }
}

TEST(JpegModel, SegmentTable) {
  // The interior has 7 * 7 = 49 coefficients, so a count runs from 0 to 49 and each row of the
  // table has 50 entries. With 10 segments small counts get their own segment and large ones
  // share: 21 to 31 all map to 7 or 8.
  const int row10[50] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8,
                         8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  for (int z = 0; z < 50; ++z) {
    EXPECT_EQ(row10[z], segment_of(10, z));
    EXPECT_EQ(0, segment_of(1, z));
    EXPECT_EQ(z == 0 ? 0 : 1, segment_of(2, z));
    EXPECT_EQ(z <= 48 ? z : 48, segment_of(49, z));
  }
  for (int s = 1; s <= 49; ++s) {
    EXPECT_EQ(0, segment_of(s, 0));
    // A full interior lands in the last segment, and a larger count may not map to a lower one.
    EXPECT_EQ(s - 1, segment_of(s, 49));
    for (int z = 1; z < 50; ++z) EXPECT_LE(segment_of(s, z - 1), segment_of(s, z));
  }
}

TEST(JpegModel, NeighbourAverageAndCountContext) {
  // Picture 4 wide on a grid with two zero rows above, two zero columns to
  // the left and one to the right, as the model lays out its magnitudes.
  const auto average = [](const std::vector<uint16_t>& m, int32_t w, int32_t x) {
    const int32_t pw = w + 3;
    const int32_t rows = static_cast<int32_t>(m.size()) / w;
    std::vector<uint16_t> grid(static_cast<size_t>((rows + 2) * pw));
    // Block i moves down two rows and right two columns. With w = 4 the padded width is 7, so
    // block 10 goes to 4 * 7 + 4 = 32. The zero border lets the reads two up, two left and
    // up-right stay inside the grid at the picture's edges.
    for (int32_t i = 0; i < rows * w; ++i) grid[static_cast<size_t>((i / w + 2) * pw + i % w + 2)] = m[i];
    const int32_t r = x / w;
    const int32_t col = x % w;
    // The border's zeros add nothing to the sum, but the weights of absent neighbours must be left
    // out of the divisor too. The flags say which ones are present.
    return neighbour_average_grid(grid.data(), (r + 2) * pw + col + 2, pw, neighbour_flags(r, col, w));
  };
  // Block 10 = row 2, column 2: all six neighbours count.
  std::vector<uint16_t> a(16);
  a[2] = 2;  // two rows up
  a[5] = 0;  // up-left
  a[6] = 4;  // up
  a[7] = 1;  // up-right
  a[8] = 0;  // two to the left
  a[9] = 3;  // left
  // The weighted sum is 11 * 4 + 7 * 2 + 8 * 1 + 13 * 3 = 105 and the weights add up to 54, so the
  // rounded mean is (105 + 27) / 54 = 2. Block 0 has no neighbours and gives 0.
  EXPECT_EQ(2, average(a, 4, 10));
  EXPECT_EQ(0, average(a, 4, 0));
  // Block 7 (row 1, last column): no up-right and no two rows up, so
  // D = 11 + 6 + 13 + 9 = 39 and S = 8 * 11 + 1 * 13 = 101.
  std::vector<uint16_t> b(16);
  b[3] = 8;  // up
  b[6] = 1;  // left
  EXPECT_EQ((101 + 19) / 39, average(b, 4, 7));

  // The division by reciprocal holds for every position in a grid and
  // magnitudes up to the largest a block can hold.
  std::mt19937 rng(3);
  // Narrow grids cover the cases where a neighbour on one side is missing: a width of 1 has
  // neither left nor up-right, and a width of 2 has no second block to the left.
  for (int32_t w : {1, 2, 3, 5}) {
    std::vector<uint16_t> m(static_cast<size_t>(4 * w));
    for (int trial = 0; trial < 3000; ++trial) {
      // The first eight rounds fill the grid with one value near 65535, where an inexact
      // reciprocal would show first. Later rounds alternate between the full range and values
      // below 40.
      for (uint16_t& v : m) v = static_cast<uint16_t>(trial < 8 ? 65535 - trial : rng() % (trial % 2 ? 65536 : 40));
      for (int32_t x = 0; x < 4 * w; ++x) {
        const int32_t r = x / w;
        const int32_t col = x % w;
        int64_t d = 0;
        int64_t sum = 0;
        const auto add = [&](bool present, int64_t weight, int32_t at) {
          if (!present) return;
          d += weight;
          sum += weight * m[static_cast<size_t>(at)];
        };
        add(r >= 1, 11, x - w);
        add(r >= 2, 7, x - 2 * w);
        add(r >= 1 && col >= 1, 6, x - w - 1);
        add(r >= 1 && col <= w - 2, 8, x - w + 1);
        add(col >= 1, 13, x - 1);
        add(col >= 2, 9, x - 2);
        // The reference divides directly and rounds half up; a block without neighbours has a
        // weight sum of 0 and is defined as 0.
        ASSERT_EQ(d == 0 ? 0 : (sum + d / 2) / d, average(m, w, x)) << x;
      }
    }
  }
  for (uint32_t v : {0u, 1u, 2u, 3u, 4u, 1023u, 1024u, 65535u, 65536u, 0x7FFFFFFFu}) {
    EXPECT_EQ(bit_length(static_cast<int32_t>(v)), magnitude_bits(v)) << v;
  }

  uint8_t z7[12] = {};
  z7[5] = 20;  // up of block 9 in a grid 4 wide
  z7[8] = 10;  // left of block 9
  // The context is the sum of the blocks above and to the left plus 2, divided by 4: (20 + 10 + 2)
  // >> 2 = 8.
  EXPECT_EQ(8, interior_count_context_at(z7, 9, 2, 1, 4));
  uint8_t column[4] = {6, 2, 9, 0};
  EXPECT_EQ((6 + 6 + 2) >> 2, interior_count_context_at(column, 1, 1, 0, 1));  // one wide: the block above twice
  // In a grid one block wide the second neighbour is the block two rows up. Row 1 has none, so the
  // block above stands in for it there.
  EXPECT_EQ((6 + 2 + 2) >> 2, interior_count_context_at(column, 2, 2, 0, 1));
}

TEST(JpegModel, EdgePredictionRoundsHalvesAwayFromZero) {
  int32_t x[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int32_t y[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  int64_t w[8] = {4, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(3, edge_prediction(x, y, w));
  // The result is y[0] plus the weighted sum of the other terms divided by w[0]. Here 2 / 4 is
  // exactly one half and rounds up to 1, so 3 becomes 4; -2 / 4 below rounds down to -1.
  y[2] = 2;  // S = 2 * 1 = 2, 2 / 4 rounds to 1
  EXPECT_EQ(4, edge_prediction(x, y, w));
  y[2] = 0;
  x[1] = 2;  // S = -2, rounds to -1
  EXPECT_EQ(2, edge_prediction(x, y, w));
  x[1] = 1;  // S = -1, -0.25 rounds to 0
  EXPECT_EQ(3, edge_prediction(x, y, w));
  // A zero divisor makes the whole prediction 0, even though y[0] is still 3.
  w[0] = 0;
  EXPECT_EQ(0, edge_prediction(x, y, w));
}

// The coder's weights are q * 8192; the division-free form must round as
// the division does for every quantiser and the extreme coefficients.
TEST(JpegModel, EdgePredictionWithoutDivisionMatchesTheDivision) {
  static constexpr int64_t kWeight[8] = {8192, 11363, 10703, 9633, 8192, 6436, 4433, 2260};
  std::mt19937 rng(11);
  const uint32_t quantisers[] = {0, 1, 2, 3, 7, 8, 255, 1000, 4095, 32768, 65521, 65535};
  const int32_t extremes[] = {-32768, 32767, 0, 1, -1};
  for (int round = 0; round < 20000; ++round) {
    int64_t w[8];
    for (int j = 0; j < 8; ++j) {
      // A third of the rounds take quantisers from the list, which includes 0 and the ends of the
      // 16-bit range. The others draw from 1 to 65535.
      const uint32_t qj = round % 3 == 0 ? quantisers[rng() % 12] : 1 + rng() % 65535;
      // The products need 64 bits: 65535 * 11363 times a coefficient difference of 65535 is about
      // 4.9e13.
      w[j] = static_cast<int64_t>(qj) * kWeight[j];
    }
    int32_t x[8];
    int32_t y[8];
    for (int j = 0; j < 8; ++j) {
      const bool extreme = round % 4 == 0;
      // Extremes come every fourth round and listed quantisers every third, so every twelfth round
      // combines the two.
      x[j] = extreme ? extremes[rng() % 5] : static_cast<int32_t>(rng() % 65536) - 32768;
      y[j] = extreme ? extremes[rng() % 5] : static_cast<int32_t>(rng() % 201) - 100;
    }
    // The divisor is prepared from the quantiser alone; dividing w[0] by 8192 gives it back
    // exactly.
    const EdgeDivisor d = make_edge_divisor(static_cast<uint32_t>(w[0] / 8192));
    ASSERT_EQ(edge_prediction(x, y, w), edge_prediction(x, y, w, d)) << "round " << round << " q " << w[0] / 8192;
  }
}

TEST(JpegModel, AutomaticNoiseThreshold) {
  struct Case {
    int32_t blocks;
    int type;
    int threshold;
  };
  // The cases sit on both sides of a boundary: 76800 blocks of type 0 give 7 and one fewer gives
  // 6. Type 1 reaches 7 with 19200 blocks, a quarter as many, and even a single block gets 4.
  const Case cases[] = {{76800, 0, 7}, {76799, 0, 6}, {19200, 1, 7}, {19200, 0, 6}, {4800, 2, 6},
                        {2700, 1, 5},  {1200, 0, 4},  {1199, 0, 4},  {300, 2, 4},   {1, 0, 4}};
  for (const Case& t : cases) {
    auto state = make_state({{t.blocks, 1, t.type}}, 1);
    EXPECT_EQ(t.threshold, state->settings[0].noise_threshold) << t.blocks << " type " << t.type;
    EXPECT_EQ(10, state->settings[0].segment_count);
  }
}

// Index 5 placed right after DC and the rest in zigzag order codes h = 5,
// then symbol 0 for the rest.
TEST(JpegModel, ScanOrderIsCodedAsPositionsInTheRemainingList) {
  auto state = make_state({{2, 1, 0}}, 1);
  JpegComponent& comp = state->components[0];
  for (int k = 1; k < 64; ++k) comp.plane(k)[0] = 0;
  comp.plane(5)[0] = 1;
  comp.plane(5)[1] = 1;  // index 5 has no zeros, all others two
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  {
    ArithmeticCoder coder(&out, StreamMode::write);
    // Encoding also works out the order and stores it in the component: indices with fewer zeros
    // come first, and ties keep zigzag order.
    ASSERT_TRUE(encode_scan_order(coder, *state, 0));
  }
  EXPECT_EQ(5, comp.scan_order[1]);
  EXPECT_EQ(1, comp.scan_order[2]);
  EXPECT_EQ(63, comp.scan_order[63]);

  DataStream reference(nullptr, StreamKind::memory, 0, StreamMode::write);
  {
    ArithmeticCoder coder(&reference, StreamMode::write);
    SymbolModel model(64, 64, 1, 255);
    // Symbols 1 to 63 are positions in the list of remaining indices, and 0 means that the rest
    // follows in order. Once index 5 is taken the list is one shorter, so the limit drops to 62,
    // and the position just coded becomes the context of the next symbol.
    model.exclude_symbols('a', 63);
    encode_symbol(coder, model, 5);
    model.shift_context(5);
    model.exclude_symbols('a', 62);
    encode_symbol(coder, model, 0);
  }
  ASSERT_EQ(reference.size(), out.size());
  uint8_t* a = out.take_buffer();
  uint8_t* b = reference.take_buffer();
  EXPECT_EQ(0, std::memcmp(a, b, static_cast<size_t>(reference.size())));
  std::free(a);
  std::free(b);

  auto decoded = make_state({{2, 1, 0}}, 1);
  std::vector<uint8_t> bytes = encode_all(*state);
  ASSERT_TRUE(decode_all(*decoded, bytes));
  // count_nonzeros is not run in this test, and just the order is compared, not the coefficients.
  EXPECT_EQ(0, std::memcmp(comp.scan_order, decoded->components[0].scan_order, 64));
}

struct RoundTripCase {
  const char* name;
  std::vector<Geometry> grids;
  uint16_t quant;
  bool zero;
};

TEST(JpegModel, ComponentsRoundTrip) {
  const RoundTripCase cases[] = {
      {"one block", {{1, 1, 0}}, 4, false},
      {"one block wide", {{1, 9, 0}}, 2, false},
      {"one row", {{11, 1, 0}}, 2, false},
      {"all zero", {{4, 3, 0}}, 8, true},
      {"three components", {{8, 6, 0}, {4, 3, 1}, {4, 3, 2}}, 3, false},
      {"four components, DC quantiser 1", {{6, 4, 0}, {3, 2, 0}, {3, 2, 0}, {6, 4, 0}}, 1, false},
      {"large", {{160, 120, 0}}, 2, false},
  };
  // The seed advances with each filled component across all cases, so a case inserted in the
  // middle changes the data of those after it.
  uint32_t seed = 1;
  for (const RoundTripCase& t : cases) {
    auto state = make_state(t.grids, t.quant);
    // The decoder's state is built from the same grids and quantiser, which also gives it the same
    // automatic settings. None of this is carried in the coded bytes.
    auto decoded = make_state(t.grids, t.quant);
    for (int c = 0; c < state->component_count; ++c) {
      if (!t.zero) fill_photo_like(*state, c, seed++);
    }
    // The encoder takes the counts from the state, so they have to be computed after the fill and
    // before encoding.
    count_nonzeros(*state);
    std::vector<uint8_t> bytes = encode_all(*state);
    ASSERT_TRUE(decode_all(*decoded, bytes)) << t.name << ": " << decoded->message;
    expect_same_coefficients(*state, *decoded);
    if (t.zero) {
      // Twelve blocks hold 768 zero coefficients, so staying under 16 bytes requires empty blocks
      // to cost next to nothing.
      EXPECT_LT(bytes.size(), 16u) << t.name;
    }
  }
}

TEST(JpegModel, ExtremeValuesAndNoiseThresholdsRoundTrip) {
  // Every coefficient at +-max_k, with thresholds from 0 to far above 11
  // and segment counts 1 and 49 as explicit settings may give them.
  // The coded bytes are pinned: above 7 only explicit settings reach the
  // high bits' wider contexts, which the corpus never does.
  const int thresholds[] = {0, 3, 7, 11, 40, 9, 12};
  // Paired with the thresholds by index: the fifth case is threshold 40 with 2 segments. The
  // digests follow the same order.
  const int segments[] = {1, 49, 10, 17, 2, 10, 10};
  const uint64_t digests[] = {0xcb216821903ed7c4u, 0xa11aa76040d554abu, 0x1e032cbc4d466db1u, 0x242afaf983d14d5fu,
                              0xd668b685a5c9bb96u, 0x21e136ee63b3a13eu, 0x2225f29a904347d7u};
  for (int i = 0; i < 7; ++i) {
    auto state = make_state({{5, 4, 0}}, 1);
    auto decoded = make_state({{5, 4, 0}}, 1);
    // Replaces the automatic settings in both states. The decoder has no other way to learn them
    // and would pick different contexts with its own.
    state->settings[0] = decoded->settings[0] = ModelSettings{segments[i], thresholds[i]};
    JpegComponent& comp = state->components[0];
    std::mt19937 rng(i);
    for (int k = 0; k < 64; ++k) {
      const int32_t limit = max_quantised_value(k, 1);
      for (int32_t b = 0; b < comp.block_count; ++b) {
        uint32_t r = rng() % 4;
        // The fourth outcome keeps a third of the limit, so for the DC the values are 1024, -1024,
        // 0 and 341.
        int32_t v = limit / 3;
        if (r == 0) v = limit;
        if (r == 1) v = -limit;
        if (r == 2) v = 0;
        comp.plane(k)[b] = static_cast<int16_t>(v);
      }
    }
    count_nonzeros(*state);
    std::vector<uint8_t> bytes = encode_all(*state);
    // This is 64-bit FNV-1a over the coded bytes. A round trip cannot notice a change made alike
    // in encoder and decoder, whereas the digest does, so any change to the coded format shows up
    // here.
    uint64_t digest = 14695981039346656037u;
    for (uint8_t byte : bytes) digest = (digest ^ byte) * 1099511628211u;
    EXPECT_EQ(digests[i], digest) << "threshold " << thresholds[i] << ", " << bytes.size() << " bytes";
    ASSERT_TRUE(decode_all(*decoded, bytes)) << decoded->message;
    expect_same_coefficients(*state, *decoded);
  }
}

TEST(JpegModel, DamagedPayloadFailsOrStaysInBounds) {
  auto state = make_state({{12, 8, 0}, {6, 4, 1}}, 2);
  fill_photo_like(*state, 0, 11);
  fill_photo_like(*state, 1, 12);
  count_nonzeros(*state);
  const std::vector<uint8_t> bytes = encode_all(*state);
  std::mt19937 rng(3);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<uint8_t> damaged = bytes;
    if (trial < 10) {
      // The first ten trials cut the data to 0, 10, up to 90 percent of its length, so the first
      // one decodes an empty input. Each of the other thirty flips a single bit.
      damaged.resize(damaged.size() * trial / 10);
    } else {
      damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    auto decoded = make_state({{12, 8, 0}, {6, 4, 1}}, 2);
    if (decode_all(*decoded, damaged)) {
      for (int c = 0; c < 2; ++c) {
        const JpegComponent& comp = decoded->components[c];
        for (int k = 0; k < 64; ++k) {
          // Damage may decode to values beyond the limit, but they must stay bounded. A number
          // with no more bits than the limit is below twice that limit: for k = 1 and quantiser 2
          // the limit is 466, which has 9 bits, so such a number is at most 511.
          const int32_t bound = k == 0 ? 2047 : 2 * max_quantised_value(k, 2);
          for (int32_t b = 0; b < comp.block_count; ++b) EXPECT_LE(std::abs(comp.plane(k)[b]), bound);
        }
      }
    } else {
      // Damage does not have to be detected, but when decoding does fail it must be with this
      // message.
      EXPECT_EQ("compressed data is damaged", decoded->message);
    }
  }
}

}  // namespace
}  // namespace orrisk
