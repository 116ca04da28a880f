// Coefficient preparation of the compressor: range check, removal of the
// DC prediction and the non-zero counts.
#include <cstring>

#include "jpeg/jpeg_prepare.h"
#include "jpeg/jpeg_tables.h"
#include "jpeg/velmar_messages.h"

namespace orrisk {

bool check_value_range(JpegCodecState& state) {
  for (int c = 0; c < state.component_count; ++c) {
    const JpegComponent& comp = state.components[c];
    const uint16_t* q = state.quant_table_of(c);
    if (q == nullptr) return state.set_error(kLevelError, VelmarMessage::header_incomplete);
    for (int k = 0; k < 64; ++k) {
      // The quotient is rounded up: at k 0 a quantiser of 16 gives (1024 + 15) / 16 = 64. A
      // quantiser of 0 gives limit 0, so only zeros pass.
      const int32_t limit = max_quantised_value(k, q[k]);
      const int16_t* plane = comp.plane(k);
      // The plane's extremes in one branch-free pass; the offender is
      // looked up only when there is one.
      int16_t smallest = 0;
      // Starting both extremes at 0 cannot cause a false failure, since the limit is never
      // negative.
      int16_t largest = 0;
      for (int32_t b = 0; b < comp.block_count; ++b) {
        smallest = plane[b] < smallest ? plane[b] : smallest;
        largest = plane[b] > largest ? plane[b] : largest;
      }
      if (largest <= limit && smallest >= -limit) continue;
      for (int32_t b = 0; b < comp.block_count; ++b) {
        if (plane[b] > limit || plane[b] < -limit) {
          return state.set_error(kLevelError, VelmarMessage::value_range, c, k, plane[b], limit);
        }
      }
    }
  }
  return true;
}

// The round trip is exact only for DCs already within -m..m, the same bound check_value_range
// applies at index 0, because restoring wraps back into that range.
bool remove_dc_prediction(JpegCodecState& state, const EdgeTables& tables) {
  for (int c = 0; c < state.component_count; ++c) {
    JpegComponent& comp = state.components[c];
    const uint16_t* q = state.quant_table_of(c);
    // The bound and the predictor both divide by q[0]. restore_dc_prediction skips the same
    // components, so their DCs stay plain in both directions.
    if (q == nullptr || q[0] == 0) continue;
    const int32_t m = dc_residual_bound(q[0]);
    int16_t* dc = comp.plane(0);
    // Backwards, so every neighbour still holds its own DC when it is used.
    const int32_t w = comp.block_columns;
    const int32_t last = comp.block_count - 1;
    const DcPredictor predictor(state, tables, c);
    for (int32_t b = last, r = last / w, t = last % w; b >= 1; --b) {
      // With q[0] = 16, m is 64 and the span 129, so a difference of 100 is stored as -29.
      dc[b] = static_cast<int16_t>(wrap_residual(dc[b] - predictor.predict(b, r, t), m));
      if (--t < 0) {
        t = w - 1;
        --r;
      }
    }
  }
  return true;
}

bool count_nonzeros(JpegCodecState& state) {
  for (int c = 0; c < state.component_count; ++c) {
    JpegComponent& comp = state.components[c];
    const size_t n = static_cast<size_t>(comp.block_count);
    uint8_t* interior = comp.nonzero_interior.get();
    uint8_t* first_row = comp.nonzero_row.get();
    uint8_t* first_column = comp.nonzero_column.get();
    std::memset(interior, 0, n);
    std::memset(first_row, 0, n);
    std::memset(first_column, 0, n);
    for (int k = 1; k < 64; ++k) {
      const int natural = kZigzagToNatural[k];
      // Natural index 16 counts as first column, 3 as first row and 9 as interior. DC is left out
      // by starting at k = 1, and with at most 49 interior entries a byte cannot overflow.
      uint8_t* counts = natural % 8 == 0 ? first_column : natural < 8 ? first_row : interior;
      const int16_t* plane = comp.plane(k);
      for (size_t b = 0; b < n; ++b) counts[b] = static_cast<uint8_t>(counts[b] + (plane[b] != 0));
    }
  }
  return true;
}

}  // namespace orrisk
