// Huffman re-encoding of the coefficient store, scan by scan, with the
// choices of the encoders whose output the decoder accepts, and assembly of
// the JPEG bytes; the mirror of jpeg_scan_decode.
#include "jpeg/jpeg_scan_encode.h"

#include <cstring>

#include "jpeg/jpeg_messages.h"
#include "jpeg/jpeg_parse.h"

namespace orrisk {

namespace {

inline int bit_length(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// Value bits of a coefficient of size s: negative values as v + 2^s - 1.
inline uint32_t value_bits(int32_t v, int s) {
  return static_cast<uint32_t>(v < 0 ? v + (1 << s) - 1 : v) & ((1u << s) - 1);
}

// A symbol without a code can only come from a damaged compressed file;
// it is flagged instead of writing nothing.
inline void put_symbol(BitWriter& writer, const HuffmanCodeTable& table, int symbol, bool* missing) {
  int length = table.length[symbol];
  if (length == 0) {
    *missing = true;
    return;
  }
  writer.write_bits(table.code[symbol], length);
}

inline void put_dc(BitWriter& writer, const HuffmanCodeTable& dc, int32_t d, bool* missing) {
  int s = bit_length(static_cast<uint32_t>(d < 0 ? -d : d));
  put_symbol(writer, dc, s, missing);
  if (s > 0) writer.write_bits(value_bits(d, s), s);
}

int encode_block_checked(BitWriter& writer, const HuffmanCodeTable& dc, const HuffmanCodeTable& ac,
                         const int16_t* coefficients, bool* missing) {
  put_dc(writer, dc, coefficients[0], missing);
  int last = 0;
  for (int k = kJpegBlockSize - 1; k >= 1; --k) {
    if (coefficients[k] != 0) {
      last = k;
      break;
    }
  }
  int r = 0;
  for (int k = 1; k <= last; ++k) {
    int32_t v = coefficients[k];
    if (v == 0) {
      ++r;
      continue;
    }
    for (; r >= 16; r -= 16) put_symbol(writer, ac, 0xF0, missing);
    int s = bit_length(static_cast<uint32_t>(v < 0 ? -v : v));
    put_symbol(writer, ac, (r << 4) | s, missing);
    writer.write_bits(value_bits(v, s), s);
    r = 0;
  }
  if (last < kJpegBlockSize - 1) put_symbol(writer, ac, 0x00, missing);
  return last + 1;
}

enum class ScanKind { sequential, dc_first, dc_refine, ac_first, ac_refine };

class ScanEncoder {
 public:
  explicit ScanEncoder(JpegCodecState& state)
      : state_(state),
        writer_(static_cast<int32_t>(state.parts.huffman_data.size() > 0 ? state.parts.huffman_data.size() + 65536
                                                                         : 0)),
        corrections_(4096) {
    pad_ = state.pad_bit == 0 ? 0 : 1;
    writer_.set_fill_bit(pad_);
  }

  bool run() {
    JpegParts& parts = state_.parts;
    parts.scan_positions.clear();
    parts.rst_positions.clear();
    bool ok = true;
    walk_header(parts.header, [&](const uint8_t* segment, int32_t size) {
      int marker = segment[1];
      if (marker != 0xC4 && marker != 0xDA && marker != 0xDD) return true;
      if (!parse_segment(state_, marker, segment, size)) return ok = false;
      if (marker == 0xDA) {
        parts.scan_positions.push_back(static_cast<uint32_t>(writer_.length()));
        ok = encode_scan();
        ++scan_number_;
      }
      return ok;
    });
    if (!ok) return false;
    if (writer_.has_error() || corrections_.has_error()) return jpeg_set_error(state_, kLevelError, kJpegMsgOutOfMemory);
    uint32_t total = static_cast<uint32_t>(writer_.length());
    parts.scan_positions.push_back(total);
    parts.rst_positions.push_back(total);
    parts.huffman_data.assign(writer_.data(), writer_.data() + writer_.length());
    return true;
  }

 private:
  ScanKind kind() const {
    const ScanInfo& scan = state_.scan;
    if (state_.frame_type != 2) return ScanKind::sequential;
    if (scan.component_count > 1 || scan.se == 0) return scan.ah == 0 ? ScanKind::dc_first : ScanKind::dc_refine;
    return scan.ah == 0 ? ScanKind::ac_first : ScanKind::ac_refine;
  }

  bool tables_present(ScanKind k) const {
    const ScanInfo& scan = state_.scan;
    for (int j = 0; j < scan.component_count; ++j) {
      const JpegComponent& c = state_.components[scan.component[j]];
      bool need_dc = k == ScanKind::sequential || k == ScanKind::dc_first;
      bool need_ac = k == ScanKind::sequential || k == ScanKind::ac_first || k == ScanKind::ac_refine;
      if ((need_dc && !state_.table_defined[0][c.dc_table]) || (need_ac && !state_.table_defined[1][c.ac_table])) {
        return false;
      }
    }
    return true;
  }

  void start_interval() {
    for (int32_t& p : predictor_) p = 0;
    eob_run_ = 0;
    pending_corrections_ = 0;
    corrections_.clear();
    interval_left_ = state_.restart_interval;
  }

  bool end_interval(bool scan_end, int32_t unit) {
    emit_eob_run();
    corrections_.clear();
    if (missing_) return jpeg_set_error(state_, kLevelError, kJpegMsgDecodeError, scan_number_, unit);
    writer_.pad_to_byte(pad_);
    if (!scan_end) state_.parts.rst_positions.push_back(static_cast<uint32_t>(writer_.length() - 1));
    return true;
  }

  bool encode_scan() {
    const ScanInfo& scan = state_.scan;
    ScanKind k = kind();
    if (!tables_present(k)) return jpeg_set_error(state_, kLevelError, kJpegMsgTableMissing, scan_number_);
    start_interval();
    if (scan.component_count > 1) {
      int32_t mcu = 0;
      for (;;) {
        for (int j = 0; j < scan.component_count; ++j) {
          int component = scan.component[j];
          const JpegComponent& c = state_.components[component];
          for (int b = 0; b < c.blocks_per_mcu; ++b) {
            encode_unit(k, component, j, mcu_block_index(state_, component, mcu, b));
          }
        }
        int32_t unit = mcu;
        int status = next_mcu(state_, &mcu, &interval_left_);
        if (status == 0) continue;
        if (!end_interval(status == 2, unit)) return false;
        if (status == 2) return true;
        start_interval();
      }
    }
    int component = scan.component[0];
    const JpegComponent& c = state_.components[component];
    BlockWalk walk;
    for (;;) {
      encode_unit(k, component, 0, walk.index);
      int32_t unit = walk.index;
      int status = walk.next(c, state_.restart_interval, &interval_left_);
      if (status == 0) continue;
      if (!end_interval(status == 2, unit)) return false;
      if (status == 2) return true;
      start_interval();
    }
  }

  void encode_unit(ScanKind k, int component, int scan_component, int32_t index) {
    const JpegComponent& c = state_.components[component];
    const int al = state_.scan.al;
    const size_t stride = static_cast<size_t>(c.block_count);
    const int16_t* base = c.coefficients.get() + index;
    switch (k) {
      case ScanKind::sequential: {
        int16_t block[kJpegBlockSize];
        for (int i = 0; i < kJpegBlockSize; ++i) block[i] = base[i * stride];
        int32_t dc = block[0];
        block[0] = static_cast<int16_t>(dc - predictor_[scan_component]);
        int32_t difference = dc - predictor_[scan_component];
        predictor_[scan_component] = dc;
        if (difference != block[0]) {
          // Outside 16 bits: no 8-bit table codes it.
          missing_ = true;
          return;
        }
        encode_block_checked(writer_, state_.code_tables[0][c.dc_table], state_.code_tables[1][c.ac_table], block,
                             &missing_);
        return;
      }
      case ScanKind::dc_first: {
        int32_t value = base[0] >> al;
        put_dc(writer_, state_.code_tables[0][c.dc_table], value - predictor_[scan_component], &missing_);
        predictor_[scan_component] = value;
        return;
      }
      case ScanKind::dc_refine:
        writer_.write_bit((base[0] >> al) & 1);
        return;
      case ScanKind::ac_first:
        encode_ac_first(c, base, stride);
        return;
      case ScanKind::ac_refine:
        encode_ac_refine(c, base, stride);
        return;
    }
  }

  void emit_eob_run() {
    if (eob_run_ == 0) return;
    const HuffmanCodeTable& ac = state_.code_tables[1][ac_table_];
    int r = bit_length(static_cast<uint32_t>(eob_run_)) - 1;
    put_symbol(writer_, ac, r << 4, &missing_);
    if (r > 0) writer_.write_bits(static_cast<uint32_t>(eob_run_ - (1 << r)), r);
    const uint8_t* bits = corrections_.data();
    for (int32_t i = 0; i < pending_corrections_; ++i) writer_.write_bit(bits[i]);
    pending_corrections_ = 0;
    eob_run_ = 0;
  }

  void count_eob_block(uint16_t max_run) {
    ++eob_run_;
    pending_corrections_ = corrections_.length();
    if (eob_run_ >= max_run) {
      emit_eob_run();
      corrections_.clear();
    }
  }

  void encode_ac_first(const JpegComponent& c, const int16_t* base, size_t stride) {
    const ScanInfo& scan = state_.scan;
    const HuffmanCodeTable& ac = state_.code_tables[1][c.ac_table];
    ac_table_ = c.ac_table;
    int32_t values[kJpegBlockSize];
    int last = -1;
    for (int k = scan.ss; k <= scan.se; ++k) {
      int32_t v = base[k * stride];
      int32_t t = (v < 0 ? -v : v) >> scan.al;
      values[k] = v < 0 ? -t : t;
      if (t != 0) last = k;
    }
    if (last < 0) {
      count_eob_block(ac.max_eob_run);
      return;
    }
    emit_eob_run();
    int r = 0;
    for (int k = scan.ss; k <= last; ++k) {
      int32_t v = values[k];
      if (v == 0) {
        ++r;
        continue;
      }
      for (; r >= 16; r -= 16) put_symbol(writer_, ac, 0xF0, &missing_);
      int s = bit_length(static_cast<uint32_t>(v < 0 ? -v : v));
      put_symbol(writer_, ac, (r << 4) | s, &missing_);
      writer_.write_bits(value_bits(v, s), s);
      r = 0;
    }
    if (last < scan.se) count_eob_block(ac.max_eob_run);
  }

  void write_block_corrections(int32_t from) {
    const uint8_t* bits = corrections_.data();
    for (int32_t i = from; i < corrections_.length(); ++i) writer_.write_bit(bits[i]);
    corrections_.clear();
  }

  void encode_ac_refine(const JpegComponent& c, const int16_t* base, size_t stride) {
    const ScanInfo& scan = state_.scan;
    const HuffmanCodeTable& ac = state_.code_tables[1][c.ac_table];
    ac_table_ = c.ac_table;
    int32_t magnitude[kJpegBlockSize];
    int last_new = -1;
    for (int k = scan.ss; k <= scan.se; ++k) {
      int32_t v = base[k * stride];
      magnitude[k] = (v < 0 ? -v : v) >> scan.al;
      if (magnitude[k] == 1) last_new = k;
    }
    // Correction bits of this block start behind those of the pending run.
    int32_t block_start = corrections_.length();
    int r = 0;
    for (int k = scan.ss; k <= scan.se; ++k) {
      int32_t t = magnitude[k];
      if (t == 0) {
        ++r;
        continue;
      }
      while (r > 15 && k <= last_new) {
        emit_eob_run();
        put_symbol(writer_, ac, 0xF0, &missing_);
        r -= 16;
        write_block_corrections(block_start);
        block_start = 0;
      }
      if (t > 1) {
        corrections_.write_byte(static_cast<uint8_t>(t & 1));
        continue;
      }
      emit_eob_run();
      put_symbol(writer_, ac, (r << 4) | 1, &missing_);
      writer_.write_bit(base[k * stride] < 0 ? 0 : 1);
      write_block_corrections(block_start);
      block_start = 0;
      r = 0;
    }
    if (r > 0 || corrections_.length() > block_start) count_eob_block(ac.max_eob_run);
  }

  JpegCodecState& state_;
  BitWriter writer_;
  ByteWriter corrections_;
  uint32_t pad_ = 1;
  bool missing_ = false;
  int scan_number_ = 0;
  int ac_table_ = 0;
  int32_t predictor_[kJpegMaxComponents] = {0, 0, 0, 0};
  int32_t eob_run_ = 0;
  int32_t pending_corrections_ = 0;
  int32_t interval_left_ = 0;
};

void put_rst(std::vector<uint8_t>* out, uint32_t n) {
  out->push_back(0xFF);
  out->push_back(static_cast<uint8_t>(0xD0 + (n & 7)));
}

}  // namespace

int encode_block(BitWriter& writer, const HuffmanCodeTable& dc, const HuffmanCodeTable& ac,
                 const int16_t* coefficients) {
  bool missing = false;
  return encode_block_checked(writer, dc, ac, coefficients, &missing);
}

bool encode_scans(JpegCodecState& state) {
  std::unique_ptr<ScanEncoder> encoder(new ScanEncoder(state));
  return encoder->run();
}

bool merge_jpeg(JpegCodecState& state, DataStream& output) {
  const JpegParts& parts = state.parts;
  const std::vector<uint8_t>& header = parts.header;
  const std::vector<uint8_t>& data = parts.huffman_data;
  std::vector<uint8_t> out;
  out.reserve(header.size() + data.size() + data.size() / 64 + parts.trailing_data.size() + 64);
  out.push_back(0xFF);
  out.push_back(0xD8);
  size_t written = 0;
  size_t scan = 0;
  size_t rst = 0;
  walk_header(header, [&](const uint8_t* segment, int32_t size) {
    if (segment[1] != 0xDA) return true;
    size_t end = static_cast<size_t>(segment - header.data()) + static_cast<size_t>(size);
    out.insert(out.end(), header.begin() + static_cast<std::ptrdiff_t>(written),
               header.begin() + static_cast<std::ptrdiff_t>(end));
    written = end;
    if (scan + 1 >= parts.scan_positions.size()) return true;
    size_t from = parts.scan_positions[scan];
    size_t to = parts.scan_positions[scan + 1];
    if (to > data.size()) to = data.size();
    uint32_t n = 0;
    size_t next_rst = rst < parts.rst_positions.size() ? parts.rst_positions[rst] : SIZE_MAX;
    for (size_t j = from; j < to; ++j) {
      uint8_t b = data[j];
      out.push_back(b);
      if (b == 0xFF) out.push_back(0x00);
      if (j == next_rst) {
        put_rst(&out, n++);
        ++rst;
        next_rst = rst < parts.rst_positions.size() ? parts.rst_positions[rst] : SIZE_MAX;
      }
    }
    if (scan < parts.trailing_rst.size()) {
      for (int i = 0; i < parts.trailing_rst[scan]; ++i) put_rst(&out, n++);
    }
    ++scan;
    return true;
  });
  out.insert(out.end(), header.begin() + static_cast<std::ptrdiff_t>(written), header.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  out.insert(out.end(), parts.trailing_data.begin(), parts.trailing_data.end());
  if (out.size() > static_cast<size_t>(INT32_MAX)) return jpeg_set_error(state, kLevelError, kJpegMsgOutOfMemory);
  output.write(out.data(), 1, static_cast<int32_t>(out.size()));
  if (output.has_error()) return jpeg_set_error(state, kLevelError, kJpegMsgWriteError);
  state.jpeg_size = static_cast<int32_t>(out.size());
  return true;
}

}  // namespace orrisk
