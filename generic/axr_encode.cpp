// AXR compression: the order decision and the coding of the body.
#include <cmath>

#include "core/arithmetic_coder.h"
#include "core/pearson_hash.h"
#include "core/symbol_model.h"
#include "generic/ambrix_messages.h"
#include "generic/axr_format.h"

namespace orrisk {

// The model order is picked by a dry run, then the header and body are written with it.
// decide_model_order produces no output: for each order it sums the ideal code length, in bits, of
// the same leading bytes under a fresh model. It leaves the input rewound, which compress_axr
// needs, as that reads from the current position.
int decide_model_order(DataStream& input, ConversionState& state) {
  double costs[kAxrMaxOrder + 1];
  int32_t examined = 0;
  for (int order = 0; order <= kAxrMaxOrder; ++order) {
    SymbolModel model(kAxrSymbols, kAxrSymbols, order, kAxrCountLimit);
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
        // An escape costs bits too: an escape of 1 in 4 followed by the symbol at 1 in 2 adds 2 +
        // 1 = 3 bits.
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
    // On a tie the lower order stays.
    if (costs[order] < costs[best]) best = order;
  }
  // Bits against bytes: 1000 bytes examined at a best cost of 8000 bits gain nothing and set the
  // warning. Empty input does too, as 0 <= 0.
  if (static_cast<double>(examined) <= costs[best] / 8.0) {
    state.set_error(kLevelWarning, AmbrixMessage::incompressible);
  }
  return best;
}

int32_t compress_axr(DataStream& input, DataStream& output, int order, const std::string& stored_name) {
  const int32_t size = input.size();
  uint8_t header[4 + 1 + 4 + kAxrNameLimit + 1];
  int32_t n = 0;
  header[n++] = 'G';
  header[n++] = 'Q';
  header[n++] = static_cast<uint8_t>(kAxrVersion);
  header[n++] = static_cast<uint8_t>(order);
  for (int shift = 24; shift >= 0; shift -= 8) header[n++] = static_cast<uint8_t>(static_cast<uint32_t>(size) >> shift);
  size_t name_length = stored_name.size() < kAxrNameLimit - 1 ? stored_name.size() : kAxrNameLimit - 1;
  for (size_t i = 0; i < name_length; ++i) header[n++] = static_cast<uint8_t>(stored_name[i]);
  header[n++] = 0;
  // The hash covers the order byte through the name's closing zero, not the magic or version. With
  // an empty name that is bytes 3 to 8, and the hash is byte 9.
  header[n] = pearson_hash(header + 3, static_cast<size_t>(n - 3));
  ++n;
  output.write(header, 1, n);

  SymbolModel model(kAxrSymbols, kAxrSymbols, order, kAxrCountLimit);
  ByteContext context;
  int32_t done = 0;
  {
    ArithmeticCoder coder(&output, StreamMode::write);
    for (; done < size; ++done) {
      int x = input.get_byte();
      if (x < 0) break;
      // Shift, code, update is the order decompress_axr follows too; changing it on one side would
      // put the two models out of step.
      context.shift(model, order);
      encode_symbol(coder, model, x);
      context.update(x, order);
    }
  }
  return done;
}

}  // namespace orrisk
