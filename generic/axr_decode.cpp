// AXR decompression: the header, then the body decoded byte by byte.
#include "core/arithmetic_coder.h"
#include "core/symbol_model.h"
#include "generic/ambrix_messages.h"
#include "generic/axr_format.h"

namespace orrisk {

bool decompress_axr(DataStream& input, DataStream& output, ConversionState& state) {
  uint8_t magic[3];
  AxrHeader header;
  if (input.read(magic, 1, 3) != 3 || !read_axr_header_fields(input, &header)) {
    return state.set_error(kLevelError, AmbrixMessage::damaged_header);
  }
  state.original_size = static_cast<int32_t>(header.original_size);
  SymbolModel model(kAxrSymbols, kAxrSymbols, header.order, kAxrCountLimit);
  ByteContext context;
  ArithmeticCoder coder(&input, StreamMode::read);
  const int order = header.order;
  for (uint32_t i = 0; i < header.original_size; ++i) {
    context.shift(model, order);
    int32_t x = decode_symbol(coder, model);
    if (x < 0) return state.set_error(kLevelError, AmbrixMessage::damaged_body);
    output.put_byte(static_cast<uint8_t>(x));
    context.update(x, order);
    // A cut body would otherwise decode zeros up to the size the header
    // claims; a whole one never needs more than a few bytes past its end.
    if ((i & 0xFFF) == 0 && coder.overrun_bytes() > kAxrOverrunLimit) {
      return state.set_error(kLevelError, AmbrixMessage::damaged_body);
    }
  }
  if (coder.overrun_bytes() > kAxrOverrunLimit) return state.set_error(kLevelError, AmbrixMessage::damaged_body);
  return true;
}

}  // namespace orrisk
