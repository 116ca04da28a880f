// Side-information model: the first sections of an SNQ body, which carry the
// lead and tail bytes and every frame and granule field that the header does
// not fix for the whole file. Both directions walk the same code, so that the
// model calls cannot drift apart.
#ifndef MP3_MP3_SIDE_MODEL_H_
#define MP3_MP3_SIDE_MODEL_H_

#include <cstdint>

#include "core/arithmetic_coder.h"
#include "core/binary_model.h"
#include "core/library_frame.h"
#include "core/symbol_model.h"
#include "mp3/mp3_types.h"

namespace orrisk {

// Every model of the MP3 recompressor halves its counts at this limit.
constexpr int32_t kSondrelCountLimit = 511;

// A decoder that has taken this many bytes from beyond the end of its input
// is reading a damaged body; a valid one needs only a few.
constexpr uint32_t kSondrelOverrunLimit = 1024;

// One model step in either direction: the encoder codes the value it is
// given and returns it, the decoder returns what it decodes. Damaged input
// that the symbol model cannot decode sets `damaged` and yields 0.
template <bool kDecode>
struct ModelCoder {
  ArithmeticCoder& coder;
  bool damaged = false;

  explicit ModelCoder(ArithmeticCoder& c) : coder(c) {}

  inline int32_t symbol(SymbolModel& model, int32_t value) {
    if (!kDecode) {
      encode_symbol(coder, model, value);
      return value;
    }
    int32_t decoded = decode_symbol(coder, model);
    if (decoded < 0) {
      damaged = true;
      return 0;
    }
    return decoded;
  }
  inline int bit(BinaryModel& model, int value) {
    if (!kDecode) {
      encode_bit(model, coder, value);
      return value;
    }
    return decode_bit(model, coder);
  }
  // True when decoding can no longer be trusted.
  bool failed() const { return damaged || coder.overrun_bytes() > kSondrelOverrunLimit; }
};

// What the SNQ header says about the stream: which sections run and which
// fields are constant.
struct SnqFlags {
  bool padding_coded = false;
  bool mid_side_coded = false;
  bool window_switching_used = false;
  bool subblock_gain_used = false;
  bool scfsi_used = false;
  bool preflag_coded = false;
  bool scalefac_scale_coded = false;
  bool lead_present = false;
  bool tail_present = false;
  bool reservoir_used = false;
  bool channels_differ = false;
  bool bitrate_varies = false;
};

// Channels whose fields are coded: 1 for mono, else 2.
inline int coded_channels(const Mp3File& file) { return file.channel_mode == 3 ? 1 : 2; }

// Number of the long-block scalefactor band holding `line` (576 gives 21).
int line_to_band(int sample_rate_index, int line);

// Gain context of every granule of one channel from its global gains (one
// per granule, in time order): the 16-value window with the most gains sets
// the base e; a gain below e gives 0, gain - e below 16 gives gain - e, and
// 15 otherwise. Returns e.
int gain_contexts(const int16_t* gains, int32_t count, uint8_t* contexts);

// A bit sequence as alternating run lengths, the first counting zeros (it
// may be 0); runs above `cap` (255 for padding, 31 for window switching) are
// split as cap, 0, cap, 0, ..., rest. Each run is coded, then shifted into
// the model's context. The decoder refuses runs that cannot occur.
void encode_runs(ArithmeticCoder& coder, SymbolModel& model, const uint8_t* bits, int32_t count, int cap);
bool decode_runs(ArithmeticCoder& coder, SymbolModel& model, uint8_t* bits, int32_t count, int cap);

// Codes sections 1 to 11 of the body. Compression returns false with
// "big value pairs out of bounds (%i>%i)"; decompression fills lead, tail and
// the frames' fields (region bounds included) and returns false with
// "not a proper SNQ file" or "unexpected end of data" on a damaged body.
bool encode_side_info(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state);
bool decode_side_info(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state);

}  // namespace orrisk

#endif  // MP3_MP3_SIDE_MODEL_H_
