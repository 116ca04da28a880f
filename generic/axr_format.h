// The AXR format: header, order decision, and the order-0..3 byte model that
// codes the body. The header and the model's context are shared by both
// directions (axr_format.cpp); compression (axr_encode.cpp) and
// decompression (axr_decode.cpp) link separately.
#ifndef GENERIC_AXR_FORMAT_H_
#define GENERIC_AXR_FORMAT_H_

#include <cstdint>
#include <string>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "core/symbol_model.h"

namespace orrisk {

constexpr int kAxrVersion = 6;
constexpr int kAxrMaxOrder = 3;
constexpr int32_t kOrderDecisionWindow = 16384;
// Bytes the decoder may read past the end of a body before it counts as cut.
constexpr uint32_t kAxrOverrunLimit = 1024;

constexpr int32_t kAxrSymbols = 256;
constexpr int32_t kAxrCountLimit = 511;
constexpr int32_t kAxrNameLimit = 256;  // characters of the stored name with its 0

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

struct AxrHeader {
  int version = 0;
  int order = 0;
  uint32_t original_size = 0;
  std::string stored_name;
};

// Reads the header after the magic and version; false on any short read,
// a missing terminator, a bad check byte or impossible fields.
bool read_axr_header_fields(DataStream& input, AxrHeader* header);

// True when the input starts with a valid AXR header (any version); the
// input is rewound in every case.
bool recognise_axr(DataStream& input, AxrHeader* header);

// Estimates the coded size of the first bytes at each order and returns the
// cheapest; raises "file seems to be incompressible" (warning) or the rewind
// error on `state`. Returns -1 after an error.
int decide_model_order(DataStream& input, ConversionState& state);

// Writes header and body for all of the input's bytes; returns the number of
// bytes read.
int32_t compress_axr(DataStream& input, DataStream& output, int order, const std::string& stored_name);

// Reads a header (already recognised) and decodes the body; raises the
// damaged-header error on `state`.
bool decompress_axr(DataStream& input, DataStream& output, ConversionState& state);

}  // namespace orrisk

#endif  // GENERIC_AXR_FORMAT_H_
