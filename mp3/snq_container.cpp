// SNQ container: header, raw block and the raw-frame transformation.
#include "mp3/snq_container.h"

#include "mp3/mp3_tables.h"
#include "mp3/sondrel_messages.h"

namespace orrisk {

namespace {

// A field that varies is coded per frame; one that is always 1 is coded too,
// so that a clear flag means 0 everywhere.
bool coded(uint8_t property) { return property == kPropertyVaries || property == 1; }
// kPropertyVaries (254) and kPropertyUnset (255) both give 0 here, so only a field that is 1 in
// every frame sets its bit.
uint8_t value_bit(uint8_t property) { return property == 1 ? 1 : 0; }

// Two bytes hold the frame's own fields, and each of a channel's two granules takes four, so a
// record is 10 bytes in mono and 18 otherwise. make_raw_block, read_raw_block and
// restore_raw_frames must agree on this size.
int record_size(int channels) { return 2 + 8 * channels; }

// The smallest frame the header allows (its bit rate, or 32 kbit/s where
// the rate varies, at its sample rate) bounds how many frames an MP3 of at
// most 2^31 - 1 bytes can hold.
int64_t max_frames(const SnqHeader& h) {
  const int bitrate = (h.format & 15) == 0 ? 1 : static_cast<int>(h.format & 15);
  const int32_t length = mp3_frame_length(bitrate, static_cast<int>(h.format >> 6), 0);
  return length > 0 ? 0x7FFFFFFF / length : 0;
}
// Every frame codes at least 17 values, none of them cheaper than
// log2(511/510) bits under the count limit, so no body holds more than about
// 170 frames per byte (a stream of identical silent frames reaches 90). The
// bound keeps a damaged frame count from asking for memory that no real
// file of the body's size needs.
constexpr int64_t kMaxFramesPerBodyByte = 256;
// Frames made before the body is decoded; the side-information decoder adds
// the others as the body pays for them. The raw block, of at most 255
// records, is checked against these.
constexpr int64_t kFirstFrames = 256;

// The header after the magic, in file order; integers big-endian.
struct SnqHeaderField {
  uint32_t SnqHeader::*value;
  int offset;
  int size;
};
constexpr SnqHeaderField kSnqHeaderFields[] = {
    {&SnqHeader::version, 2, 1},      {&SnqHeader::format, 3, 1},       {&SnqHeader::coded_fields, 4, 1},
    {&SnqHeader::shared_bits, 5, 1},  {&SnqHeader::stream_flags, 6, 1}, {&SnqHeader::frame_count, 7, 4},
};

}  // namespace

SnqHeader snq_header_for(const Mp3File& file) {
  const StreamProperties& p = file.properties;
  SnqHeader h;
  const uint8_t bitrate = p.bitrate_index == kPropertyVaries ? 0 : static_cast<uint8_t>(p.bitrate_index & 15);
  h.format = static_cast<uint8_t>((file.sample_rate_index & 3) << 6 | (file.channel_mode & 3) << 4 | bitrate);
  h.coded_fields = static_cast<uint8_t>(coded(p.padding) << 7 | coded(p.mid_side) << 6 | value_bit(p.intensity) << 5 |
                             value_bit(p.window_switching_used) << 4 | value_bit(p.subblock_gain_used) << 3 |
                             value_bit(p.scfsi_used) << 2 | coded(p.preflag) << 1 | coded(p.scalefac_scale));
  // Fields that only warn when they vary take the value they are treated as.
  const uint8_t original = p.original == kPropertyVaries ? 1 : value_bit(p.original);
  h.shared_bits =
      static_cast<uint8_t>(value_bit(p.protection) << 7 | original << 6 | value_bit(p.copyright) << 5 |
                           value_bit(p.private_bit) << 4 | (p.emphasis == kPropertyVaries ? 0 : (p.emphasis & 3)) << 2 |
                           (file.lead.empty() ? 0 : 1) << 1 | (file.tail.empty() ? 0 : 1));
  // The transformation can give a later raw frame main_data_begin > 0 in a
  // stream that had none, so the flag is taken from the frames as stored.
  bool reservoir = false;
  for (const Mp3Frame& f : file.frames) reservoir = reservoir || f.main_data_begin > 0;
  h.stream_flags = static_cast<uint8_t>((reservoir ? 0x80 : 0) | (value_bit(p.channels_differ) << 6) |
                             (file.raw_frame_count > 0 ? kSnqRawBlockFlag : 0));
  h.frame_count = static_cast<uint32_t>(file.frames.size());
  return h;
}

SnqFlags snq_flags(const SnqHeader& h) {
  SnqFlags f;
  f.padding_coded = (h.coded_fields >> 7) & 1;
  f.mid_side_coded = (h.coded_fields >> 6) & 1;
  f.window_switching_used = (h.coded_fields >> 4) & 1;
  f.subblock_gain_used = (h.coded_fields >> 3) & 1;
  f.scfsi_used = (h.coded_fields >> 2) & 1;
  f.preflag_coded = (h.coded_fields >> 1) & 1;
  f.scalefac_scale_coded = h.coded_fields & 1;
  f.lead_present = (h.shared_bits >> 1) & 1;
  f.tail_present = h.shared_bits & 1;
  f.reservoir_used = (h.stream_flags >> 7) & 1;
  f.channels_differ = (h.stream_flags >> 6) & 1;
  f.bitrate_varies = (h.format & 15) == 0;
  f.frame_count = h.frame_count;
  return f;
}

void put_snq_header(const SnqHeader& h, uint8_t* out) {
  out[0] = kSnqMagic0;
  out[1] = kSnqMagic1;
  for (const SnqHeaderField& field : kSnqHeaderFields) {
    for (int i = 0; i < field.size; ++i) {
      out[field.offset + i] = static_cast<uint8_t>(h.*field.value >> (8 * (field.size - 1 - i)));
    }
  }
}

bool read_snq_header(DataStream& input, SnqHeader* h, ConversionState& state) {
  uint8_t bytes[kSnqHeaderSize] = {};
  const int32_t got = input.read(bytes, 1, kSnqHeaderSize);
  for (const SnqHeaderField& field : kSnqHeaderFields) {
    uint32_t value = 0;
    for (int i = 0; i < field.size; ++i) value = value << 8 | bytes[field.offset + i];
    h->*field.value = value;
  }
  // The version is judged before the rest is missed, so that a file of
  // another version gets its own message however short it is.
  if (got < 3) return state.set_error(kLevelError, SondrelMessage::unexpected_end);
  if (h->version != kSnqVersion) {
    return state.set_error(kLevelError, SondrelMessage::incompatible, "Sondrel", version_major(h->version),
                           version_minor(h->version));
  }
  if (got < kSnqHeaderSize) return state.set_error(kLevelError, SondrelMessage::unexpected_end);
  if ((h->format & 15) == 15 || (h->format >> 6) == 3) {
    return state.set_error(kLevelError, SondrelMessage::not_proper);
  }
  return true;
}

// Each record is pushed before its frame is changed, because the loop then overwrites the very
// fields that restore_raw_frames needs. Changing frame i also alters the ancillary_bytes of frame
// i - 1, so the frames must be taken in order.
std::vector<uint8_t> make_raw_block(Mp3File& file) {
  std::vector<uint8_t> block;
  const int32_t raw = file.raw_frame_count;
  if (raw <= 0) return block;
  const int channels = file.channel_mode == 3 ? 1 : 2;
  block.reserve(static_cast<size_t>(1 + raw * record_size(channels)));
  block.push_back(static_cast<uint8_t>(raw));
  for (int32_t i = 0; i < raw && i < static_cast<int32_t>(file.frames.size()); ++i) {
    Mp3Frame& f = file.frames[static_cast<size_t>(i)];
    block.push_back(static_cast<uint8_t>((f.private_bit & 1) << 7 | (f.original & 1) << 6 | (f.copyright & 1) << 5 |
                                         ((f.main_data_begin >> 8) & 1)));
    block.push_back(static_cast<uint8_t>(f.main_data_begin & 0xFF));
    for (int ch = 0; ch < channels; ++ch) {
      for (int gr = 0; gr < 2; ++gr) {
        const Mp3Granule& g = f.granules[ch][gr];
        // part2_3_length has 12 bits: 1234 (0x4D2) becomes 0x4D here, and its low 2 goes into the
        // upper half of the next byte, above scalefac_compress.
        block.push_back(static_cast<uint8_t>(g.part2_3_length >> 4));
        block.push_back(static_cast<uint8_t>((g.part2_3_length & 0xF) << 4 | (g.scalefac_compress & 0xF)));
        // big_values has 9 bits: the upper eight go here and the lowest into bit 7 of the fourth
        // byte, whose other bits stay 0.
        block.push_back(static_cast<uint8_t>(g.big_values >> 1));
        block.push_back(static_cast<uint8_t>((g.big_values & 1) << 7));
      }
    }
    // The frame becomes empty: its whole payload, and what earlier frames
    // left for it, is carried as ancillary data.
    if (i == 0) {
      f.main_data_begin = 0;
    } else {
      Mp3Frame& p = file.frames[static_cast<size_t>(i - 1)];
      // The bytes from the start of this frame's main data, plus those the previous frame left as
      // ancillary, form one run of m bytes. The split below moves as much of it as possible to
      // this frame and keeps the sum at m.
      const int32_t m = f.main_data_begin + p.ancillary_bytes;
      if (m < 512) {
        p.ancillary_bytes = 0;
        f.main_data_begin = static_cast<int16_t>(m);
      } else {
        // main_data_begin is a 9-bit field and cannot exceed 511. With m = 762 the previous frame
        // keeps 251 bytes and this one reaches back 511.
        p.ancillary_bytes = m - 511;
        f.main_data_begin = 511;
      }
    }
    // With no main data of its own, the frame's ancillary part runs from its new main_data_begin
    // to where the next frame's main data starts. For 381 payload bytes, a begin of 381 and a next
    // begin of 200 that is 562 bytes. The last frame has nothing to subtract.
    f.ancillary_bytes = f.main_data_begin + f.frame_length - f.header_side_length;
    if (static_cast<size_t>(i) + 1 < file.frames.size()) {
      f.ancillary_bytes -= file.frames[static_cast<size_t>(i) + 1].main_data_begin;
    }
    f.main_data_bytes = 0;
    f.main_data_bits = 0;
    for (int ch = 0; ch < 2; ++ch) {
      for (int gr = 0; gr < 2; ++gr) {
        Mp3Granule& g = f.granules[ch][gr];
        // Zero lengths and line numbers describe a granule without scalefactors or spectral
        // values, in line with main_data_bits being 0.
        g.part2_3_length = 0;
        g.big_values = 0;
        g.scalefac_compress = 0;
        g.region1_start = 0;
        g.region2_start = 0;
        g.big_values_end = 0;
      }
    }
  }
  return block;
}

bool create_frames(const SnqHeader& h, int32_t body_size, Mp3File& file, ConversionState& state) {
  const int64_t count = h.frame_count;
  const int64_t body = body_size < 0 ? 0 : body_size;
  if (count < 1 || count > max_frames(h) || count > (body + 1) * kMaxFramesPerBodyByte) {
    return state.set_error(kLevelError, SondrelMessage::not_proper);
  }
  file.sample_rate_index = h.format >> 6;
  file.channel_mode = (h.format >> 4) & 3;
  Mp3Frame model;
  model.version_bits = 3;
  model.layer_bits = 1;
  model.has_crc = (h.shared_bits >> 7) & 1;
  model.bitrate_index = h.format & 15;
  model.sample_rate_index = static_cast<uint8_t>(file.sample_rate_index);
  model.channel_mode = static_cast<uint8_t>(file.channel_mode);
  model.intensity = (h.coded_fields >> 5) & 1;
  model.original = (h.shared_bits >> 6) & 1;
  model.copyright = (h.shared_bits >> 5) & 1;
  model.private_bit = (h.shared_bits >> 4) & 1;
  model.emphasis = (h.shared_bits >> 2) & 3;
  model.channel_count = file.channel_mode == 3 ? 1 : 2;
  model.header_side_length = (model.channel_count == 1 ? 21 : 36) + (model.has_crc ? 2 : 0);
  file.frames.assign(static_cast<size_t>(count < kFirstFrames ? count : kFirstFrames), model);
  link_frames(file);
  return true;
}

bool read_raw_block(DataStream& input, const Mp3File& file, std::vector<uint8_t>* block, ConversionState& state) {
  uint8_t count = 0;
  if (input.read(&count, 1, 1) != 1) return state.set_error(kLevelError, SondrelMessage::unexpected_end);
  if (count == 0 || count > file.frames.size()) return state.set_error(kLevelError, SondrelMessage::not_proper);
  const int32_t size = count * record_size(file.channel_mode == 3 ? 1 : 2);
  block->assign(static_cast<size_t>(size) + 1, 0);
  (*block)[0] = count;
  if (input.read(block->data() + 1, 1, size) != size) {
    return state.set_error(kLevelError, SondrelMessage::unexpected_end);
  }
  return true;
}

// step_decompress calls this after both decoders and before write_mp3: the body was coded with
// these frames empty, and the true values are needed only for the MP3 that is written. An empty
// block leaves the frames alone.
void restore_raw_frames(const std::vector<uint8_t>& block, Mp3File& file) {
  if (block.empty()) return;
  const int channels = file.channel_mode == 3 ? 1 : 2;
  const int32_t raw = block[0];
  const uint8_t* r = block.data() + 1;
  for (int32_t i = 0; i < raw && i < static_cast<int32_t>(file.frames.size()); ++i) {
    Mp3Frame& f = file.frames[static_cast<size_t>(i)];
    f.private_bit = (r[0] >> 7) & 1;
    f.original = (r[0] >> 6) & 1;
    f.copyright = (r[0] >> 5) & 1;
    f.main_data_begin = static_cast<int16_t>((r[0] & 1) << 8 | r[1]);
    r += 2;
    for (int ch = 0; ch < channels; ++ch) {
      for (int gr = 0; gr < 2; ++gr) {
        Mp3Granule& g = f.granules[ch][gr];
        g.part2_3_length = static_cast<int16_t>(r[0] << 4 | r[1] >> 4);
        g.scalefac_compress = r[1] & 0xF;
        g.big_values = static_cast<int16_t>(r[2] << 1 | r[3] >> 7);
        r += 4;
      }
    }
  }
}

}  // namespace orrisk
