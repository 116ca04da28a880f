// The coefficient model, decoding side.
#include "jpeg/jpeg_model_steps.h"

namespace orrisk {

// Instantiates the shared model steps for decoding; the scan order must be decoded first, because
// the component's interior step follows it.
bool decode_scan_order(ArithmeticCoder& coder, JpegCodecState& state, int component) {
  model_steps::CodingSide<false> side{coder};
  return model_steps::code_scan_order(side, state, component);
}

// A new side starts with its failure flag clear.
bool decode_component(ArithmeticCoder& coder, JpegCodecState& state, int component) {
  model_steps::CodingSide<false> side{coder};
  return model_steps::code_component(side, state, component);
}

}  // namespace orrisk
