// Frame layer, writing side: the mirror of parse_mp3.
#include "mp3/mp3_frame_write.h"

#include <cstring>

#include "mp3/mp3_frame_read.h"
#include "mp3/sondrel_messages.h"

namespace orrisk {

namespace {

// MSB-first packer over the few bytes of side information (zeroed by the
// caller): the low n bits of each field (n at most 12) join a word, and
// every whole byte goes out as it fills.
struct SidePacker {
  uint8_t* data;
  int bytes = 0;
  uint32_t pending = 0;  // the last pending_bits bits, newest lowest
  int pending_bits = 0;
  void put(uint32_t value, int n) {
    pending = pending << n | (value & ((1u << n) - 1));
    pending_bits += n;
    while (pending_bits >= 8) {
      pending_bits -= 8;
      data[bytes++] = static_cast<uint8_t>(pending >> pending_bits);
    }
  }
  // A partial last byte, its low bits left 0.
  void flush() {
    if (pending_bits != 0) data[bytes] = static_cast<uint8_t>(pending << (8 - pending_bits));
  }
};

}  // namespace

int32_t write_frame_head(const Mp3Frame& f, uint8_t* out) {
  int side_length = f.channel_count == 1 ? 17 : 32;
  int side_at = f.has_crc ? 6 : 4;
  std::memset(out, 0, static_cast<size_t>(side_at + side_length));
  out[0] = 0xFF;
  out[1] = static_cast<uint8_t>(0xFA + (f.has_crc ? 0 : 1));
  out[2] = static_cast<uint8_t>((f.bitrate_index & 15) << 4 | (f.sample_rate_index & 3) << 2 | (f.padding & 1) << 1 |
                                (f.private_bit & 1));
  out[3] = static_cast<uint8_t>((f.channel_mode & 3) << 6 | (f.mid_side & 1) << 5 | (f.intensity & 1) << 4 |
                                (f.copyright & 1) << 3 | (f.original & 1) << 2 | (f.emphasis & 3));
  SidePacker bits{out + side_at};
  int channels = f.channel_count == 1 ? 1 : 2;
  bits.put(static_cast<uint32_t>(f.main_data_begin), 9);
  bits.put(f.side_private_bits, channels == 1 ? 5 : 3);
  for (int ch = 0; ch < channels; ++ch) bits.put(f.granules[ch][0].scfsi, 4);
  for (int gr = 0; gr < 2; ++gr) {
    for (int ch = 0; ch < channels; ++ch) {
      const Mp3Granule& g = f.granules[ch][gr];
      bits.put(static_cast<uint32_t>(g.part2_3_length), 12);
      bits.put(static_cast<uint32_t>(g.big_values), 9);
      bits.put(static_cast<uint32_t>(g.global_gain), 8);
      bits.put(g.scalefac_compress, 4);
      bits.put(g.window_switching_flag, 1);
      if (g.window_switching_flag) {
        bits.put(g.block_type, 2);
        bits.put(g.mixed_block_flag, 1);
        bits.put(g.table_select[0], 5);
        bits.put(g.table_select[1], 5);
        for (int w = 0; w < 3; ++w) bits.put(g.subblock_gain[w], 3);
      } else {
        for (int w = 0; w < 3; ++w) bits.put(g.table_select[w], 5);
        bits.put(g.region0_count, 4);
        bits.put(g.region1_count, 3);
      }
      bits.put(g.preflag, 1);
      bits.put(g.scalefac_scale, 1);
      bits.put(g.count1table_select, 1);
    }
  }
  bits.flush();
  if (f.has_crc) {
    uint16_t crc = mp3_crc16(out, out + side_at, side_length);
    out[4] = static_cast<uint8_t>(crc >> 8);
    out[5] = static_cast<uint8_t>(crc);
  }
  return side_at + side_length;
}

bool write_mp3(DataStream& output, Mp3File& file, ConversionState& state) {
  int64_t written = 0;
  if (!file.lead.empty()) output.write(file.lead.data(), 1, static_cast<int32_t>(file.lead.size()));
  written += static_cast<int64_t>(file.lead.size());
  size_t cursor = 0;
  const size_t stream_size = file.main_data.size();
  uint8_t head[40];
  static const uint8_t kZeros[2048] = {};
  for (const Mp3Frame& f : file.frames) {
    int32_t head_length = write_frame_head(f, head);
    output.write(head, 1, head_length);
    int64_t payload = static_cast<int64_t>(f.frame_length) - head_length;
    // A damaged stream may hold fewer bytes than its frames claim: the
    // missing payload is written as zeros rather than read past the end.
    int64_t available = cursor < stream_size ? static_cast<int64_t>(stream_size - cursor) : 0;
    int64_t from_stream = payload < available ? payload : available;
    if (from_stream > 0) {
      output.write(file.main_data.data() + cursor, 1, static_cast<int32_t>(from_stream));
      cursor += static_cast<size_t>(from_stream);
    }
    for (int64_t missing = payload - (from_stream > 0 ? from_stream : 0); missing > 0;) {
      int32_t n = missing < 2048 ? static_cast<int32_t>(missing) : 2048;
      output.write(kZeros, 1, n);
      missing -= n;
    }
    written += head_length + (payload > 0 ? payload : 0);
  }
  if (!file.tail.empty()) output.write(file.tail.data(), 1, static_cast<int32_t>(file.tail.size()));
  written += static_cast<int64_t>(file.tail.size());
  if (output.has_error()) return state.set_error(kLevelError, SondrelMessage::write_error);
  file.input_size = static_cast<int32_t>(written);
  return true;
}

}  // namespace orrisk
