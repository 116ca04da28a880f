// Parts of the coefficient model that both directions share.
#include "jpeg/jpeg_model.h"

#include "jpeg/velmar_messages.h"

namespace orrisk {

namespace {

// The row of the automatic segment count: fine steps for small remaining
// counts, coarse ones where counts are rare.
constexpr uint8_t kSegmentsOfTen[50] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7,
                                        7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 9,
                                        9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

struct ThresholdRow {
  int32_t blocks_single;  // context type 0
  int32_t blocks_colour;  // context types 1 and 2
  int32_t threshold;
};
constexpr ThresholdRow kThresholdRows[] = {
    {76800, 19200, 7}, {19200, 4800, 6}, {10800, 2700, 5}, {4800, 1200, 5}, {1200, 300, 4}};
constexpr int32_t kThresholdSmall = 4;

}  // namespace

int segment_of(int s, int z) {
  if (s == 10) return kSegmentsOfTen[z];
  return z < s - 1 ? z : s - 1;
}

void set_automatic_settings(JpegCodecState& state) {
  for (int c = 0; c < kJpegMaxComponents; ++c) {
    ModelSettings& settings = state.settings[c];
    settings.segment_count = 10;
    settings.noise_threshold = kThresholdSmall;
    if (c >= state.component_count) continue;
    const JpegComponent& comp = state.components[c];
    for (const ThresholdRow& row : kThresholdRows) {
      int32_t limit = comp.context_type == 0 ? row.blocks_single : row.blocks_colour;
      if (comp.block_count >= limit) {
        settings.noise_threshold = row.threshold;
        break;
      }
    }
  }
}

bool check_model_settings(JpegCodecState& state) {
  for (int c = 0; c < state.component_count; ++c) {
    const int32_t s = state.settings[c].segment_count;
    if (s < 1 || s > kSegmentCountMax) return state.set_error(kLevelError, VelmarMessage::bad_settings, c, s);
  }
  return true;
}

}  // namespace orrisk
