// Reading the VLX container.
#include "core/symbol_model.h"
#include "jpeg/jpeg_model.h"
#include "jpeg/jpeg_parse.h"
#include "jpeg/velmar_messages.h"
#include "jpeg/vlx_container.h"

namespace orrisk {

// Mirror of encode_byte_block: the model arguments and the context shift after each byte must be
// the same there, or the two models drift apart. On failure the bytes read so far remain in the
// vector.
bool decode_byte_block(ArithmeticCoder& coder, std::vector<uint8_t>* bytes) {
  SymbolModel model(257, 256, 1, 255);
  bytes->clear();
  bytes->reserve(1024);
  for (;;) {
    const int32_t symbol = decode_symbol(coder, model);
    // A valid block ends long before the input does; a damaged one might
    // never meet its end symbol in the zeros past the end.
    if (symbol < 0 || coder.overrun_bytes() > kOverrunLimit) return false;
    if (symbol == 256) return true;
    bytes->push_back(static_cast<uint8_t>(symbol));
    model.shift_context(symbol);
  }
}

namespace {

// Every block codes at least its interior count, and no value costs less
// than log2(255/254) bits: one byte holds about 1,413 blocks at the very
// most (an image of nothing but grey reaches 254). The bound keeps a header
// claiming a huge image from sizing the coefficient store beyond what the
// body could fill.
constexpr int64_t kMaxBlocksPerByte = 2048;

int32_t count_scans(const std::vector<uint8_t>& header) {
  int32_t scans = 0;
  walk_header(header, [&](const uint8_t* segment, int32_t) {
    // 0xDA is the start-of-scan marker; the comparison adds 1 for each such segment.
    scans += segment[1] == 0xDA;
    return true;
  });
  return scans;
}

}  // namespace

bool decode_vlx(JpegCodecState& state, DataStream& input) {
  int version = input.get_byte();
  // Any number of settings blocks may stand before the version; the last wins.
  while (version == 0) {
    uint8_t block[8];
    for (uint8_t& b : block) {
      int v = input.get_byte();
      b = static_cast<uint8_t>(v < 0 ? 0xFF : v);
    }
    for (int c = 0; c < kJpegMaxComponents; ++c) {
      state.settings[c].noise_threshold = block[c];
      state.settings[c].segment_count = block[4 + c];
    }
    state.settings_explicit = true;
    version = input.get_byte();
  }
  if (version < kVlxOldestVersion) return state.set_error(kLevelError, VelmarMessage::unknown_header, kVelmarShortName);
  if (version != kVlxVersion) {
    return state.set_error(kLevelError, VelmarMessage::incompatible, kVelmarShortName, version / 10, version % 10);
  }

  JpegParts& parts = state.parts;
  ArithmeticCoder coder(&input, StreamMode::read);
  if (!decode_byte_block(coder, &parts.header)) return state.set_error(kLevelError, VelmarMessage::damaged);
  state.pad_bit = static_cast<uint8_t>(decode_flag(coder));
  parts.trailing_rst.clear();
  if (decode_flag(coder) != 0 && !decode_byte_block(coder, &parts.trailing_rst)) {
    return state.set_error(kLevelError, VelmarMessage::damaged);
  }
  if (!restore_header(parts.header)) return state.set_error(kLevelError, VelmarMessage::damaged);
  parts.scan_count = count_scans(parts.header);
  // The re-encoder reads one count per scan.
  if (!parts.trailing_rst.empty() && static_cast<int32_t>(parts.trailing_rst.size()) != parts.scan_count) {
    return state.set_error(kLevelError, VelmarMessage::damaged);
  }
  const int64_t body = static_cast<int64_t>(input.size()) + kOverrunLimit;
  if (!setup_image(state, body * kMaxBlocksPerByte)) return false;
  if (state.error_level > kLevelNone) return false;
  if (!state.settings_explicit) set_automatic_settings(state);
  if (!check_model_settings(state)) return false;
  for (int c = 0; c < state.component_count; ++c) {
    if (!decode_scan_order(coder, state, c) || !decode_component(coder, state, c)) return false;
  }
  parts.trailing_data.clear();
  if (decode_flag(coder) != 0 && !decode_byte_block(coder, &parts.trailing_data)) {
    return state.set_error(kLevelError, VelmarMessage::damaged);
  }
  if (coder.overrun_bytes() > kOverrunLimit) return state.set_error(kLevelError, VelmarMessage::damaged);
  return true;
}

}  // namespace orrisk
