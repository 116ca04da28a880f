// Helpers shared by the JPEG stage tests.
#include "jpeg/tests/jpeg_test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/data_stream.h"
#include "core/tests/sample_files.h"
#include "jpeg/jpeg_parse.h"
#include "jpeg/jpeg_scan_decode.h"
#include "jpeg/jpeg_scan_encode.h"

namespace orrisk {
namespace jpeg_test {

// Builds, takes apart and reassembles JPEGs in memory so tests can compare bytes. The segment
// builders and ScanWriter produce marker segments and entropy-coded data, which the tests join
// with append. split_and_decode turns such bytes into a codec state, and rebuild carries the kept
// parts of that state through encoding and merging back to a byte vector. File reading returns an
// empty vector when the file cannot be opened, so a missing sample looks the same as an empty one.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return out;
}

std::vector<std::string> sample_jpegs(bool refused) {
  std::vector<std::string> names;
  for (const std::string& path : samples::sample_files(refused ? "jpeg/refuse" : "jpeg")) {
    // The match is case-sensitive, and the size test drops a path that is nothing but the
    // extension.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".jpg") == 0) names.push_back(path);
  }
  return names;
}

std::vector<uint8_t> read_sample(const std::string& name) { return read_file(samples::sample_path("jpeg/" + name)); }

DecodeResult split_and_decode(const std::vector<uint8_t>& jpeg) {
  DecodeResult result;
  result.state.reset(new JpegCodecState());
  JpegCodecState& state = *result.state;
  DataStream input(jpeg.data(), StreamKind::memory, static_cast<int32_t>(jpeg.size()), StreamMode::read);
  uint8_t soi[2] = {0, 0};
  // The two SOI bytes are consumed without being checked, because read_jpeg starts at the first
  // segment after them.
  input.read(soi, 1, 2);
  result.ok = read_jpeg(state, input) && decode_scans(state);
  // Success also needs a clean error level, so a decode that returns true but left a warning still
  // counts as refused.
  result.ok = result.ok && state.error_level == kLevelNone;
  result.message = state.message;
  result.level = state.error_level;
  return result;
}

bool rebuild(const JpegCodecState& decoded, std::vector<uint8_t>* out, std::string* message) {
  std::unique_ptr<JpegCodecState> state(new JpegCodecState());
  state->parts.header = decoded.parts.header;
  state->parts.scan_count = decoded.parts.scan_count;
  state->parts.trailing_rst = decoded.parts.trailing_rst;
  state->parts.trailing_data = decoded.parts.trailing_data;
  state->pad_bit = decoded.pad_bit == kPadBitUnknown ? 1 : decoded.pad_bit;
  // This has to come before the copy: the loop takes component_count from the fresh state and
  // writes into its coefficient buffers.
  bool ok = setup_image(*state);
  for (int i = 0; ok && i < state->component_count; ++i) {
    const JpegComponent& from = decoded.components[i];
    // The size comes from the decoded component; the destination matches because both states are
    // set up from the same header.
    std::memcpy(state->components[i].coefficients.get(), from.coefficients.get(),
                sizeof(int16_t) * kJpegBlockSize * static_cast<size_t>(from.block_count));
  }
  DataStream output(nullptr, StreamKind::memory, 0, StreamMode::write);
  ok = ok && encode_scans(*state) && merge_jpeg(*state, output);
  *message = state->message;
  if (!ok) return false;
  // The buffer now belongs to this function, so its bytes are copied out before it is freed.
  uint8_t* buffer = output.take_buffer();
  out->assign(buffer, buffer + state->jpeg_size);
  std::free(buffer);
  return true;
}

// Bits go out most significant first: bits(2, 2) writes 1, then 0. With n = 0 nothing is written,
// as for DC category 0.
void ScanWriter::bits(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    acc_ = (acc_ << 1) | ((value >> i) & 1);
    if (++count_ == 8) {
      bytes_.push_back(static_cast<uint8_t>(acc_));
      // A zero follows each 0xFF data byte so that a reader cannot take it for a marker.
      if (acc_ == 0xFF) bytes_.push_back(0x00);
      acc_ = 0;
      count_ = 0;
    }
  }
}

