// The coefficient model written once for both directions: every step is a
// template over the coding side, so the encoder and the decoder make the
// same model calls by construction. Included only by jpeg_model_encode.cpp
// and jpeg_model_decode.cpp.
#ifndef JPEG_JPEG_MODEL_STEPS_H_
#define JPEG_JPEG_MODEL_STEPS_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/always_inline.h"
#include "core/binary_model.h"
#include "core/flat_binary_model.h"
#include "core/flat_symbol_model.h"
#include "core/symbol_model.h"
#include "jpeg/jpeg_model.h"
#include "jpeg/jpeg_prepare.h"
#include "jpeg/jpeg_tables.h"
#include "jpeg/velmar_messages.h"

namespace orrisk {
namespace model_steps {

constexpr int32_t kCountLimit = 255;
using JpegBinaryModel = FlatBinaryModel<kCountLimit>;
using JpegSymbolModel = FlatSymbolModel<1, uint8_t>;
// The first symbol that exclusion above x leaves out, in a model of `symbols`.
constexpr int32_t cut_above(int32_t x, int32_t symbols) { return x + 1 < symbols ? x + 1 : symbols; }
// False, with the failure set, unless every model's tables were allocated.
template <class... Models>
bool models_allocated(JpegCodecState& state, const Models&... models) {
  if ((models.valid() && ...)) return true;
  return state.set_error(kLevelError, VelmarMessage::out_of_memory);
}
// Edge predictions are clamped to a frequency's bound, below 2^16, from a
// neighbour's coefficient of 16 bits: a change held to this bound leaves
// every clamped prediction as it was.
constexpr int64_t kPredictionChangeBound = int64_t{1} << 30;
// The encoder codes the value it is given and returns it; the decoder
// ignores it and returns what it decodes. A decoder that meets a symbol no
// valid body holds notes it and goes on with 0, to stop at the next check.
template <bool kEncode>
struct CodingSide {
  ArithmeticCoder& coder;
  bool failed = false;

