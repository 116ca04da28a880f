// The AXR header, which both directions read.
#include "generic/axr_format.h"

#include "core/pearson_hash.h"

namespace orrisk {

// Parses and checks the AXR header. recognise_axr matches the magic, stores the version and passes
// on the stream just after it; the fields are then read in file order, their bytes feeding a
// running Pearson check. The caller's header gets them only once the check byte and the limits
// hold, so a failed read changes at most the version there.
bool read_axr_header_fields(DataStream& input, AxrHeader* header) {
  int order = input.get_byte();
  if (order < 0) return false;
  uint8_t check = pearson_step(0, static_cast<uint8_t>(order));
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) {
    int b = input.get_byte();
    if (b < 0) return false;
    // The size is big-endian: bytes 00 00 03 E8 give 0x03E8, or 1000.
    size = (size << 8) | static_cast<uint32_t>(b);
    check = pearson_step(check, static_cast<uint8_t>(b));
  }
  std::string name;
  bool terminated = false;
  for (int i = 0; i < kAxrNameLimit; ++i) {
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

bool recognise_axr(DataStream& input, AxrHeader* header) {
  input.rewind();
  bool valid = false;
  uint8_t magic[3];
  if (input.read(magic, 1, 3) == 3 && magic[0] == 'G' && magic[1] == 'Q') {
    header->version = magic[2];
    valid = read_axr_header_fields(input, header);
  }
  input.rewind();
  return valid;
}

}  // namespace orrisk
