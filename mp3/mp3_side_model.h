// Side-information model: the first sections of an SNQ body, which carry the
// lead and tail bytes and every frame and granule field that the header does
// not fix for the whole file. Both directions walk the same code, so that the
// model calls cannot drift apart.
#ifndef MP3_MP3_SIDE_MODEL_H_
#define MP3_MP3_SIDE_MODEL_H_

#include <cstdint>
#include <new>

#include "core/always_inline.h"
#include "core/arithmetic_coder.h"
#include "core/binary_model.h"
#include "core/flat_binary_model.h"
#include "core/flat_symbol_model.h"
#include "core/library_frame.h"
#include "core/symbol_model.h"
#include "mp3/mp3_types.h"
#include "mp3/sondrel_messages.h"

namespace orrisk {

// Every model of the MP3 recompressor halves its counts at this limit.
constexpr int32_t kSondrelCountLimit = 511;

// A decoder that has taken this many bytes from beyond the end of its input
// is reading a damaged body; a valid one needs only a few.
constexpr uint32_t kSondrelOverrunLimit = 1024;

// What a whole body may leave its decoder short of at the very end: 4 bytes
// of look-ahead and the 512 underflow bits the encoder's termination may
// leave implied. Since the overrun only grows, no valid body has taken more
// at any earlier point either.
constexpr uint32_t kSondrelEndOverrun = 68;

// The flat models of the main data and the side fields: small alphabets
// and context ranges, so every context lies in one table.
using Mp3BinaryModel = FlatBinaryModel<kSondrelCountLimit>;
using Mp3SymbolModel = FlatSymbolModel<1, uint16_t>;

// A flat model tells a failed allocation only through valid(); coding
// through its missing table would write through a null pointer. The frame
// turns the exception into this conversion's out-of-memory failure, so an
// embedding program goes on.
template <class Model>
Model& allocated(Model& model) {
  if (!model.valid()) throw std::bad_alloc();
  return model;
}

// One model step in either direction: the encoder codes the value it is
// given and returns it, the decoder returns what it decodes. Damaged input
// that the symbol model cannot decode sets `damaged` and yields 0.
template <bool kDecode>
struct SondrelModelCoder {
  ArithmeticCoder& coder;
  bool damaged = false;

  explicit SondrelModelCoder(ArithmeticCoder& c) : coder(c) {}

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
  ORRISK_ALWAYS_INLINE int32_t symbol(Mp3SymbolModel& model, int32_t value) {
    if (!kDecode) {
      model.encode(coder, value);
      return value;
    }
    return checked(model.decode(coder));
  }
  // A symbol of an order-2 model under the context (newer, older): the
  // context is only set when the symbol escapes from its table.
  ORRISK_ALWAYS_INLINE int32_t symbol_at(Mp3SymbolModel& model, int32_t newer, int32_t older, int32_t value) {
    if (!kDecode) {
      model.encode_at(coder, value, newer, older);
      return value;
    }
    return checked(model.decode_at(coder, newer, older));
  }
  inline int32_t checked(int32_t decoded) {
    if (decoded >= 0) return decoded;
    damaged = true;
    return 0;
  }
  template <class Model>
  ORRISK_ALWAYS_INLINE int bit(Model& model, int value) {
    if (!kDecode) {
      encode_bit(model, coder, value);
      return value;
    }
    return decode_bit(model, coder);
  }
  // True when decoding can no longer be trusted.
  bool failed() const { return damaged || coder.overrun_bytes() > kSondrelOverrunLimit; }
};

// Decompression stops, with its message, once the input has shown itself
// damaged or cut; compression always goes on.
template <bool kDecode>
bool damage_check(const SondrelModelCoder<kDecode>& c, ConversionState& state) {
  if (!kDecode) return true;
  if (c.damaged) return state.set_error(kLevelError, SondrelMessage::not_proper);
  if (c.coder.overrun_bytes() > kSondrelOverrunLimit) {
    return state.set_error(kLevelError, SondrelMessage::unexpected_end);
  }
  return true;
}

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
  // Frames of the stream. Decoding starts from the few that create_frames
  // made and adds the rest only as the gains section decodes them.
  uint32_t frame_count = 0;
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

// A bit sequence of `count` entries as alternating run lengths, the first
// run counting zeros (it may be empty). Runs longer than `cap` are split as
// cap, 0, cap, 0, ..., rest: a zero run after a full one continues the value.
// Each run is coded, then shifted into the model's context. The decoder
// refuses runs that cannot occur.
template <bool kDecode, class Get, class Set>
bool code_runs(SondrelModelCoder<kDecode>& c, SymbolModel& model, int32_t count, int cap, Get get, Set set) {
  int value = 0;
  int32_t i = 0;
  if (!kDecode) {
    while (i < count) {
      int32_t run = 0;
      while (i + run < count && get(i + run) == value) ++run;
      i += run;
      value ^= 1;
      while (run > cap) {
        c.symbol(model, cap);
        model.shift_context(cap);
        c.symbol(model, 0);
        model.shift_context(0);
        run -= cap;
      }
      c.symbol(model, run);
      model.shift_context(run);
    }
    return true;
  }
  bool zero_allowed = true;  // the first run, or after a full one
  while (i < count) {
    int32_t run = c.symbol(model, 0);
    model.shift_context(run);
    if (c.failed() || (run == 0 && !zero_allowed) || run > count - i) return false;
    for (int32_t j = 0; j < run; ++j) set(i + j, value);
    i += run;
    zero_allowed = run == cap;
    value ^= 1;
  }
  return true;
}

// Codes sections 1 to 11 of the body. Compression returns false with
// "big value pairs out of bounds (%i>%i)"; decompression grows the frame
// list from its first frame (as create_frames left it) to
// flags.frame_count, fills lead, tail and the frames' fields (region bounds
// and links included) and returns false with "not a proper SNQ file" or
// "unexpected end of data" on a damaged body.
bool encode_side_info(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state);
bool decode_side_info(ArithmeticCoder& coder, Mp3File& file, const SnqFlags& flags, ConversionState& state);

}  // namespace orrisk

#endif  // MP3_MP3_SIDE_MODEL_H_
