// The AXR format and its byte model.
#include "generic/axr_format.h"

#include <cmath>

#include "core/arithmetic_coder.h"
#include "core/pearson_hash.h"
#include "core/symbol_model.h"
#include "generic/ambrix_messages.h"

namespace orrisk {

namespace {

constexpr int32_t kSymbols = 256;
constexpr int32_t kCountLimit = 511;
constexpr int32_t kNameLimit = 256;  // characters of the stored name with its 0

// The context registers: c1 and c2 both hold the byte before the last one,
// which the format has always done; a decoder that used the byte three back
// could not read its files.
struct ByteContext {
  int c0 = 0, c1 = 0, c2 = 0, p = 0;

  // The same tables as shifting c(order-1) .. c0 into the model.
  inline void shift(SymbolModel& model, int order) const {
    if (order == 0) return;
    const int32_t values[3] = {c0, c1, c2};
    model.set_context(values);
  }
  inline void update(int x, int order) {
    if (order >= 2) c1 = p;
    if (order >= 3) c2 = p;
    c0 = x;
    p = x;
  }
};

// Reads the header after the magic and version; false on any short read,
// a missing terminator, a bad check byte or impossible fields.
bool read_header_fields(DataStream& input, AxrHeader* header) {
  int order = input.get_byte();
  if (order < 0) return false;
  uint8_t check = pearson_step(0, static_cast<uint8_t>(order));
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) {
    int b = input.get_byte();
    if (b < 0) return false;
    size = (size << 8) | static_cast<uint32_t>(b);
    check = pearson_step(check, static_cast<uint8_t>(b));
  }
  std::string name;
  bool terminated = false;
  for (int i = 0; i < kNameLimit; ++i) {
    int b = input.get_byte();
    if (b < 0) return false;
    check = pearson_step(check, static_cast<uint8_t>(b));
    if (b == 0) {
      terminated = true;
      break;
    }
    name.push_back(static_cast<char>(b));
  }
  if (!terminated) return false;
  int stored_check = input.get_byte();
  if (stored_check < 0 || stored_check != check) return false;
  if (order > kAxrMaxOrder || size >= 0x80000000u) return false;
  header->order = order;
  header->original_size = size;
  header->stored_name = name;
  return true;
}

}  // namespace

bool recognise_axr(DataStream& input, AxrHeader* header) {
  input.rewind();
  bool valid = false;
  uint8_t magic[3];
  if (input.read(magic, 1, 3) == 3 && magic[0] == 'G' && magic[1] == 'Q') {
    header->version = magic[2];
    valid = read_header_fields(input, header);
  }
  input.rewind();
  return valid;
}

int decide_model_order(DataStream& input, ConversionState& state) {
  double costs[kAxrMaxOrder + 1];
  int32_t examined = 0;
  for (int order = 0; order <= kAxrMaxOrder; ++order) {
    SymbolModel model(kSymbols, kSymbols, order, kCountLimit);
    input.rewind();
    ByteContext context;
    double cost = 0.0;
    int32_t n = 0;
    for (; n < kOrderDecisionWindow; ++n) {
      int x = input.get_byte();
      if (x < 0) break;
      context.shift(model, order);
      CodeInterval interval;
      for (;;) {
        int escaped = model.interval_for_symbol(x, &interval);
        cost += -std::log2(static_cast<double>(interval.high_count - interval.low_count) /
                           static_cast<double>(interval.scale));
        if (!escaped) break;
      }
      model.update(x);
      context.update(x, order);
    }
    costs[order] = cost;
    examined = n;
  }
  input.rewind();
  if (input.position() != 0) {
    state.set_error(kLevelError, AmbrixMessage::unreadable);
    return -1;
  }
  int best = 0;
  for (int order = 1; order <= kAxrMaxOrder; ++order) {
    if (costs[order] < costs[best]) best = order;
  }
  if (static_cast<double>(examined) <= costs[best] / 8.0) {
    state.set_error(kLevelWarning, AmbrixMessage::incompressible);
  }
  return best;
}

int32_t compress_axr(DataStream& input, DataStream& output, int order, const std::string& stored_name) {
  const int32_t size = input.size();
  uint8_t header[4 + 1 + 4 + kNameLimit + 1];
  int32_t n = 0;
  header[n++] = 'G';
  header[n++] = 'Q';
  header[n++] = static_cast<uint8_t>(kAxrVersion);
  header[n++] = static_cast<uint8_t>(order);
  for (int shift = 24; shift >= 0; shift -= 8) header[n++] = static_cast<uint8_t>(static_cast<uint32_t>(size) >> shift);
  size_t name_length = stored_name.size() < kNameLimit - 1 ? stored_name.size() : kNameLimit - 1;
  for (size_t i = 0; i < name_length; ++i) header[n++] = static_cast<uint8_t>(stored_name[i]);
  header[n++] = 0;
  header[n] = pearson_hash(header + 3, static_cast<size_t>(n - 3));
  ++n;
  output.write(header, 1, n);

  SymbolModel model(kSymbols, kSymbols, order, kCountLimit);
  ByteContext context;
  int32_t done = 0;
  {
    ArithmeticCoder coder(&output, StreamMode::write);
    for (; done < size; ++done) {
      int x = input.get_byte();
      if (x < 0) break;
      context.shift(model, order);
      encode_symbol(coder, model, x);
      context.update(x, order);
    }
  }
  return done;
}

bool decompress_axr(DataStream& input, DataStream& output, ConversionState& state) {
  uint8_t magic[3];
  AxrHeader header;
  if (input.read(magic, 1, 3) != 3 || !read_header_fields(input, &header)) {
    return state.set_error(kLevelError, AmbrixMessage::damaged_header);
  }
  state.original_size = static_cast<int32_t>(header.original_size);
  SymbolModel model(kSymbols, kSymbols, header.order, kCountLimit);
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