  inline int symbol(SymbolModel& model, int x) {
    if constexpr (kEncode) {
      encode_symbol(coder, model, x);
      return x;
    } else {
      int32_t s = decode_symbol(coder, model);
      if (s < 0) {
        failed = true;
        return 0;
      }
      return s;
    }
  }
  // A symbol of an order-2 flat model under the context (older, newer),
  // the symbols from `cut` up excluded, newer always in range. An older
  // value out of range leaves in the context the newer value of the symbol
  // before, which `last` keeps.
  ORRISK_ALWAYS_INLINE int pair_symbol(JpegSymbolModel& model, int32_t& last, int32_t older, int32_t newer, int32_t cut,
                                       int x) {
    if (static_cast<uint32_t>(older) >= static_cast<uint32_t>(model.context_range())) older = last;
    last = newer;
    uint8_t* t = model.top_table(newer, older);
    if constexpr (kEncode) {
      model.encode_in_below(coder, t, x, cut, newer, older);
      return x;
    } else {
      return checked(model.decode_in_below(coder, t, cut, newer, older));
    }
  }
  // The same for an order-1 flat model under the context v, nothing
  // excluded; `last` keeps the last v in range, which one out of range
  // leaves in the context.
  ORRISK_ALWAYS_INLINE int single_symbol(JpegSymbolModel& model, int32_t& last, int32_t v, int x) {
    if (static_cast<uint32_t>(v) < static_cast<uint32_t>(model.context_range())) last = v;
    uint8_t* t = model.top_table(last);
    if constexpr (kEncode) {
      model.encode_in(coder, t, x, last, 0, 0);
      return x;
    } else {
      return checked(model.decode_in(coder, t, last, 0, 0));
    }
  }
  // A decoded symbol, or 0 and the failure noted for damaged input.
  inline int checked(int32_t s) {
    if (s >= 0) return s;
    failed = true;
    return 0;
  }
  // A bit in the given counts of a flat binary model made with kCountLimit.
  ORRISK_ALWAYS_INLINE int bit_at(uint16_t* counts, int b) {
    if constexpr (kEncode) {
      JpegBinaryModel::encode_with(coder, counts, b);
      return b;
    } else {
      return JpegBinaryModel::decode_with(coder, counts);
    }
  }
  template <class Model>
  inline int bit(Model& model, int b) {
    if constexpr (kEncode) {
      coder.encode(model.interval_for_bit(b));
      model.update(b);
      return b;
    } else {
      CodeInterval interval;
      model.decode_total(&interval);
      const uint32_t count = coder.decode_count(interval);
      b = model.bit_for_count(count, &interval);
      coder.decode(interval);
      model.update(b);
      return b;
    }
  }
  // Decoder only: whether the body has shown itself damaged so far.
  bool damaged() const { return !kEncode && (failed || coder.overrun_bytes() > kOverrunLimit); }
};

// Working arrays of one component, freed with it.
struct WorkArrays {
  uint8_t* remaining = nullptr;
  uint8_t* remaining_column = nullptr;
  // The blocks with coefficients left to code, in block order: the block
  // index times 32 plus its neighbour flags.
  uint32_t* active = nullptr;
  uint32_t* active_column = nullptr;  // the same for the first column's count
  // Step 3's: the grid of its magnitudes and signs, its block list and
  // the grid positions of the blocks a frequency used up.
  uint16_t* grid_magnitudes = nullptr;
  uint8_t* grid_signs = nullptr;
  uint64_t* blocks = nullptr;
  uint32_t* done = nullptr;
  // Step 5's: per listed block, the prediction's change to the neighbour.
  int32_t* prediction_change = nullptr;
  bool allocate(size_t n, size_t grid) {
    prediction_change = static_cast<int32_t*>(std::malloc(n * sizeof(int32_t)));
    if (prediction_change == nullptr) return false;
    grid_magnitudes = static_cast<uint16_t*>(std::calloc(grid, sizeof(uint16_t)));
    grid_signs = static_cast<uint8_t*>(std::calloc(grid, 1));
    blocks = static_cast<uint64_t*>(std::malloc(n * sizeof(uint64_t)));
    done = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
    if (grid_magnitudes == nullptr || grid_signs == nullptr || blocks == nullptr || done == nullptr) return false;
    remaining = static_cast<uint8_t*>(std::calloc(n, 1));
    remaining_column = static_cast<uint8_t*>(std::calloc(n, 1));
    active = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
    active_column = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
    return remaining != nullptr && remaining_column != nullptr && active != nullptr && active_column != nullptr;
  }
  ~WorkArrays() {
    std::free(grid_magnitudes);
    std::free(grid_signs);
    std::free(blocks);
    std::free(done);
    std::free(prediction_change);
    std::free(active);
    std::free(active_column);
    std::free(remaining);
    std::free(remaining_column);
  }
};

template <bool kEncode>
bool fail_damaged(JpegCodecState& state) {
  return state.set_error(kLevelError, VelmarMessage::damaged);
}

// Step 1: the order in which the interior and edge frequencies are coded,
// as positions in a shrinking list of the indices not yet placed.
template <bool kEncode>
bool code_scan_order(CodingSide<kEncode>& side, JpegCodecState& state, int c) {
  uint8_t* order = state.components[c].scan_order;
  if constexpr (kEncode) {
    const JpegComponent& comp = state.components[c];
    int32_t zeros[64];
    for (int k = 0; k < 64; ++k) {
      const int16_t* plane = comp.plane(k);
      int32_t count = 0;
      for (int32_t b = 0; b < comp.block_count; ++b) count += plane[b] == 0;
      zeros[k] = count;
    }
    for (int k = 0; k < 64; ++k) order[k] = static_cast<uint8_t>(k);
    // Stable exchange sort: ties keep zigzag order.
    for (bool exchanged = true; exchanged;) {
      exchanged = false;
      for (int i = 1; i < 63; ++i) {
        if (zeros[order[i + 1]] < zeros[order[i]]) {
          uint8_t t = order[i];
          order[i] = order[i + 1];
          order[i + 1] = t;
          exchanged = true;
        }
      }
    }
  }
  order[0] = 0;
  SymbolModel model(64, 64, 1, kCountLimit);
  uint8_t list[63];
  int n = 63;
  for (int i = 0; i < 63; ++i) list[i] = static_cast<uint8_t>(i + 1);
  for (int i = 1; i < 64; ++i) {
    // Made before every symbol, 0 included: the decoder cannot know which comes.
    model.exclude_symbols('a', 64 - i);
    int h = 0;
    if constexpr (kEncode) {
      if (std::memcmp(order + i, list, static_cast<size_t>(n)) != 0) {
        while (list[h] != order[i]) ++h;
        ++h;
      }
    }
    h = side.symbol(model, h);
    if (side.damaged() || h > n) return fail_damaged<kEncode>(state);
    if (h == 0) {
      std::memcpy(order + i, list, static_cast<size_t>(n));
      break;
    }
    order[i] = list[h - 1];
    std::memmove(list + h - 1, list + h, static_cast<size_t>(n - h));
    --n;
    model.shift_context(h);
  }
  return true;
}

// What the steps of one component share.
struct ComponentView {
  JpegComponent& component;
  const uint16_t* quant;  // the component's quantisation table, zigzag order
  int32_t block_columns;
  int32_t block_rows;
  int32_t block_count;
  int segment_count;    // of the model settings
  int noise_threshold;  // of the model settings
  // The segment of each interior non-zero count 0..49.
  uint8_t count_segment[50];
};

// Step 2: interior non-zero counts, in the context of two earlier neighbours.
// Each step is a function of its own, so that its inner loop gets the
// registers to itself.
template <bool kEncode>
__attribute__((noinline)) bool code_interior_counts(CodingSide<kEncode>& side, JpegCodecState& state,
                                                    const ComponentView& view) {
  uint8_t* z7 = view.component.nonzero_interior.get();
  const int32_t w = view.block_columns;
  JpegSymbolModel model(50, 26, 1, kCountLimit);
  if (!models_allocated(state, model)) return false;
  int32_t last = 0;
  for (int32_t r = 0, b = 0; r < view.block_rows; ++r) {
    for (int32_t col = 0; col < w; ++col, ++b) {
      // A damaged header may claim a huge image; stop soon after the input ends.
      if ((b & 0xFFF) == 0 && side.damaged()) return fail_damaged<kEncode>(state);
      const int32_t context = interior_count_context_at(z7, b, r, col, w);
      z7[b] = static_cast<uint8_t>(side.single_symbol(model, last, context, z7[b]));
    }
  }
  if (side.damaged()) return fail_damaged<kEncode>(state);
  return true;
}

// Step 3: interior coefficients, one frequency at a time in scan order.
template <bool kEncode>
__attribute__((noinline)) bool code_interior(CodingSide<kEncode>& side, JpegCodecState& state,
                                             const ComponentView& view, WorkArrays& work) {
  JpegComponent& comp = view.component;
  const uint16_t* q = view.quant;
  const int32_t w = view.block_columns;
  const int32_t rows = view.block_rows;
  const int32_t n = view.block_count;
  const int s = view.segment_count;
  const uint8_t* seg = view.count_segment;
  const uint8_t* order = comp.scan_order;
  const uint8_t* z7 = comp.nonzero_interior.get();
  uint8_t* ex = comp.extent_column.get();
  uint8_t* ey = comp.extent_row.get();
  JpegSymbolModel magnitude(11, s > 11 ? s : 11, 2, kCountLimit);
  JpegBinaryModel residual(s > 16 ? s : 16, 2);
  JpegBinaryModel sign(9, 1);
  if (!models_allocated(state, magnitude, residual, sign)) return false;
  int32_t last_segment = 0;
  uint16_t* const residual_counts = residual.counts_of(0);
  const int32_t residual_range = residual.range();
  uint16_t* const sign_counts = sign.counts_of(0);
  uint8_t* remaining = work.remaining;
  std::memcpy(remaining, z7, static_cast<size_t>(n));
  std::memset(ex, 0, static_cast<size_t>(n));
  std::memset(ey, 0, static_cast<size_t>(n));
  // Signs and magnitudes of the frequency being coded, on a grid with two
  // rows above and two columns left and one right that stay 0, so that
  // every neighbour can be read without asking whether it exists.
  const int32_t pw = w + 3;
  uint16_t* mags = work.grid_magnitudes;
  uint8_t* signs = work.grid_signs;
  // Blocks leave the list once their count is used up, so the later
  // frequencies, where most blocks have nothing left, cost only the rest.
  // An entry: the grid position, then the block index times 32 plus its
  // neighbour flags.
  uint64_t* active = work.blocks;
  uint32_t* done = work.done;
  int32_t active_count = 0;
  for (int32_t r = 0, b = 0; r < rows; ++r) {
    for (int32_t col = 0; col < w; ++col, ++b) {
      if (z7[b] == 0) continue;
      const uint64_t place = static_cast<uint64_t>((r + 2) * static_cast<int64_t>(pw) + col + 2);
      active[active_count++] = place << 32 | static_cast<uint32_t>(b) << 5 | neighbour_flags(r, col, w);
    }
  }
  for (int pos = 1; pos < 64; ++pos) {
    const int k = order[pos];
    const int natural = kZigzagToNatural[k];
    const int fy = natural >> 3;
    const int fx = natural & 7;
    if (fy == 0 || fx == 0) continue;
    const int mk = bit_length(max_quantised_value(k, q[k]));
    const int32_t cut = cut_above(mk, magnitude.symbol_count());
    int16_t* plane = comp.plane(k);
    int32_t kept = 0;
    int32_t done_count = 0;
    for (int32_t i = 0; i < active_count; ++i) {
      if ((i & 0x3FF) == 0 && side.damaged()) return fail_damaged<kEncode>(state);
      const uint64_t entry = active[i];
      const int32_t b = static_cast<int32_t>(static_cast<uint32_t>(entry) >> 5);
      const uint32_t flags = static_cast<uint32_t>(entry) & 31;
      const int32_t g = static_cast<int32_t>(entry >> 32);
      const int left = remaining[b];
      const int sg = seg[left];
      const int ca = magnitude_bits(static_cast<uint32_t>(neighbour_average_grid(mags, g, pw, flags)));
      // Listed again now; dropped below if this was its last.
      active[kept++] = entry;
      int32_t v = kEncode ? plane[b] : 0;
      int32_t a = v < 0 ? -v : v;
      const int m = side.pair_symbol(magnitude, last_segment, ca, sg, cut, magnitude_bits(static_cast<uint32_t>(a)));
      if (m == 0) {
        mags[g] = 0;
        signs[g] = 0;
        continue;
      }
      if constexpr (!kEncode) a = 1 << (m - 1);
      uint16_t* low_counts = residual_counts + 2 * static_cast<size_t>(sg * residual_range);
      for (int j = m - 2; j >= 0; --j) {
        const int bit = side.bit_at(low_counts + 2 * j, (a >> j) & 1);
        if constexpr (!kEncode) a |= bit << j;
      }
      const int negative = side.bit_at(sign_counts + 2 * (signs[g - 1] + 3 * signs[g - pw]), v < 0);
      if constexpr (!kEncode) plane[b] = static_cast<int16_t>(negative ? -a : a);
      mags[g] = static_cast<uint16_t>(a);
      signs[g] = static_cast<uint8_t>(negative ? 2 : 1);
      remaining[b] = static_cast<uint8_t>(left - 1);
      const bool last = left == 1;
      kept -= last;
      done[done_count] = static_cast<uint32_t>(g);
      done_count += last;
      // Stores either way: whether the extent grows is hard to foresee.
      const int column_extent = ex[b];
      const int row_extent = ey[b];
      ex[b] = static_cast<uint8_t>(column_extent < fx ? fx : column_extent);
      ey[b] = static_cast<uint8_t>(row_extent < fy ? fy : row_extent);
    }
    // The blocks that left keep their values out of the next frequency.
    for (int32_t i = 0; i < done_count; ++i) {
      mags[done[i]] = 0;
      signs[done[i]] = 0;
    }
    active_count = kept;
    magnitude.rescale(1);
    residual.rescale(1);
    sign.rescale(1);
    if (side.damaged()) return fail_damaged<kEncode>(state);
  }
  return true;
}

// Step 4: edge non-zero counts, first row then first column.
template <bool kEncode>
__attribute__((noinline)) bool code_edge_counts(CodingSide<kEncode>& side, JpegCodecState& state,
                                                const ComponentView& view) {
  JpegComponent& comp = view.component;
  const int32_t n = view.block_count;
  const uint8_t* z7 = comp.nonzero_interior.get();
  JpegSymbolModel model(8, 8, 2, kCountLimit);
  if (!models_allocated(state, model)) return false;
  const int32_t cut = cut_above(7, model.symbol_count());
  int32_t last = 0;
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t* counts = pass == 0 ? comp.nonzero_row.get() : comp.nonzero_column.get();
    const uint8_t* extent = pass == 0 ? comp.extent_column.get() : comp.extent_row.get();
    for (int32_t b = 0; b < n; ++b) {
      if ((b & 0xFFF) == 0 && side.damaged()) return fail_damaged<kEncode>(state);
      counts[b] = static_cast<uint8_t>(side.pair_symbol(model, last, (z7[b] + 3) / 7, extent[b], cut, counts[b]));
    }
  }
  if (side.damaged()) return fail_damaged<kEncode>(state);
  return true;
}

// What coefficient k of a line adds to the line's sample beside the block
// edge, against what the DC term adds, in units of 2^-13: the inverse
// transform's basis at the first sample, c(k) cos((2 * 0 + 1) k pi / 16),
// with c(0) = 1 and c(k) = sqrt(2) (the DC term's 1 / sqrt(2) divided out),
// times 8192 and rounded. The edge prediction matches the neighbour's edge
// profile against this block's with them.
constexpr int64_t kEdgeWeight[8] = {8192, 11363, 10703, 9633, 8192, 6436, 4433, 2260};

// Step 5: edge coefficients, predicted across the block edge.
template <bool kEncode>
__attribute__((noinline)) bool code_edges(CodingSide<kEncode>& side, JpegCodecState& state, const ComponentView& view,
                                          WorkArrays& work) {
  JpegComponent& comp = view.component;
  const uint16_t* q = view.quant;
  const int32_t w = view.block_columns;
  const int32_t rows = view.block_rows;
  const int32_t n = view.block_count;
  const int s = view.segment_count;
  const int t = view.noise_threshold;
  const uint8_t* zr = comp.nonzero_row.get();
  const uint8_t* zc = comp.nonzero_column.get();
  const int capped = t < kNoiseThresholdCap ? t : kNoiseThresholdCap;
  JpegSymbolModel magnitude(11, s > 11 ? s : 11, 2, kCountLimit);
  JpegBinaryModel low(16, 2);
  BinaryModel high(t > 4 ? 1 << capped : 16, 3, kCountLimit);
  JpegBinaryModel sign(11, 1);
  if (!models_allocated(state, magnitude, low, sign)) return false;
  int32_t last_count = 0;
  uint16_t* const low_counts = low.counts_of(0);
  const int32_t low_range = low.range();
  uint16_t* const sign_counts = sign.counts_of(0);
  uint8_t* remaining_row = work.remaining;
  uint8_t* remaining_column = work.remaining_column;
  std::memcpy(remaining_row, zr, static_cast<size_t>(n));
  std::memcpy(remaining_column, zc, static_cast<size_t>(n));
  // As in step 3, lists of the blocks with coefficients left, one for
  // the first row's frequencies and one for the first column's.
  uint32_t* row_list = work.active;
  uint32_t* column_list = work.active_column;
  int32_t row_count = 0;
  int32_t column_count = 0;
  for (int32_t r = 0, b = 0; r < rows; ++r) {
    for (int32_t col = 0; col < w; ++col, ++b) {
      const uint32_t entry =
          static_cast<uint32_t>(b) << 5 | (r >= 1 ? kNeighbourAbove : 0u) | (col >= 1 ? kNeighbourLeft : 0u);
      if (zr[b] != 0) row_list[row_count++] = entry;
      if (zc[b] != 0) column_list[column_count++] = entry;
    }
  }
  // Per listed block, what the prediction adds to the neighbour's
  // coefficient: it needs only coefficients coded before this step, so it
  // is found for the whole frequency ahead of the coding.
  int32_t* change = work.prediction_change;
  for (int f = 2; f < 16; ++f) {
    // (0,1), (1,0), (0,2), (2,0), ...: row frequencies predict from the
    // block above, column frequencies from the block to the left.
    const bool row_frequency = f % 2 == 0;
    const int i = f / 2;
    // The frequency's line: column i (row frequency) or row i (column
    // frequency) of the block, element j at distance j from the edge term.
    int64_t weight[8];
    const int16_t* line_plane[8];
    for (int j = 0; j < 8; ++j) {
      const int kz = kNaturalToZigzag[row_frequency ? 8 * j + i : 8 * i + j];
      weight[j] = static_cast<int64_t>(q[kz]) * kEdgeWeight[j];
      line_plane[j] = comp.plane(kz);
    }
    const EdgeDivisor divisor = make_edge_divisor(q[kNaturalToZigzag[row_frequency ? i : 8 * i]]);
    const int k = kNaturalToZigzag[row_frequency ? i : 8 * i];
    const int32_t maxk = max_quantised_value(k, q[k]);
    const int mk = bit_length(maxk);
    const int32_t cut = cut_above(mk, magnitude.symbol_count());
    const int low_count = mk - t > 0 ? mk - t : 0;
    int16_t* plane = comp.plane(k);
    uint8_t* remaining = row_frequency ? remaining_row : remaining_column;
    const int32_t step = row_frequency ? w : 1;
    uint32_t* list = row_frequency ? row_list : column_list;
    int32_t& list_count = row_frequency ? row_count : column_count;
    // A zero weight predicts 0 whatever the neighbour holds.
    const uint32_t neighbour = divisor.q == 0 ? 0u : row_frequency ? kNeighbourAbove : kNeighbourLeft;
    for (int32_t index = 0; index < list_count; ++index) {
      const uint32_t entry = list[index];
      if ((entry & neighbour) == 0) continue;
      const int32_t b = static_cast<int32_t>(entry >> 5);
      int32_t x[8];
      int32_t y[8];
      for (int j = 1; j < 8; ++j) {
        x[j] = line_plane[j][b];
        y[j] = line_plane[j][b - step];
      }
      // Held to a range where adding the neighbour's coefficient and
      // clamping to the frequency's bound gives what the full value gives.
      int64_t e = edge_prediction_change(x, y, weight, divisor);
      if (e > kPredictionChangeBound) e = kPredictionChangeBound;
      if (e < -kPredictionChangeBound) e = -kPredictionChangeBound;
      change[index] = static_cast<int32_t>(e);
    }
    int32_t kept = 0;
    for (int32_t index = 0; index < list_count; ++index) {
      if ((index & 0x3FF) == 0 && side.damaged()) return fail_damaged<kEncode>(state);
      const uint32_t entry = list[index];
      const int32_t b = static_cast<int32_t>(entry >> 5);
      int32_t p = 0;
      if (entry & neighbour) {
        p = plane[b - step] + change[index];
        p = p > maxk ? maxk : p;
        p = p < -maxk ? -maxk : p;
      }
      const int32_t pa = p < 0 ? -p : p;
      const int e_count = remaining[b];
      list[kept++] = entry;
      int32_t v = kEncode ? plane[b] : 0;
      int32_t a = v < 0 ? -v : v;
      const int m = side.pair_symbol(magnitude, last_count, magnitude_bits(static_cast<uint32_t>(pa)), e_count, cut,
                                     magnitude_bits(static_cast<uint32_t>(a)));
      if (m == 0) continue;
      if constexpr (!kEncode) a = 1 << (m - 1);
      const int32_t high_context = pa >> low_count;
      for (int j = m - 2; j >= low_count; --j) {
        high.shift_context(high_context);
        high.shift_context(a >> (j + 1));
        high.shift_context(m - low_count);
        int bit = side.bit(high, (a >> j) & 1);
        a = (a & ~(1 << j)) | (bit << j);
      }
      uint16_t* counts = low_counts + 2 * static_cast<size_t>(e_count * low_range);
      for (int j = (m - 2 < low_count - 1 ? m - 2 : low_count - 1); j >= 0; --j) {
        const int bit = side.bit_at(counts + 2 * j, (a >> j) & 1);
        if constexpr (!kEncode) a |= bit << j;
      }
      const int negative = side.bit_at(sign_counts + 2 * ((p > 0) + 2 * (p < 0)), v < 0);
      if constexpr (!kEncode) plane[b] = static_cast<int16_t>(negative ? -a : a);
      remaining[b] = static_cast<uint8_t>(e_count - 1);
      kept -= e_count == 1;
    }
    list_count = kept;
    magnitude.rescale(1);
    low.rescale(1);
    high.rescale(1);
    sign.rescale(1);
    if (side.damaged()) return fail_damaged<kEncode>(state);
  }
  return true;
}

// Step 6: DC residuals.
template <bool kEncode>
__attribute__((noinline)) bool code_dc(CodingSide<kEncode>& side, JpegCodecState& state, const ComponentView& view,
                                       WorkArrays& work) {
  JpegComponent& comp = view.component;
  const uint16_t* q = view.quant;
  const int32_t w = view.block_columns;
  const int32_t rows = view.block_rows;
  const int s = view.segment_count;
  const uint8_t* seg = view.count_segment;
  const uint8_t* z7 = comp.nonzero_interior.get();
  const int32_t m_dc = dc_residual_bound(q[0]);
  const int big_m = bit_length(m_dc);
  JpegSymbolModel magnitude(big_m + 1, s > big_m + 1 ? s : big_m + 1, 2, kCountLimit);
  JpegBinaryModel residual(s > 16 ? s : 16, 2);
  JpegBinaryModel sign(1, 0);
  if (!models_allocated(state, magnitude, residual, sign)) return false;
  const int32_t cut = cut_above(big_m, magnitude.symbol_count());
  int32_t last_segment = 0;
  uint16_t* const residual_counts = residual.counts_of(0);
  const int32_t residual_range = residual.range();
  uint16_t* const sign_counts = sign.counts_of(0);
  // The zero-bordered grid of step 3, cleared: a damaged body can leave
  // values there.
  const int32_t pw = w + 3;
  uint16_t* mags = work.grid_magnitudes;
  std::memset(mags, 0, (static_cast<size_t>(rows) + 2) * static_cast<size_t>(pw) * sizeof(uint16_t));
  int16_t* plane = comp.plane(0);
  for (int32_t r = 0, b = 0; r < rows; ++r) {
    if (side.damaged()) return fail_damaged<kEncode>(state);
    int32_t g = (r + 2) * pw + 2;
    for (int32_t col = 0; col < w; ++col, ++b, ++g) {
      const int sg = seg[z7[b]];
      const int ca =
          magnitude_bits(static_cast<uint32_t>(neighbour_average_grid(mags, g, pw, neighbour_flags(r, col, w))));
      int32_t d = kEncode ? plane[b] : 0;
      int32_t a = d < 0 ? -d : d;
      const int m = side.pair_symbol(magnitude, last_segment, ca, sg, cut, magnitude_bits(static_cast<uint32_t>(a)));
      if (m == 0) continue;
      if constexpr (!kEncode) a = 1 << (m - 1);
      uint16_t* low_counts = residual_counts + 2 * static_cast<size_t>(sg * residual_range);
      for (int j = m - 2; j >= 0; --j) {
        const int bit = side.bit_at(low_counts + 2 * j, (a >> j) & 1);
        if constexpr (!kEncode) a |= bit << j;
      }
      const int negative = side.bit_at(sign_counts, d < 0);
      if constexpr (!kEncode) plane[b] = static_cast<int16_t>(negative ? -a : a);
      mags[g] = static_cast<uint16_t>(a);
    }
  }
  if (side.damaged()) return fail_damaged<kEncode>(state);
  return true;
}

// Steps 2 to 6 for one component.
template <bool kEncode>
bool code_component(CodingSide<kEncode>& side, JpegCodecState& state, int c) {
  JpegComponent& comp = state.components[c];
  const uint16_t* q = state.quant_table_of(c);
  if (q == nullptr || q[0] == 0) return state.set_error(kLevelError, VelmarMessage::header_incomplete);
  ComponentView view{comp,
                     q,
                     comp.block_columns,
                     comp.block_rows,
                     comp.block_count,
                     state.settings[c].segment_count,
                     state.settings[c].noise_threshold,
                     {}};
  WorkArrays work;
  // The block list holds block indices in 27 bits; a 16-bit frame has
  // fewer blocks than that.
  const size_t grid = (static_cast<size_t>(view.block_rows) + 2) * (static_cast<size_t>(view.block_columns) + 3);
  if (view.block_count >= (1 << 27) || !work.allocate(static_cast<size_t>(view.block_count), grid)) {
    return state.set_error(kLevelError, VelmarMessage::out_of_memory);
  }
  for (int z = 0; z < 50; ++z) view.count_segment[z] = static_cast<uint8_t>(segment_of(view.segment_count, z));
  return code_interior_counts(side, state, view) && code_interior(side, state, view, work) &&
         code_edge_counts(side, state, view) && code_edges(side, state, view, work) && code_dc(side, state, view, work);
}

}  // namespace model_steps
}  // namespace orrisk

#endif  // JPEG_JPEG_MODEL_STEPS_H_
