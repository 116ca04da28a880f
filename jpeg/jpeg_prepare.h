// Coefficient preparation between Huffman decoding and the coefficient
// model: the range check, the edge tables, the DC prediction and the
// non-zero counts. Both directions share the prediction.
#ifndef JPEG_JPEG_PREPARE_H_
#define JPEG_JPEG_PREPARE_H_

#include <cstdint>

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

// DC prediction of block b of component c from its neighbours' edges,
// taking the block's own DC as 0.
int32_t predict_dc(const JpegCodecState& state, const EdgeTables& tables, int c, int32_t b);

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
