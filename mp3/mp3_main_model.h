// Main-data model: the last section of an SNQ body. Compression codes every
// value right after the Huffman layer reads it; decompression decodes the
// same values and hands them to the Huffman writer, rebuilding the main-data
// stream, every part2_3_length, main_data_begin and frame length.
#ifndef MP3_MP3_MAIN_MODEL_H_
#define MP3_MP3_MAIN_MODEL_H_

#include <cstdint>

#include "core/arithmetic_coder.h"
#include "core/library_frame.h"
#include "mp3/mp3_side_model.h"
#include "mp3/mp3_types.h"

namespace orrisk {

// Largest number of ancillary bytes of one frame that the prediction holds;
// a valid frame never comes near it (payload plus a full reservoir).
constexpr int32_t kAncillaryBufferSize = 2048;

// Predicts a frame's ancillary bits from what earlier frames held: either an
// encoder tag (a prefix beginning "LAME", then 0x55 or 0xAA filler whose
// phase follows the bit count) or a run of one fill byte.
class AncillaryPredictor {
 public:
  AncillaryPredictor() { reset(); }
  // Back to string mode with the prefix "LAME", phase 0.
  void reset();
  // Builds the prediction for `bits` bits (at most 8 * kAncillaryBufferSize - 1)
  // and moves the phase in string mode.
  void build(int32_t bits);
  // Whole bytes, then the last bits % 8 bits right-aligned, as the Huffman
  // layer stores them.
  bool matches(const uint8_t* actual, int32_t bits) const;
  // Learns from actual bits that did not match.
  void update(const uint8_t* actual, int32_t bits);
  // The predicted bits in the layout of `matches`.
  void predicted(int32_t bits, uint8_t* out) const;

  bool fill_mode() const { return fill_mode_; }
  uint8_t fill_byte() const { return fill_byte_; }
  int phase() const { return phase_; }
  int prefix_length() const { return prefix_length_; }
  const uint8_t* prefix() const { return prefix_; }
  const uint8_t* prediction() const { return prediction_; }

 private:
  bool fill_mode_ = false;
  uint8_t fill_byte_ = 0;
  int phase_ = 0;
  int prefix_length_ = 4;
  uint8_t prefix_[20] = {};
  uint8_t prediction_[kAncillaryBufferSize] = {};
};

// A count in pieces of at most `max_piece`, each from the last piece coded
// with the model: max_piece, max_piece, ..., rest (so max_piece is followed
// by a 0 when the count is a multiple of it). The decoder stops once the
// total passes `limit`.
template <bool kDecode>
int32_t code_pieces(SondrelModelCoder<kDecode>& c, SymbolModel& model, int* last, int32_t value, int max_piece,
                    int32_t limit) {
  int32_t total = 0;
  for (;;) {
    model.shift_context(*last);
    int piece = c.symbol(model, value >= max_piece ? max_piece : value);
    *last = piece;
    total += piece;
    value -= piece;
    if (piece < max_piece || total > limit || (kDecode && c.failed())) return total;
  }
}

// Smallest bitrate index (1 to 14) whose MPEG-1 Layer III frame without
// padding is longer than `main_data_bytes`; 0 for 0 bytes, 15 when none is.
int bitrate_context(int32_t main_data_bytes, int sample_rate_index);

// Compression: reads the whole main-data stream and codes it. Returns false
// with the Huffman layer's messages or "corrupted file, compression not
// possible" for overlapping frames.
bool encode_main_data(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state);

// Decompression: rebuilds file.main_data and the frames' derived fields.
// Returns false with "not a proper SNQ file", "unexpected end of data",
// "ancilary prediction error, please report" or "out of memory error".
bool decode_main_data(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state);

}  // namespace orrisk

#endif  // MP3_MP3_MAIN_MODEL_H_
