// Writing the VLX container.
#include <cstdio>

#include "core/symbol_model.h"
#include "jpeg/jpeg_model.h"
#include "jpeg/velmar_messages.h"
#include "jpeg/vlx_container.h"

namespace orrisk {

// Writes a VLX file in the order decode_vlx reads it: plain magic, settings and version bytes,
// then a single arithmetic-coded body. Byte blocks adapt their model as they go and start afresh
// for each block, so both sides must make the same sequence of model calls. Optional blocks follow
// a flag telling whether they are present.
void encode_byte_block(ArithmeticCoder& coder, const uint8_t* bytes, size_t length) {
  SymbolModel model(257, 256, 1, 255);
  for (size_t i = 0; i < length; ++i) {
    encode_symbol(coder, model, bytes[i]);
    model.shift_context(bytes[i]);
  }
  // 256 lies outside the byte range, so it cannot be mistaken for data; an empty block consists of
  // this symbol alone.
  encode_symbol(coder, model, 256);
}

bool encode_vlx(JpegCodecState& state, DataStream& output) {
  output.put_byte(kVlxMagic[0]);
  output.put_byte(kVlxMagic[1]);
  if (state.settings_explicit) {
    // A zero where the version would stand announces eight settings bytes; the version itself is
    // never zero.
    output.put_byte(0);
    for (int c = 0; c < kJpegMaxComponents; ++c) output.put_byte(static_cast<uint8_t>(state.settings[c].noise_threshold));
    for (int c = 0; c < kJpegMaxComponents; ++c) output.put_byte(static_cast<uint8_t>(state.settings[c].segment_count));
  } else {
    set_automatic_settings(state);
  }
  if (!check_model_settings(state)) return false;
  output.put_byte(kVlxVersion);

  JpegParts& parts = state.parts;
  // The compressor has no further use for the plain header.
  if (!transform_header(parts.header)) return state.set_error(kLevelError, VelmarMessage::dht_size);
  {
    ArithmeticCoder coder(&output, StreamMode::write);
    encode_byte_block(coder, parts.header.data(), parts.header.size());
    encode_flag(coder, state.pad_bit == 0 ? 0 : 1);
    const bool has_rst = !parts.trailing_rst.empty();
    encode_flag(coder, has_rst);
    if (has_rst) encode_byte_block(coder, parts.trailing_rst.data(), parts.trailing_rst.size());
    for (int c = 0; c < state.component_count; ++c) {
      if (!encode_scan_order(coder, state, c) || !encode_component(coder, state, c)) return false;
    }
    const bool has_trailing = !parts.trailing_data.empty();
    encode_flag(coder, has_trailing);
    if (has_trailing) encode_byte_block(coder, parts.trailing_data.data(), parts.trailing_data.size());
    // Must come before the error test below, so that failures while writing the last coded bytes
    // are seen too.
    coder.finish();
  }
  if (output.has_error()) return state.set_error(kLevelError, VelmarMessage::write_error);
  return true;
}

}  // namespace orrisk