// Codes count upwards within a length and double when moving to the next. With counts {0, 4} and
// symbols {0, 1, 2, 3}, symbol 2 is reached at c = 2, k = 2 and written as 10.
void ScanWriter::code(const std::vector<uint8_t>& counts, const std::vector<uint8_t>& symbols, int symbol) {
  uint32_t c = 0;
  size_t n = 0;
  for (int k = 1; k <= 16; ++k) {
    for (int i = 0; i < counts[k - 1]; ++i, ++n, ++c) {
      if (symbols[n] == symbol) {
        bits(c, k);
        return;
      }
    }
    c <<= 1;
  }
  std::abort();  // symbol not in the table: a broken fixture
}

// Padding goes through bits, so a last byte that becomes 0xFF is stuffed too. Data already ending
// on a byte boundary gets no padding.
std::vector<uint8_t> ScanWriter::finish(int bit) {
  while (count_ != 0) bits(static_cast<uint32_t>(bit), 1);
  return bytes_;
}

std::vector<uint8_t> segment(int marker, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> s(payload.size() + 4);
  s[0] = 0xFF;
  s[1] = static_cast<uint8_t>(marker);
  // The big-endian length counts its own two bytes but not the marker: a 3-byte payload gives 00
  // 05.
  s[2] = static_cast<uint8_t>((payload.size() + 2) >> 8);
  s[3] = static_cast<uint8_t>(payload.size() + 2);
  for (size_t i = 0; i < payload.size(); ++i) s[4 + i] = payload[i];
  return s;
}

std::vector<uint8_t> sof(int marker, int width, int height, const std::vector<std::vector<int>>& components) {
  std::vector<uint8_t> p = {8,
                            static_cast<uint8_t>(height >> 8),
                            static_cast<uint8_t>(height),
                            static_cast<uint8_t>(width >> 8),
                            static_cast<uint8_t>(width),
                            static_cast<uint8_t>(components.size())};
  for (const auto& c : components) {
    p.push_back(static_cast<uint8_t>(c[0]));
    // Sampling factors share a byte, horizontal in the high half: {1, 1, 1, 0} becomes 01 11 00.
    p.push_back(static_cast<uint8_t>((c[1] << 4) | c[2]));
    p.push_back(static_cast<uint8_t>(c[3]));
  }
  return segment(marker, p);
}

std::vector<uint8_t> dqt_flat(int table, int value) {
  std::vector<uint8_t> p(65, static_cast<uint8_t>(value));
  p[0] = static_cast<uint8_t>(table);
  return segment(0xDB, p);
}

std::vector<uint8_t> dht(int table_class, int id, const std::vector<uint8_t>& counts,
                         const std::vector<uint8_t>& symbols) {
  // Class 1 with id 0 gives 0x10. Counts and symbols are not checked against each other, which
  // lets tests build invalid tables.
  std::vector<uint8_t> p = {static_cast<uint8_t>((table_class << 4) | id)};
  p.insert(p.end(), counts.begin(), counts.end());
  p.insert(p.end(), symbols.begin(), symbols.end());
  return segment(0xC4, p);
}

std::vector<uint8_t> sos(const std::vector<std::vector<int>>& components, int ss, int se, int ah, int al) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(components.size())};
  for (const auto& c : components) {
    p.push_back(static_cast<uint8_t>(c[0]));
    // Each component is {id, DC table, AC table}, with the DC table in the high half.
    p.push_back(static_cast<uint8_t>((c[1] << 4) | c[2]));
  }
  p.push_back(static_cast<uint8_t>(ss));
  p.push_back(static_cast<uint8_t>(se));
  p.push_back(static_cast<uint8_t>((ah << 4) | al));
  return segment(0xDA, p);
}

std::vector<uint8_t> dri(int interval) {
  return segment(0xDD, {static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval)});
}

void append(std::vector<uint8_t>* out, const std::vector<uint8_t>& part) {
  out->insert(out->end(), part.begin(), part.end());
}

}  // namespace jpeg_test
}  // namespace orrisk
