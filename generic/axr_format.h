// The AXR format: header, order decision, and the order-0..3 byte model that
// codes the body. Shared by the library and the stand-alone tool.
#ifndef GENERIC_AXR_FORMAT_H_
#define GENERIC_AXR_FORMAT_H_

#include <cstdint>
#include <string>

#include "core/data_stream.h"
#include "core/library_frame.h"

namespace orrisk {

constexpr int kAxrVersion = 6;
constexpr int kAxrMaxOrder = 3;
constexpr int32_t kOrderDecisionWindow = 16384;
// Bytes the decoder may read past the end of a body before it counts as cut.
constexpr uint32_t kAxrOverrunLimit = 1024;

struct AxrHeader {
  int version = 0;
  int order = 0;
  uint32_t original_size = 0;
  std::string stored_name;
};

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
