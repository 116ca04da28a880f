// Coefficient preparation shared by both directions: the coefficient
// limits, the edge tables, the DC prediction and its restoration.
#include "jpeg/jpeg_prepare.h"

#include <cstring>

#include "jpeg/jpeg_tables.h"

namespace orrisk {

namespace {

// Largest magnitude of each DCT coefficient of 8-bit samples before
// quantisation, in zigzag order.
constexpr uint16_t kLargestCoefficient[64] = {
    1024, 931,  932,  985,  858,  985,  968,  884,  884,  967,  1020, 841,  871,  840,  1020, 968,
    932,  875,  876,  932,  969,  1020, 838,  985,  844,  985,  838,  1020, 1020, 854,  878,  967,
    967,  878,  854,  1020, 854,  871,  886,  1020, 886,  871,  854,  854,  870,  969,  969,  870,
    854,  838,  1010, 838,  1020, 837,  1020, 969,  969,  1020, 838,  1020, 838,  1020, 1020, 838};

// Quantisers this large make an edge term meaningless; they count as 0.
constexpr uint32_t kLargestEdgeQuantiser = 2047;

}  // namespace

// Entry [x][u] is 1024 * sqrt(2) * cos((2x + 1) * u * pi / 16), with a plain 1024 for u = 0. Rows
// 0 and 7 differ only in the sign of the odd frequencies; DcPredictor::predict reads just these
// two, the pixels on either side of a block edge.
const int32_t kEdgeBasis[8][8] = {
    {1024, 1420, 1338, 1204, 1024, 805, 554, 283},     {1024, 1204, 554, -283, -1024, -1420, -1338, -805},
    {1024, 805, -554, -1420, -1024, 283, 1338, 1204},  {1024, 283, -1338, -805, 1024, 1204, -554, -1420},
    {1024, -283, -1338, 805, 1024, -1204, -554, 1420}, {1024, -805, -554, 1420, -1024, -283, 1338, -1204},
    {1024, -1204, 554, 283, -1024, 1420, -1338, 805},  {1024, -1420, 1338, -1204, 1024, -805, 554, -283}};

// Rounds the quotient up: k = 1 with q = 11 gives (931 + 10) / 11 = 85.
int32_t max_quantised_value(int k, uint32_t q) {
  if (q == 0) return 0;
  return static_cast<int32_t>((kLargestCoefficient[k] + q - 1) / q);
}

bool build_edge_tables(const JpegCodecState& state, EdgeTables* tables) {
  std::memset(tables, 0, sizeof *tables);
  for (int c = 0; c < state.component_count; ++c) {
    const uint16_t* q = state.quant_table_of(c);
    if (q == nullptr) continue;
    for (int i = 0; i < 8; ++i) {
      // Quantiser tables are in zigzag order, so natural positions i (first row) and 8 * i (first
      // column) are translated first.
      uint32_t q_row = q[kNaturalToZigzag[i]];
      uint32_t q_column = q[kNaturalToZigzag[8 * i]];
      if (q_row > kLargestEdgeQuantiser) q_row = 0;
      if (q_column > kLargestEdgeQuantiser) q_column = 0;
      for (int x = 0; x < 8; ++x) {
        tables->row[c][x][i] = static_cast<int32_t>(q_row) * kEdgeBasis[x][i];
        tables->column[c][x][i] = static_cast<int32_t>(q_column) * kEdgeBasis[x][i];
      }
    }
  }
  return true;
}

bool restore_dc_prediction(JpegCodecState& state, const EdgeTables& tables) {
  for (int c = 0; c < state.component_count; ++c) {
    JpegComponent& comp = state.components[c];
    const uint16_t* q = state.quant_table_of(c);
    // Both dc_residual_bound and the predictor divide by q[0]. remove_dc_prediction skips the same
    // components, so their DCs stay as they are in both directions.
    if (q == nullptr || q[0] == 0) continue;
    const int32_t m = dc_residual_bound(q[0]);
    int16_t* dc = comp.plane(0);
    // Forwards, so every neighbour is already restored when it is used.
    const int32_t w = comp.block_columns;
    const DcPredictor predictor(state, tables, c);
    // Block 0 holds its plain DC and seeds the rest. r and t follow b / w and b % w without
    // dividing; with w = 1 the first pass wraps at once to row 1, column 0.
    for (int32_t b = 1, r = 0, t = 1; b < comp.block_count; ++b) {
      if (t == w) {
        t = 0;
        ++r;
      }
      // Undoes the wrap of remove_dc_prediction: with q[0] = 16, m is 64 and the span 129, so
      // residual -59 with prediction -10 gives -69, which wraps to 60.
      dc[b] = static_cast<int16_t>(wrap_residual(dc[b] + predictor.predict(b, r, t), m));
      ++t;
    }
  }
  return true;
}

}  // namespace orrisk
