// Coefficient preparation between Huffman decoding and the coefficient
// model: the range check, the edge tables, the DC prediction and the
// non-zero counts. Both directions share the prediction.
#ifndef JPEG_JPEG_PREPARE_H_
#define JPEG_JPEG_PREPARE_H_

#include <cstdint>

#include "jpeg/jpeg_tables.h"
#include "jpeg/jpeg_types.h"

namespace orrisk {

// Per component: the first-row and first-column coefficients evaluated as
// pixel profiles along the block edges. row[c][x][u] = q_nat[u] * B[x][u],
// column[c][y][v] = q_nat[8v] * B[y][v].
struct EdgeTables {
  int32_t row[kJpegMaxComponents][8][8];
  int32_t column[kJpegMaxComponents][8][8];
};

// One-dimensional DCT basis scaled by 1024, [pixel x][frequency u].
extern const int32_t kEdgeBasis[8][8];

// Largest quantised magnitude an 8-bit encoder can produce at zigzag
// index k with quantiser q (0 when q is 0).
int32_t max_quantised_value(int k, uint32_t q);

// Fails with the range message at the first coefficient outside
// -max..max (component, zigzag index, block, in that nesting).
bool check_value_range(JpegCodecState& state);

// Fills the edge tables of every frame component. Always true.
bool build_edge_tables(const JpegCodecState& state, EdgeTables* tables);

// DC prediction of the blocks of one component from their neighbours'
// edges, taking a block's own DC as 0; the places of the first row's and
// first column's planes and the weights are looked up once.
struct DcPredictor {
  const int16_t* row_plane[8];     // natural (0, i)
  const int16_t* column_plane[8];  // natural (i, 0)
  const int32_t (*row)[8];
  const int32_t (*column)[8];
  int32_t w;
  int32_t q0;  // at least 1

  DcPredictor(const JpegCodecState& state, const EdgeTables& tables, int c) {
    const JpegComponent& comp = state.components[c];
    for (int i = 0; i < 8; ++i) {
      row_plane[i] = comp.plane(kNaturalToZigzag[i]);
      column_plane[i] = comp.plane(kNaturalToZigzag[8 * i]);
    }
    row = tables.row[c];
    column = tables.column[c];
    w = comp.block_columns;
    q0 = state.quant_table_of(c)[0];
  }
  // Profile at pixel x of block b's first row or column; from term 1 on
  // when `skip_dc`.
  static inline int64_t profile(const int16_t* const* planes, const int32_t* weights, int32_t b, bool skip_dc) {
    int64_t sum = 0;
    for (int i = skip_dc ? 1 : 0; i < 8; ++i) sum += static_cast<int64_t>(weights[i]) * planes[i][b];
    return sum;
  }
  // The prediction of block b, at row r and column t.
  inline int32_t predict(int32_t b, int32_t r, int32_t t) const {
    int64_t p = 0;
    if (r > 0 && t > 0) {
      p = 4 * (profile(column_plane, column[7], b - w, false) + profile(row_plane, row[7], b - 1, false) -
               profile(column_plane, column[0], b, true) - profile(row_plane, row[0], b, true));
    } else if (r > 0) {
      p = 8 * (profile(column_plane, column[7], b - w, false) - profile(column_plane, column[0], b, true));
    } else if (t > 0) {
      p = 8 * (profile(row_plane, row[7], b - 1, false) - profile(row_plane, row[0], b, true));
    }
    // The upper bound is deliberately not symmetric.
    if (p < -0x800000) p = -0x800000;
    if (p > 0x7F0000) p = 0x7F0000;
    // Both fit in 32 bits, where the division is cheaper.
    const int32_t g = static_cast<int32_t>(p) / q0;
    return g > 0 ? (g + 4096) >> 13 : (g - 4096) / 8192;
  }
};

// The bound m = ceil(1024 / q0) of the wrapped DC residuals for DC
// quantiser q0 (at least 1).
inline int32_t dc_residual_bound(uint32_t q0) { return static_cast<int32_t>((q0 + 1023) / q0); }

// Brings a value into -m..m modulo 2m + 1; a valid residual needs at most
// one step, a damaged one may need more.
inline int32_t wrap_residual(int32_t value, int32_t m) {
  if (value >= -m && value <= m) return value;
  const int32_t span = 2 * m + 1;
  int32_t r = (value + m) % span;
  if (r < 0) r += span;
  return r - m;
}

// Replace every DC but block 0's by its wrapped residual, and back.
// Always true.
bool remove_dc_prediction(JpegCodecState& state, const EdgeTables& tables);
bool restore_dc_prediction(JpegCodecState& state, const EdgeTables& tables);

// Per-block non-zero counts of the interior, first row and first column.
// Always true.
bool count_nonzeros(JpegCodecState& state);

}  // namespace orrisk

#endif  // JPEG_JPEG_PREPARE_H_
