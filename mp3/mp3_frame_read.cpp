// Frame layer, reading side: the search for the first frame behind any
// leading tag, the frame list with its raw-frame rules, the tail rules and
// the stream analysis.
#include "mp3/mp3_frame_read.h"

#include <cstring>

#include "mp3/mp3_tables.h"
#include "mp3/sondrel_messages.h"

namespace orrisk {

namespace {

// Turns the bytes of an MPEG-1 Layer III stream into an Mp3File: frame records, one buffer of
// joined main data, and the bytes before and after the frames. parse_mp3 must run first;
// analyse_stream then folds the header and side fields of the listed frames into file.properties,
// and check_stream refuses some mixtures and settles others on one value. The calls share the
// Mp3File, and its raw_frame_count, set while parsing, can still be raised by analyse_stream.
// reset_state empties the same object again.
constexpr int32_t kFirstReadLimit = 1048576;
// Number of positions after a leading tag at which the first frame may start.
constexpr int32_t kSearchSpan = 65536;
// A longer remainder after the last listed frame is accepted only as a recognised tag or when the
// last frame was cut short.
constexpr int32_t kTailLimit = 65536;

// A frame header starts with eleven set bits: byte 0 and the top three of
// byte 1.
constexpr uint8_t kSyncBitsOfByte1 = 0xE0;

// The only kind of stream coded: version bits 3 (MPEG-1) and layer bits 1
// (Layer III), read together from the second header byte as version << 2 |
// layer, the index into kKindNames.
constexpr int kVersionMpeg1 = 3;
constexpr int kLayer3 = 1;
// Shifts bind tighter than the bitwise or, so this is 3 << 2 | 1 = 13, the entry "MPEG-1 LAYER
// III" of kKindNames.
constexpr int kMpeg1Layer3Kind = kVersionMpeg1 << 2 | kLayer3;

// Bits of the second header byte that every frame of the list must have
// set: the last three sync bits, the MPEG-1 version bits and the low layer
// bit. The layer's high bit is compared with the first frame's instead,
// and the protection bit may vary.
constexpr uint8_t kFrameByte1Required = kSyncBitsOfByte1 | kVersionMpeg1 << 3 | (kLayer3 & 1) << 1;
// 0xE0 | 0x18 | 0x02 = 0xFA.
static_assert(kFrameByte1Required == 0xFA, "sync, MPEG-1 and the low layer bit");

// A negative position or a text that would run past the end counts as no match, so callers may
// pass offsets such as t - 128 without testing them first.
bool starts_with(const uint8_t* data, int64_t size, int64_t at, const char* text) {
  int64_t n = static_cast<int64_t>(std::strlen(text));
  if (at < 0 || at + n > size) return false;
  return std::memcmp(data + at, text, static_cast<size_t>(n)) == 0;
}

// Length of an ID3v2 tag at data[0..size), unsynchronisation included; the
// size bytes are taken as stored, as writers that forget the 7-bit coding
// still count on it. Returns -1 when the grown tag does not fit.
int64_t id3v2_length(const uint8_t* data, int64_t size) {
  // Needs ten readable bytes. The four size bytes weigh 2^21, 2^14, 2^7 and 1: stored as 0, 0, 2,
  // 1 they give 10 + 256 + 1 = 267.
  int64_t length = 10 + static_cast<int64_t>(data[6]) * 2097152 + data[7] * 16384 + data[8] * 128 + data[9];
  // The footer flag adds ten more bytes, which the stored size leaves out.
  if (data[5] & 0x10) length += 10;
  if (length > size) return -1;
  if (data[5] & 0x80) {
    // Each FF 00 pair lengthens the tag by one byte, and the loop bound grows with it, so pairs in
    // the added stretch are counted too. The test against size keeps the reads inside the buffer
    // while length grows.
    for (int64_t i = 0; i < length - 1 && i + 1 < size; ++i) {
      if (data[i] == 0xFF && data[i + 1] == 0x00) {
        ++length;
        ++i;
      }
    }
    if (length > size) return -1;
  }
  return length;
}

// Frame length of any MPEG audio version and layer, 0 when invalid.
int64_t any_frame_length(int version_bits, int layer_bits, int bitrate_index, int sample_rate_index, int padding) {
  int32_t rate = kSampleRate[version_bits][sample_rate_index];
  // Leaves before the division by the rate, and before layer bits 0 would become table index 3.
  if (rate == 0 || layer_bits == 0) return 0;
  int64_t bitrate = static_cast<int64_t>(kBitrateKbps[version_bits == 3 ? 0 : 1][3 - layer_bits][bitrate_index]) * 1000;
  if (layer_bits == 3) return (12 * bitrate / rate + padding) * 4;
  // At 128 kbit/s and 44100 Hz, MPEG-1 Layer III gives 144 * 128000 / 44100 = 417 bytes, or 418
  // with padding.
  if (layer_bits == 2 || version_bits == 3) return 144 * bitrate / rate + padding;
  return 72 * bitrate / rate + padding;
}

// Five chained frame headers that agree in version, layer, protection,
// sample rate and channel mode.
bool five_frames_at(const uint8_t* data, int64_t bytes_read, int64_t p) {
  int64_t q = p;
  for (int n = 0; n < 5; ++n) {
    // All four header bytes must lie in the part read. Only the headers are tested, so the fifth
    // frame's body may run past the end.
    if (q >= bytes_read - 4) return false;
    if (data[q] != 0xFF || (data[q + 1] & kSyncBitsOfByte1) != kSyncBitsOfByte1) return false;
    int version = (data[q + 1] >> 3) & 3;
    int layer = (data[q + 1] >> 1) & 3;
    int bitrate = data[q + 2] >> 4;
    int rate = (data[q + 2] >> 2) & 3;
    // Reserved values have no length, and bitrate index 0 (free format) doesn't tell it, so the
    // chain could not be followed from such a header.
    if (version == 1 || layer == 0 || bitrate == 0 || bitrate == 15 || rate == 3) return false;
    if (n > 0 && ((data[q + 1] ^ data[p + 1]) & 0x1F) != 0) return false;  // version, layer, protection
    if (n > 0 && ((data[q + 2] ^ data[p + 2]) & 0x0C) != 0) return false;  // sample rate
    if (n > 0 && ((data[q + 3] ^ data[p + 3]) & 0xC0) != 0) return false;  // channel mode
    // Bitrate and padding may change from frame to frame, so each step uses the length given by
    // its own header.
    q += any_frame_length(version, layer, bitrate, rate, (data[q + 2] >> 1) & 1);
  }
  return true;
}

// Any four-bit index has an entry, though five_frames_at already turns away version 1 and layer 0.
// MPEG-2 Layer III, for example, is 2 << 2 | 1 = 9.
const char* const kKindNames[16] = {
    "not an MPEG audio file", "MPEG-2.5 LAYER III",     "MPEG-2.5 LAYER II",      "MPEG-2.5 LAYER I",
    "not an MPEG audio file", "not an MPEG audio file", "not an MPEG audio file", "not an MPEG audio file",
    "not an MPEG audio file", "MPEG-2 LAYER III",       "MPEG-2 LAYER II",        "MPEG-2 LAYER I",
    "not an MPEG audio file", "MPEG-1 LAYER III",       "MPEG-1 LAYER II",        "MPEG-1 LAYER I"};

// MSB-first reader over a copy of the side information with two bytes of
// padding: a field of up to 17 bits lies within the three bytes from its
// first, so each is one three-byte load and a shift.
struct SideBits {
  uint8_t data[32 + 2] = {};
  int position = 0;
  uint32_t get(int n) {
    const uint8_t* p = data + (position >> 3);
    const uint32_t window = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    // A five-bit field at position 9 starts at bit 1 of byte 1, so the window is shifted right by
    // 24 - 1 - 5 = 18. At most 7 + 17 = 24 bits are needed, which is why 17 is the widest field.
    const uint32_t v = (window >> (24 - (position & 7) - n)) & ((1u << n) - 1);
    position += n;
    return v;
  }
};

// An ID3v2 tag must fill the tail exactly and an ID3v1 tag is 128 bytes. For lyrics, the end
// marker must take up the nine bytes before a closing ID3v1 tag. An APE tag is recognised by its
// opening alone.
bool tail_is_one_tag(const uint8_t* tail, int64_t t) {
  if (t >= 10 && starts_with(tail, t, 0, "ID3") && id3v2_length(tail, t) == t) return true;
  if (t == 128 && starts_with(tail, t, 0, "TAG")) return true;
  if (t > 147 && starts_with(tail, t, 0, "LYRICSBEGIN") && starts_with(tail, t, t - 128, "TAG") &&
      starts_with(tail, t, t - 137, "LYRICS")) {
    return true;
  }
  return starts_with(tail, t, 0, "APETAGEX");
}

// Folds one value into a shared one: the first value is taken over, and the first different one
// turns it into kPropertyVaries for good. The values 0, 0, 1, 0 therefore end as varying.
void update_field(uint8_t& shared, uint8_t value) {
  if (shared == kPropertyUnset) {
    shared = value;
  } else if (shared != kPropertyVaries && shared != value) {
    shared = kPropertyVaries;
  }
}

// Private, copyright and original often differ only in an encoder's header
// frame; that frame is then stored raw and the rest shares frame 1's value.
void update_header_bit(uint8_t& shared, uint8_t value, int32_t frame_index, int32_t& raw_frame_count) {
  // Only frame 1 may overrule frame 0. Bits 1, 0, 0, 0 end as 0 with one raw frame, while 0, 0, 1
  // fall through to update_field and end as varying.
  if (shared != kPropertyVaries && shared != kPropertyUnset && shared != value && frame_index == 1) {
    shared = value;
    if (raw_frame_count == 0) raw_frame_count = 1;
    return;
  }
  update_field(shared, value);
}

}  // namespace

// Stores pointers to elements of file.frames, so it must run once the list is complete: a later
// insertion that moves the elements would leave the links dangling.
void link_frames(Mp3File& file) {
  Mp3Frame* previous = nullptr;
  int32_t index = 0;
  for (Mp3Frame& frame : file.frames) {
    frame.index = index;
    frame.previous = previous;
    frame.next = nullptr;
    if (previous != nullptr) previous->next = &frame;
    for (int ch = 0; ch < 2; ++ch) {
      for (int gr = 0; gr < 2; ++gr) {
        Mp3Granule& granule = frame.granules[ch][gr];
        // Granules are numbered through the whole stream, two per frame: the second granule of
        // frame 3 is number 7.
        granule.granule_number = index * 2 + gr;
        granule.next = nullptr;
        // Each channel has its own chain. Granule 1 follows granule 0 of its frame, and granule 0
        // follows granule 1 of the frame before. The next pointer is cleared first and filled in
        // when the successor is visited.
        if (gr == 1) {
          granule.previous = &frame.granules[ch][0];
          frame.granules[ch][0].next = &granule;
        } else if (previous != nullptr) {
          granule.previous = &previous->granules[ch][1];
          previous->granules[ch][1].next = &granule;
        } else {
          granule.previous = nullptr;
        }
      }
    }
    previous = &frame;
    ++index;
  }
}

// The checksum covers header bytes 2 and 3 and the side information, most significant bit first,
// from 0xFFFF with polynomial 0x8005. The first two header bytes and the stored checksum itself
// stay out.
uint16_t mp3_crc16(const uint8_t* header, const uint8_t* side, int side_length) {
  uint32_t crc = 0xFFFF;
  auto feed = [&crc](uint8_t byte) {
    for (int i = 7; i >= 0; --i) {
      uint32_t bit = ((byte >> i) & 1) ^ ((crc >> 15) & 1);
      crc = (crc << 1) & 0xFFFF;
      if (bit) crc ^= 0x8005;
    }
  };
  feed(header[2]);
  feed(header[3]);
  for (int i = 0; i < side_length; ++i) feed(side[i]);
  return static_cast<uint16_t>(crc);
}

// Turns the region counts into spectral line numbers, with big_values counting pairs of lines.
// Afterwards region1_start <= region2_start <= big_values_end holds; on false the three fields are
// not set.
bool compute_regions(Mp3Granule& g, int sample_rate_index) {
  const int16_t* long_start = kLongBandStart[sample_rate_index];
  int16_t end = static_cast<int16_t>(2 * g.big_values);
  if (!g.window_switching_flag) {
    // The index two lines down is the sum plus 2, so a sum of 20 reaches entry 22, the end of the
    // last long band. The fields could hold up to 15 + 7 = 22.
    if (g.region0_count + g.region1_count > 20) return false;
    g.region1_start = long_start[g.region0_count + 1];
    g.region2_start = long_start[g.region0_count + g.region1_count + 2];
  } else {
    // With window switching the counts are not transmitted and the split is fixed. The factor 3 is
    // for the three windows of a short block.
    g.region1_start = g.block_type == 2 ? static_cast<int16_t>(3 * kShortBandStart[sample_rate_index][3])
                                        : long_start[8];
    g.region2_start = end;
  }
  // Few big values cut the regions short: with end = 20 and a region 1 start of 36, both starts
  // become 20 and regions 1 and 2 are empty.
  if (end < g.region1_start) {
    g.region1_start = end;
    g.region2_start = end;
  } else if (end < g.region2_start) {
    g.region2_start = end;
  }
  g.big_values_end = end;
  return true;
}

// The order of the reads is the bit layout, so none may be moved. channel_count must be set
// before. Each granule takes 59 bits: mono is 9 + 5 + 4 + 2 * 59 = 136 bits (17 bytes), stereo 9 +
// 3 + 8 + 4 * 59 = 256 bits (32 bytes).
void read_side_info(const uint8_t* side, Mp3Frame& frame) {
  SideBits bits;
  int channels = frame.channel_count;
  std::memcpy(bits.data, side, channels == 1 ? 17 : 32);
  frame.main_data_begin = static_cast<int16_t>(bits.get(9));
  frame.side_private_bits = static_cast<uint8_t>(bits.get(channels == 1 ? 5 : 3));
  for (int ch = 0; ch < channels; ++ch) {
    frame.granules[ch][0].scfsi = static_cast<uint8_t>(bits.get(4));
    frame.granules[ch][1].scfsi = 0;
  }
  for (int gr = 0; gr < 2; ++gr) {
    for (int ch = 0; ch < channels; ++ch) {
      Mp3Granule& g = frame.granules[ch][gr];
      g.part2_3_length = static_cast<int16_t>(bits.get(12));
      g.big_values = static_cast<int16_t>(bits.get(9));
      g.global_gain = static_cast<int16_t>(bits.get(8));
      g.scalefac_compress = static_cast<uint8_t>(bits.get(4));
      g.window_switching_flag = static_cast<uint8_t>(bits.get(1));
      // Both branches read 22 bits, so the fields after them line up either way. What a branch
      // doesn't transmit is set to 0.
      if (g.window_switching_flag) {
        g.block_type = static_cast<uint8_t>(bits.get(2));
        g.mixed_block_flag = static_cast<uint8_t>(bits.get(1));
        g.table_select[0] = static_cast<uint8_t>(bits.get(5));
        g.table_select[1] = static_cast<uint8_t>(bits.get(5));
        g.table_select[2] = 0;
        for (int w = 0; w < 3; ++w) g.subblock_gain[w] = static_cast<uint8_t>(bits.get(3));
        g.region0_count = 0;
        g.region1_count = 0;
      } else {
        g.block_type = 0;
        g.mixed_block_flag = 0;
        for (int w = 0; w < 3; ++w) g.table_select[w] = static_cast<uint8_t>(bits.get(5));
        for (int w = 0; w < 3; ++w) g.subblock_gain[w] = 0;
        g.region0_count = static_cast<uint8_t>(bits.get(4));
        g.region1_count = static_cast<uint8_t>(bits.get(3));
      }
      g.preflag = static_cast<uint8_t>(bits.get(1));
      g.scalefac_scale = static_cast<uint8_t>(bits.get(1));
      g.count1table_select = static_cast<uint8_t>(bits.get(1));
    }
  }
}

// The first frame is sought in the first part of the input only, and the rest is read once the
// kind of stream is accepted. Warnings don't stop the parse.
bool parse_mp3(DataStream& input, Mp3File& file, ConversionState& state) {
  int64_t size = input.size();
  if (size <= 0) return state.set_error(kLevelError, SondrelMessage::out_of_memory);
  file.input_size = static_cast<int32_t>(size);
  std::vector<uint8_t> buffer;
  int64_t bytes_read = size < kFirstReadLimit ? size : kFirstReadLimit;
  buffer.assign(static_cast<size_t>(bytes_read) + 1, 0);
  bytes_read = input.read(buffer.data(), 1, static_cast<int32_t>(bytes_read));
  if (bytes_read < 0) bytes_read = 0;
  const uint8_t* data = buffer.data();

  int64_t start = 0;
  int64_t limit = kSearchSpan;
  if (bytes_read >= 10) {
    if (starts_with(data, bytes_read, 0, "ID3")) {
      int64_t length = id3v2_length(data, bytes_read);
      // A tag that doesn't fit in the part read leaves start at 0, so the search runs from the
      // tag's own first byte.
      if (length >= 0) {
        start = length;
        limit = length + kSearchSpan;
      }
    } else if (starts_with(data, bytes_read, 0, "TAG")) {
      if (bytes_read >= 128) {
        start = 128;
        limit = 128 + kSearchSpan;
      }
    } else if (starts_with(data, bytes_read, 0, "LYRICS") && bytes_read > 147) {
      if (starts_with(data, bytes_read, 0, "LYRICSBEGIN") && starts_with(data, bytes_read, bytes_read - 128, "TAG") &&
          starts_with(data, bytes_read, bytes_read - 137, "LYRICS")) {
        // The tag takes up all that was read. Starting at its end leaves no position to search, so
        // the parse ends with no_audio.
        start = bytes_read;
        limit = start + kSearchSpan;
      }
    } else if (starts_with(data, bytes_read, 0, "APETAGEX")) {
      start = bytes_read;
      limit = start + kSearchSpan;
    }
  }
  // Leaves room for a whole header: with 1000 bytes read, the last position tried is 995. For tiny
  // inputs the limit is negative and the loop doesn't run.
  if (limit >= bytes_read - 3) limit = bytes_read - 4;

  int64_t audio = -1;
  for (int64_t p = start; p < limit; ++p) {
    if (data[p] == 0xFF && (data[p + 1] & kSyncBitsOfByte1) == kSyncBitsOfByte1 && five_frames_at(data, bytes_read, p)) {
      audio = p;
      break;
    }
  }
  if (audio < 0) return state.set_error(kLevelError, SondrelMessage::no_audio);
  // five_frames_at accepts every MPEG version and layer, so that an unsupported stream can be
  // named here instead of being reported as no audio.
  const int kind = (data[audio + 1] >> 1) & 0xF;
  if (kind != kMpeg1Layer3Kind) return state.set_error(kLevelError, SondrelMessage::not_supported, kKindNames[kind]);

  if (bytes_read < size) {
    buffer.resize(static_cast<size_t>(size) + 1, 0);
    int64_t rest = input.read(buffer.data() + bytes_read, 1, static_cast<int32_t>(size - bytes_read));
    if (rest < 0) rest = 0;
    // From here on size is what really arrived, and the bounds below depend on it.
    size = bytes_read + rest;
    // The resize may have moved the buffer, so the old pointer must not be used any more.
    data = buffer.data();
  }

  file.main_data.clear();
  file.main_data.reserve(65536);
  file.frames.clear();
  // Number of leading frames to be stored raw. Each rule below sets it to cover the frames up to
  // the latest one that breaks the rule.
  int32_t raw = 0;
  bool truncated = false;
  int64_t p = audio;
  uint8_t first_version = 0, first_layer = 0, first_rate = 0, first_mode = 0;
  while (true) {
    int64_t remaining = size - p;
    // The shortest header with side information is 4 + 17 = 21 bytes. Bytes that fail this test
    // end the list and go to the tail.
    if (remaining <= 20 || data[p] != 0xFF || (data[p + 1] & kFrameByte1Required) != kFrameByte1Required) break;
    Mp3Frame f;
    const uint8_t* h = data + p;
    f.version_bits = (h[1] >> 3) & 3;
    f.layer_bits = (h[1] >> 1) & 3;
    f.has_crc = (h[1] & 1) == 0;
    f.bitrate_index = h[2] >> 4;
    f.sample_rate_index = (h[2] >> 2) & 3;
    f.padding = (h[2] >> 1) & 1;
    f.private_bit = h[2] & 1;
    f.channel_mode = h[3] >> 6;
    f.mid_side = (h[3] >> 5) & 1;
    f.intensity = (h[3] >> 4) & 1;
    f.copyright = (h[3] >> 3) & 1;
    f.original = (h[3] >> 2) & 1;
    f.emphasis = h[3] & 3;
    if (f.bitrate_index == 0 || f.bitrate_index == 15 || f.sample_rate_index == 3) break;
    f.channel_count = f.channel_mode == 3 ? 1 : 2;
    int side_length = f.channel_count == 1 ? 17 : 32;
    f.header_side_length = 4 + side_length + (f.has_crc ? 2 : 0);
    if (remaining < f.header_side_length) break;
    const uint8_t* side = h + (f.has_crc ? 6 : 4);
    // A wrong checksum only warns; the frame is still parsed and listed.
    if (f.has_crc && mp3_crc16(h, side, side_length) != ((h[4] << 8) | h[5])) {
      state.set_error(kLevelWarning, SondrelMessage::crc_mismatch);
    }
    read_side_info(side, f);
    int32_t frames_so_far = static_cast<int32_t>(file.frames.size());
    bool suspect = false;
    f.main_data_bits = 0;
    for (int gr = 0; gr < 2; ++gr) {
      for (int ch = 0; ch < f.channel_count; ++ch) {
        Mp3Granule& g = f.granules[ch][gr];
        if (!compute_regions(g, f.sample_rate_index)) {
          return state.set_error(kLevelError, SondrelMessage::region_size, static_cast<int>(frames_so_far),
                                 static_cast<unsigned>(p));
        }
        // A granule without any bits can't hold big values or scale factors, so such a frame is
        // kept raw.
        if (g.part2_3_length == 0 && (g.big_values != 0 || g.scalefac_compress != 0)) suspect = true;
        f.main_data_bits += g.part2_3_length;
      }
    }
    f.main_data_bytes = (f.main_data_bits + 7) / 8;
    f.frame_length = mp3_frame_length(f.bitrate_index, f.sample_rate_index, f.padding);
    // Bytes left over once this frame's main data is placed. A 417-byte frame with 36 bytes of
    // header and side information, 100 bytes reached back and 300 bytes of main data leaves 417 -
    // 36 + 100 - 300 = 181. Below 0, the data doesn't fit.
    int32_t reserve_after = f.frame_length - f.header_side_length + f.main_data_begin - f.main_data_bytes;
    if (remaining < f.frame_length) {
      truncated = true;
      break;
    }
    if (file.frames.empty()) {
      first_version = f.version_bits;
      first_layer = f.layer_bits;
      first_rate = f.sample_rate_index;
      first_mode = f.channel_mode;
      if (reserve_after < 0 || suspect) raw = 1;
    } else {
      // A frame of another format ends the list without an error here; it becomes part of the
      // tail, which must then pass the tail rules.
      if (f.version_bits != first_version || f.layer_bits != first_layer || f.sample_rate_index != first_rate ||
          f.channel_mode != first_mode) {
        break;
      }
      Mp3Frame& prev = file.frames.back();
      if (reserve_after < 0) {
        // prev.index + 2 takes in the current frame, prev.index + 1 only the one before it. The
        // limits 253 and 254 keep the count set here at 255 or less.
        if (prev.index > 253) break;
        raw = prev.index + 2;
      } else if (prev.ancillary_bytes < f.main_data_begin) {
        if (prev.index > 254) break;
        raw = prev.index + 1;
      } else if (suspect) {
        if (prev.index > 253) break;
        raw = prev.index + 2;
      }
      // What the next frame claims is no longer ancillary: 181 bytes left over less 150 reached
      // back leaves 31.
      prev.ancillary_bytes -= f.main_data_begin;
    }
    f.index = frames_so_far;
    // Must be taken before this frame's bytes are appended. main_data holds no headers, so
    // reaching back is a plain subtraction: 381 bytes collected less 100 gives 281. A negative
    // offset points before the first listed frame.
    f.main_data_offset = static_cast<int32_t>(file.main_data.size()) - f.main_data_begin;
    if (f.main_data_offset < 0) raw = f.index + 1;
    file.main_data.insert(file.main_data.end(), h + f.header_side_length, h + f.frame_length);
    f.ancillary_bytes = reserve_after;
    file.frames.push_back(f);
    p += f.frame_length;
    if (p >= size) break;
  }
  // The frames no longer move from here on, so pointers to them stay good.
  link_frames(file);
  file.raw_frame_count = raw;
  int32_t last_index = static_cast<int32_t>(file.frames.size()) - 1;
  // At least five frames must remain after the raw ones: 12 frames with 8 raw leave 4 and are
  // refused.
  if (last_index - raw + 1 < 5) return state.set_error(kLevelError, SondrelMessage::corrupted);
  file.sample_rate_index = first_rate;
  file.channel_mode = first_mode;

  int64_t t = size - p;
  if (!(truncated || t <= kTailLimit || tail_is_one_tag(data + p, t))) {
    return state.set_error(kLevelError, SondrelMessage::synching_failure, static_cast<int>(file.frames.size()),
                           static_cast<unsigned>(p));
  }
  // The lead, the listed frames and the tail together cover every byte read; a frame cut short at
  // the end is in the tail.
  file.tail.assign(data + p, data + size);
  file.lead.assign(data, data + audio);
  return state.error_level < kLevelError;
}

// Visits every listed frame, raw ones included, so the frames must have been parsed and linked.
// The used flags only ever go from 0 to 1 during the pass.
void analyse_stream(Mp3File& file) {
  StreamProperties& s = file.properties;
  s = StreamProperties();
  s.reservoir_used = 0;
  s.scfsi_used = 0;
  s.window_switching_used = 0;
  s.mixed_blocks_used = 0;
  s.subblock_gain_used = 0;
  s.channels_differ = 0;
  for (const Mp3Frame& f : file.frames) {
    update_header_bit(s.private_bit, f.private_bit, f.index, file.raw_frame_count);
    update_header_bit(s.copyright, f.copyright, f.index, file.raw_frame_count);
    update_header_bit(s.original, f.original, f.index, file.raw_frame_count);
    update_field(s.padding, f.padding);
    update_field(s.bitrate_index, f.bitrate_index);
    update_field(s.protection, f.has_crc ? 1 : 0);
    update_field(s.mid_side, f.mid_side);
    update_field(s.intensity, f.intensity);
    update_field(s.emphasis, f.emphasis);
    update_field(s.side_private_bits, f.side_private_bits);
    if (f.main_data_begin > 0) s.reservoir_used = 1;
    for (int gr = 0; gr < 2; ++gr) {
      for (int ch = 0; ch < f.channel_count; ++ch) {
        const Mp3Granule& g = f.granules[ch][gr];
        update_field(s.preflag, g.preflag);
        update_field(s.scalefac_scale, g.scalefac_scale);
        if (g.scfsi) s.scfsi_used = 1;
        if (g.window_switching_flag) s.window_switching_used = 1;
        if (g.mixed_block_flag) s.mixed_blocks_used = 1;
        if (g.subblock_gain[0] | g.subblock_gain[1] | g.subblock_gain[2]) s.subblock_gain_used = 1;
      }
      // Copying channel 0's flags would lose channel 1's when only the
      // window switching differs, so that counts as a difference too.
      if (f.channel_count == 2 && (f.granules[1][gr].block_type != f.granules[0][gr].block_type ||
                                   f.granules[1][gr].window_switching_flag != f.granules[0][gr].window_switching_flag)) {
        s.channels_differ = 1;
      }
    }
  }
  s.frame_count = static_cast<int32_t>(file.frames.size());
  // front() on an empty list is undefined, hence the separate case.
  s.channel_count = file.frames.empty() ? 0 : file.frames.front().channel_count;
}

// Works on the result of analyse_stream. Mixed checksums, intensity or emphasis and any mixed
// block end it at the first one found. The header bits below are settled on one value with a
// warning, so the result is still true.
bool check_stream(Mp3File& file, ConversionState& state) {
  StreamProperties& s = file.properties;
  if (s.protection == kPropertyVaries) return state.set_error(kLevelError, SondrelMessage::inconsistent_checksums);
  if (s.intensity == kPropertyVaries) return state.set_error(kLevelError, SondrelMessage::inconsistent_intensity);
  if (s.emphasis == kPropertyVaries) return state.set_error(kLevelError, SondrelMessage::inconsistent_emphasis);
  if (s.mixed_blocks_used == 1) return state.set_error(kLevelError, SondrelMessage::mixed_blocks);
  if (s.private_bit == kPropertyVaries) {
    state.set_error(kLevelWarning, SondrelMessage::inconsistent_private);
    s.private_bit = 0;
  }
  if (s.copyright == kPropertyVaries) {
    state.set_error(kLevelWarning, SondrelMessage::inconsistent_copyright);
    s.copyright = 0;
  }
  // A varying original bit is settled as 1, unlike the other two, which become 0.
  if (s.original == kPropertyVaries) {
    state.set_error(kLevelWarning, SondrelMessage::inconsistent_original);
    s.original = 1;
  }
  // Holds for one shared non-zero value as well as for varying ones.
  if (s.side_private_bits != 0) {
    state.set_error(kLevelWarning, SondrelMessage::nonzero_padbits);
    s.side_private_bits = 0;
  }
  return true;
}

// Swapping with an empty vector releases the memory, where clear() would keep the capacity. Frame
// and granule pointers taken earlier are invalid afterwards.
void reset_state(Mp3File& file) {
  std::vector<uint8_t>().swap(file.lead);
  std::vector<Mp3Frame>().swap(file.frames);
  std::vector<uint8_t>().swap(file.main_data);
  std::vector<uint8_t>().swap(file.tail);
  file.raw_frame_count = 0;
  file.input_size = 0;
  file.sample_rate_index = 0;
  file.channel_mode = 0;
  file.properties = StreamProperties();
}

}  // namespace orrisk
