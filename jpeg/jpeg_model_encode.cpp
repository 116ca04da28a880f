// The coefficient model, coding side.
#include "jpeg/jpeg_model_steps.h"

namespace orrisk {

// Instantiates the shared model steps for coding; the scan order comes first, as it is derived
// from the planes and then steers the component's interior step.
bool encode_scan_order(ArithmeticCoder& coder, JpegCodecState& state, int component) {
  model_steps::CodingSide<true> side{coder};
  return model_steps::code_scan_order(side, state, component);
}

bool encode_component(ArithmeticCoder& coder, JpegCodecState& state, int component) {
  model_steps::CodingSide<true> side{coder};
  return model_steps::code_component(side, state, component);
}

}  // namespace orrisk
