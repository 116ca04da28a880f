// Huffman re-encoding of the coefficient store, scan by scan, with the
// choices of the encoders whose output the decoder accepts, and assembly of
// the JPEG bytes; the mirror of jpeg_scan_decode.
#include "jpeg/jpeg_scan_encode.h"

#include <cstring>

#include "core/always_inline.h"
#include "jpeg/jpeg_block_rows.h"
#include "jpeg/jpeg_parse.h"
#include "jpeg/jpeg_scan_kind.h"
#include "jpeg/velmar_messages.h"

namespace orrisk {

namespace {

// The block writers are forced into their callers, so that a write cursor
// and the flags of the caller's locals stay in registers: the byte stores
// could otherwise change them for all the compiler knows.

inline int bit_length(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

// Value bits of a coefficient of size s: negative values as v + 2^s - 1.
inline uint32_t value_bits(int32_t v, int s) { return static_cast<uint32_t>(v - (v < 0 ? 1 : 0)) & ((1u << s) - 1); }

// Most bytes one sequential block can take: a DC code with its value bits
// and, for each of the 63 AC entries, a code with its value bits and up to
// three ZRL codes, then an EOB code.
constexpr size_t kMaxBlockBytes = (32 + 63 * (32 + 3 * 16) + 16) / 8 + 1;

// Most correction bits waiting at once: 63 for each block of the longest
// EOB run a table can code and for the block after it, and room for the
// eight-byte reads that pack them.
constexpr size_t kMaxCorrections = 63 * (32767 + 1) + 8;

// Collects the Huffman data with the bits a BitWriter would hold, four
// bytes at a time through a 64-bit accumulator.
class ScanBitWriter {
 public:
  explicit ScanBitWriter(size_t initial_capacity) {
    capacity_ = initial_capacity < 4096 ? 4096 : initial_capacity;
    data_ = static_cast<uint8_t*>(std::malloc(capacity_));
    error_ = data_ == nullptr;
  }
  ~ScanBitWriter() { std::free(data_); }
  ScanBitWriter(const ScanBitWriter&) = delete;
  ScanBitWriter& operator=(const ScanBitWriter&) = delete;

  // n <= 32; value holds no bits above n.
  void write_bits(uint32_t value, int n) {
    acc_ = (acc_ << n) | value;
    bits_ += n;
    if (bits_ >= 32) {
      if ((error_ || length_ + 8 > capacity_) && !grow()) return;
      bits_ -= 32;
      uint32_t w = static_cast<uint32_t>(acc_ >> bits_);
      data_[length_] = static_cast<uint8_t>(w >> 24);
      data_[length_ + 1] = static_cast<uint8_t>(w >> 16);
      data_[length_ + 2] = static_cast<uint8_t>(w >> 8);
      data_[length_ + 3] = static_cast<uint8_t>(w);
      length_ += 4;
    }
  }
  void write_bit(uint32_t bit) { write_bits(bit & 1, 1); }

  // The writer's state in locals for a stretch of writes with room made
  // for them beforehand: no capacity checks per write, and the stores of
  // the bytes cannot be taken to change the state.
  class Cursor {
   public:
    // n <= 32; value holds no bits above n.
    void write_bits(uint32_t value, int n) {
      acc_ = (acc_ << n) | value;
      bits_ += n;
      if (bits_ >= 32) {
        bits_ -= 32;
        uint32_t w = static_cast<uint32_t>(acc_ >> bits_);
        out_[0] = static_cast<uint8_t>(w >> 24);
        out_[1] = static_cast<uint8_t>(w >> 16);
        out_[2] = static_cast<uint8_t>(w >> 8);
        out_[3] = static_cast<uint8_t>(w);
        out_ += 4;
      }
    }

   private:
    friend class ScanBitWriter;
    uint64_t acc_;
    int bits_;
    uint8_t* out_;
  };

  // A cursor with room for kMaxBlockBytes more bytes. When that room
  // cannot be had (or the first buffer could not be) the writes go to a
  // scratch area and are lost, as with write_bits after a failed growth.
  Cursor begin() {
    Cursor c;
    c.acc_ = acc_;
    c.bits_ = bits_;
    if (error_ || (length_ + kMaxBlockBytes + 8 > capacity_ && !grow_to(length_ + kMaxBlockBytes + 8))) {
      c.bits_ = 0;
      c.out_ = scratch_;
      return c;
    }
    c.out_ = data_ + length_;
    return c;
  }
  void end(const Cursor& c) {
    if (error_) return;
    acc_ = c.acc_;
    bits_ = c.bits_;
    length_ = static_cast<size_t>(c.out_ - data_);
  }

  // Fills the current byte with `bit` and flushes every whole byte.
  void pad_to_byte(uint32_t bit) {
    int n = (8 - (bits_ & 7)) & 7;
    write_bits(bit ? (1u << n) - 1 : 0, n);
    if ((error_ || length_ + 8 > capacity_) && !grow()) return;
    while (bits_ >= 8) {
      bits_ -= 8;
      data_[length_++] = static_cast<uint8_t>(acc_ >> bits_);
    }
  }

  // Whole bytes written; exact after pad_to_byte.
  int64_t length() const { return static_cast<int64_t>(length_) + bits_ / 8; }
  bool has_error() const { return error_; }
  const uint8_t* data() const { return data_; }

 private:
  bool grow_to(size_t size) {
    while (capacity_ < size) {
      if (!grow()) return false;
    }
    return true;
  }

  bool grow() {
    if (error_) return false;
    size_t capacity = capacity_ * 2;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
    if (grown == nullptr || capacity > static_cast<size_t>(INT32_MAX)) {
      if (grown != nullptr) data_ = grown;
      error_ = true;
      bits_ = 0;
      return false;
    }
    data_ = grown;
    capacity_ = capacity;
    return true;
  }

  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  uint8_t scratch_[kMaxBlockBytes + 8];
  size_t length_ = 0;
  uint64_t acc_ = 0;
  int bits_ = 0;
  bool error_ = false;
};

// Code and length of every symbol of a table in one word, code << 5 |
// length, so that a symbol costs one load. A symbol without a code (which
// only a damaged compressed file asks for) reads kMissingCode: length 0,
// and the one bit that the writes collect to flag it instead of a test per
// symbol.
constexpr uint32_t kMissingCode = 1u << 31;

struct PackedCodes {
  uint32_t entry[256];
};

void pack_codes(const HuffmanCodeTable& table, PackedCodes* packed) {
  for (int symbol = 0; symbol < 256; ++symbol) {
    const uint32_t length = table.length[symbol];
    packed->entry[symbol] = length == 0 ? kMissingCode : (static_cast<uint32_t>(table.code[symbol]) << 5) | length;
  }
}

template <typename Writer>
inline void put_symbol(Writer& writer, uint32_t entry, uint32_t* flags) {
  *flags |= entry;
  writer.write_bits((entry >> 5) & 0xFFFF, static_cast<int>(entry & 31));
}

// A code and the s value bits that follow it, written at once. The value
// bits of a symbol without a code are written too: what follows a missing
// symbol is thrown away with the scan.
template <typename Writer>
inline void put_symbol_value(Writer& writer, uint32_t entry, int32_t v, int s, uint32_t* flags) {
  *flags |= entry;
  writer.write_bits((((entry >> 5) & 0xFFFF) << s) | value_bits(v, s), static_cast<int>(entry & 31) + s);
}

template <typename Writer>
inline void put_dc(Writer& writer, const PackedCodes& dc, int32_t d, uint32_t* flags) {
  int s = bit_length(static_cast<uint32_t>(d < 0 ? -d : d));
  if (s > 16) {
    *flags |= kMissingCode;
    return;
  }
  put_symbol_value(writer, dc.entry[s], d, s, flags);
}

// Entry k of the block is coefficients[k * stride]; bit k of `nonzero` is
// set when that AC entry is not 0.
template <typename Writer>
ORRISK_ALWAYS_INLINE int encode_block_checked(Writer& writer, const PackedCodes& dc, const PackedCodes& ac, const int16_t* coefficients,
                         size_t stride, uint64_t nonzero, int32_t dc_difference, uint32_t* flags) {
  put_dc(writer, dc, dc_difference, flags);
  int previous = 0;
  while (nonzero != 0) {
    int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int r = k - previous - 1;
    for (; r >= 16; r -= 16) put_symbol(writer, ac.entry[0xF0], flags);
    int32_t v = coefficients[k * stride];
    int s = bit_length(static_cast<uint32_t>(v < 0 ? -v : v));
    put_symbol_value(writer, ac.entry[(r << 4) | s], v, s, flags);
    previous = k;
  }
  if (previous < kJpegBlockSize - 1) put_symbol(writer, ac.entry[0x00], flags);
  return previous + 1;
}

class ScanEncoder {
 public:
  explicit ScanEncoder(JpegCodecState& state)
      : state_(state), writer_(state.parts.huffman_data.size() + 65536) {
    pad_ = state.pad_bit == 0 ? 0 : 1;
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
      if (marker == 0xC4) {
        for (int table_class = 0; table_class < 2; ++table_class) {
          for (int id = 0; id < 4; ++id) pack_codes(state_.code_tables[table_class][id], &packed_[table_class][id]);
        }
      } else if (marker == 0xDA) {
        parts.scan_positions.push_back(static_cast<uint32_t>(writer_.length()));
        ok = encode_scan();
        ++scan_number_;
      }
      return ok;
    });
    if (!ok) return false;
    if (writer_.has_error()) return state_.set_error(kLevelError, VelmarMessage::out_of_memory);
    uint32_t total = static_cast<uint32_t>(writer_.length());
    parts.scan_positions.push_back(total);
    parts.rst_positions.push_back(total);
    parts.huffman_data.assign(writer_.data(), writer_.data() + writer_.length());
    return true;
  }

 private:
  void start_interval() {
    for (int32_t& p : predictor_) p = 0;
    eob_run_ = 0;
    pending_corrections_ = 0;
    corrections_length_ = 0;
    interval_left_ = state_.restart_interval;
  }

  bool end_interval(bool scan_end, int32_t unit) {
    emit_eob_run();
    corrections_length_ = 0;
    if ((flags_ & kMissingCode) != 0) {
      return state_.set_error(kLevelError, VelmarMessage::decode_error, scan_number_, unit);
    }
    writer_.pad_to_byte(pad_);
    if (!scan_end) state_.parts.rst_positions.push_back(static_cast<uint32_t>(writer_.length() - 1));
    return true;
  }

  bool encode_scan() {
    const ScanInfo& scan = state_.scan;
    ScanKind k = scan_kind(state_);
    if (!scan_tables_present(state_, k))
      return state_.set_error(kLevelError, VelmarMessage::table_missing, scan_number_);
    if (k == ScanKind::ac_refine && !corrections_) {
      corrections_.reset(static_cast<uint8_t*>(std::malloc(kMaxCorrections)));
      if (!corrections_) return state_.set_error(kLevelError, VelmarMessage::out_of_memory);
    }
    int lo;
    int hi;
    scan_band(state_, k, &lo, &hi);
    start_interval();
    const bool interleaved = scan.component_count > 1;
    return with_scan_kind(k, [&](auto kind) {
      constexpr ScanKind kKind = decltype(kind)::value;
      return interleaved ? encode_interleaved<kKind>(lo, hi) : encode_single<kKind>(lo, hi);
    });
  }

  template <ScanKind k>
  bool encode_interleaved(int lo, int hi) {
    const ScanInfo& scan = state_.scan;
    if (!reserve_mcu_rows(state_, rows_)) return state_.set_error(kLevelError, VelmarMessage::out_of_memory);
    for (McuWalk mcu;;) {
      if (mcu.column == 0) {
        for (int j = 0; j < scan.component_count; ++j) {
          JpegComponent& c = state_.components[scan.component[j]];
          int32_t count = c.v * c.block_columns;
          rows_[j].view(&c, mcu.row * count, count, lo, hi);
          if (k == ScanKind::sequential && !rows_[j].band_masks(1, 0, false)) {
            return state_.set_error(kLevelError, VelmarMessage::out_of_memory);
          }
        }
      }
      for (int j = 0; j < scan.component_count; ++j) {
        int component = scan.component[j];
        const JpegComponent& c = state_.components[component];
        // Block b of the MCU sits at row b / H, column b % H of its part
        // (mcu_block_index), walked here without dividing.
        int32_t row_start = mcu_block_index(state_, component, mcu.row, mcu.column, 0);
        for (int y = 0; y < c.v; ++y, row_start += c.block_columns) {
          for (int x = 0; x < c.h; ++x) {
            encode_unit<k>(c, j, row_start + x, rows_[j].block(row_start + x), rows_[j].stride());
          }
        }
      }
      int32_t unit = mcu.index;
      int status = mcu.next(state_, &interval_left_);
      if (status == 0) continue;
      if (!end_interval(status == 2, unit)) return false;
      if (status == 2) return true;
      start_interval();
    }
  }

  template <ScanKind k>
  bool encode_single(int lo, int hi) {
    int component = state_.scan.component[0];
    JpegComponent& c = state_.components[component];
    if (!rows_[0].reserve(c.block_columns)) return state_.set_error(kLevelError, VelmarMessage::out_of_memory);
    BlockWalk walk;
    if (!load_single_row(k, &c, 0, lo, hi)) return false;
    for (;;) {
      encode_unit<k>(c, 0, walk.index, rows_[0].block(walk.index), rows_[0].stride());
      int32_t unit = walk.index;
      int status = walk.next(c, state_.restart_interval, &interval_left_);
      if (walk.column == 0 && status != 2 && !load_single_row(k, &c, walk.index, lo, hi)) return false;
      if (status == 0) continue;
      if (!end_interval(status == 2, unit)) return false;
      if (status == 2) return true;
      start_interval();
    }
  }

  bool load_single_row(ScanKind k, JpegComponent* c, int32_t first, int lo, int hi) {
    rows_[0].view(c, first, c->real_block_columns, lo, hi);
    bool ok = true;
    if (k == ScanKind::sequential) ok = rows_[0].band_masks(1, 0, false);
    if (k == ScanKind::ac_first) ok = rows_[0].band_masks(lo, state_.scan.al, false);
    if (k == ScanKind::ac_refine) ok = rows_[0].band_masks(lo, state_.scan.al, true);
    if (!ok) return state_.set_error(kLevelError, VelmarMessage::out_of_memory);
    return true;
  }

  template <ScanKind k>
  void encode_unit(const JpegComponent& c, int scan_component, int32_t index, const int16_t* block, size_t stride) {
    const int al = state_.scan.al;
    const BlockRows& rows = rows_[scan_component];
    switch (k) {
      case ScanKind::sequential: {
        int32_t dc = block[0];
        int32_t difference = dc - predictor_[scan_component];
        predictor_[scan_component] = dc;
        uint64_t nonzero = rows.masks()[index - rows.first()];
        uint32_t flags = 0;
        ScanBitWriter::Cursor cursor = writer_.begin();
        encode_block_checked(cursor, packed_[0][c.dc_table], packed_[1][c.ac_table], block, stride, nonzero,
                             difference, &flags);
        writer_.end(cursor);
        flags_ |= flags;
        return;
      }
      case ScanKind::dc_first: {
        int32_t value = block[0] >> al;
        put_dc(writer_, packed_[0][c.dc_table], value - predictor_[scan_component], &flags_);
        predictor_[scan_component] = value;
        return;
      }
      case ScanKind::dc_refine:
        writer_.write_bit((block[0] >> al) & 1);
        return;
      case ScanKind::ac_first:
        encode_ac_first(c, block, stride, rows.masks()[index - rows.first()]);
        return;
      case ScanKind::ac_refine:
        encode_ac_refine(c, block, stride, rows.masks()[index - rows.first()], rows.ones()[index - rows.first()]);
        return;
    }
  }

  // Eight correction bytes (each 0 or 1) as one byte, the first one
  // highest: the multiplier moves byte i to bit 63 - i and no two of its
  // products meet.
  static uint32_t pack_corrections(const uint8_t* bits) {
    uint64_t w;
    std::memcpy(&w, bits, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<uint32_t>((w * 0x8040201008040201ull) >> 56);
#else
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 1) | bits[i];
    return value;
#endif
  }

  // Correction bits (one 0 or 1 per byte), up to 32 in one write.
  template <typename Writer>
  static ORRISK_ALWAYS_INLINE void write_corrections(Writer& writer, const uint8_t* bits, int32_t n) {
    for (; n >= 32; n -= 32, bits += 32) {
      writer.write_bits((pack_corrections(bits) << 24) | (pack_corrections(bits + 8) << 16) |
                            (pack_corrections(bits + 16) << 8) | pack_corrections(bits + 24),
                        32);
    }
    for (; n >= 8; n -= 8, bits += 8) writer.write_bits(pack_corrections(bits), 8);
    if (n > 0) {
      uint32_t value = 0;
      for (int i = 0; i < n; ++i) value = (value << 1) | bits[i];
      writer.write_bits(value, n);
    }
  }

  void emit_eob_run() {
    if (eob_run_ == 0) return;
    int r = bit_length(static_cast<uint32_t>(eob_run_)) - 1;
    put_symbol(writer_, packed_[1][ac_table_].entry[r << 4], &flags_);
    if (r > 0) writer_.write_bits(static_cast<uint32_t>(eob_run_ - (1 << r)), r);
    write_corrections(writer_, corrections_.get(), pending_corrections_);
    pending_corrections_ = 0;
    eob_run_ = 0;
  }

  void count_eob_block(uint16_t max_run) {
    ++eob_run_;
    pending_corrections_ = corrections_length_;
    if (eob_run_ >= max_run) {
      emit_eob_run();
      corrections_length_ = 0;
    }
  }

  // `nonzero`: bit k set when the band entry k shifted by Al is not 0.
  void encode_ac_first(const JpegComponent& c, const int16_t* base, size_t stride, uint64_t nonzero) {
    const ScanInfo& scan = state_.scan;
    const PackedCodes& ac = packed_[1][c.ac_table];
    const uint16_t max_run = state_.code_tables[1][c.ac_table].max_eob_run;
    ac_table_ = c.ac_table;
    if (nonzero == 0) {
      count_eob_block(max_run);
      return;
    }
    emit_eob_run();
    const int al = scan.al;
    int previous = scan.ss - 1;
    uint32_t flags = 0;
    ScanBitWriter::Cursor cursor = writer_.begin();
    while (nonzero != 0) {
      int k = __builtin_ctzll(nonzero);
      nonzero &= nonzero - 1;
      int r = k - previous - 1;
      for (; r >= 16; r -= 16) put_symbol(cursor, ac.entry[0xF0], &flags);
      int32_t v = base[k * stride];
      int32_t t = (v < 0 ? -v : v) >> al;
      int s = bit_length(static_cast<uint32_t>(t));
      put_symbol_value(cursor, ac.entry[(r << 4) | s], v < 0 ? -t : t, s, &flags);
      previous = k;
    }
    writer_.end(cursor);
    flags_ |= flags;
    if (previous < scan.se) count_eob_block(max_run);
  }

  // `nonzero`: bit k set when the band entry k shifted by Al is not 0;
  // `ones`: when it is 1 (the coefficient becomes non-zero in this scan).
  // The block's own codes and correction bits go through a cursor opened
  // once the pending EOB run is out; the writer's and the corrections'
  // state stays in locals meanwhile.
  void encode_ac_refine(const JpegComponent& c, const int16_t* base, size_t stride, uint64_t nonzero, uint64_t ones) {
    const ScanInfo& scan = state_.scan;
    const PackedCodes& ac = packed_[1][c.ac_table];
    const int al = scan.al;
    ac_table_ = c.ac_table;
    const int last_new = ones != 0 ? 63 - __builtin_clzll(ones) : -1;
    // Correction bits of this block start behind those of the pending run.
    int32_t block_start = corrections_length_;
    int32_t length = corrections_length_;
    uint8_t* const corrections = corrections_.get();
    uint32_t flags = 0;
    ScanBitWriter::Cursor cursor;
    bool open = false;
    // Before the block's first code: the pending run goes out first.
    const auto open_cursor = [&] {
      if (open) return;
      emit_eob_run();
      cursor = writer_.begin();
      open = true;
    };
    // After a code: the correction bits gathered since the last one.
    const auto flush_corrections = [&] {
      if (length > block_start) write_corrections(cursor, corrections + block_start, length - block_start);
      length = 0;
      block_start = 0;
    };
    int r = 0;
    int previous = scan.ss - 1;
    while (nonzero != 0) {
      int k = __builtin_ctzll(nonzero);
      nonzero &= nonzero - 1;
      r += k - previous - 1;
      previous = k;
      while (r > 15 && k <= last_new) {
        open_cursor();
        put_symbol(cursor, ac.entry[0xF0], &flags);
        r -= 16;
        flush_corrections();
      }
      if (((ones >> k) & 1) == 0) {
        int32_t v = base[k * stride];
        corrections[length++] = static_cast<uint8_t>(((v < 0 ? -v : v) >> al) & 1);
        continue;
      }
      open_cursor();
      // The code and the sign bit in one write.
      put_symbol_value(cursor, ac.entry[(r << 4) | 1], base[k * stride] < 0 ? -1 : 1, 1, &flags);
      flush_corrections();
      r = 0;
    }
    if (open) writer_.end(cursor);
    flags_ |= flags;
    corrections_length_ = length;
    r += scan.se - previous;
    if (r > 0 || length > block_start) count_eob_block(state_.code_tables[1][c.ac_table].max_eob_run);
  }

  JpegCodecState& state_;
  ScanBitWriter writer_;
  // Correction bits waiting for the code they follow, one per byte: those
  // of the blocks of the pending EOB run, then those of the current block.
  std::unique_ptr<uint8_t[], FreeDeleter> corrections_;
  int32_t corrections_length_ = 0;
  PackedCodes packed_[2][4];
  uint32_t pad_ = 1;
  // Collects the packed code of every symbol written; kMissingCode set
  // when one had no code.
  uint32_t flags_ = 0;
  int scan_number_ = 0;
  int ac_table_ = 0;
  int32_t predictor_[kJpegMaxComponents] = {0, 0, 0, 0};
  int32_t eob_run_ = 0;
  int32_t pending_corrections_ = 0;
  int32_t interval_left_ = 0;
  BlockRows rows_[kJpegMaxComponents];
};

}  // namespace

bool encode_scans(JpegCodecState& state) {
  std::unique_ptr<ScanEncoder> encoder(new ScanEncoder(state));
  return encoder->run();
}

bool merge_jpeg(JpegCodecState& state, DataStream& output) {
  const JpegParts& parts = state.parts;
  const std::vector<uint8_t>& header = parts.header;
  const std::vector<uint8_t>& data = parts.huffman_data;
  // Room for the worst case: every data byte stuffed, every RST written.
  size_t capacity = 4 + header.size() + 2 * data.size() + 2 * parts.rst_positions.size() + parts.trailing_data.size();
  for (uint8_t t : parts.trailing_rst) capacity += 2 * static_cast<size_t>(t);
  std::unique_ptr<uint8_t[], FreeDeleter> buffer(static_cast<uint8_t*>(std::malloc(capacity)));
  if (!buffer) return state.set_error(kLevelError, VelmarMessage::out_of_memory);
  uint8_t* out = buffer.get();
  auto put = [&out](const uint8_t* from, size_t n) {
    if (n > 0) std::memcpy(out, from, n);
    out += n;
  };
  auto put_rst = [&out](uint32_t n) {
    out[0] = 0xFF;
    out[1] = static_cast<uint8_t>(0xD0 + (n & 7));
    out += 2;
  };
  *out++ = 0xFF;
  *out++ = 0xD8;
  size_t written = 0;
  size_t scan = 0;
  size_t rst = 0;
  walk_header(header, [&](const uint8_t* segment, int32_t size) {
    if (segment[1] != 0xDA) return true;
    size_t end = static_cast<size_t>(segment - header.data()) + static_cast<size_t>(size);
    put(header.data() + written, end - written);
    written = end;
    if (scan + 1 >= parts.scan_positions.size()) return true;
    size_t from = parts.scan_positions[scan];
    size_t to = parts.scan_positions[scan + 1];
    if (to > data.size()) to = data.size();
    uint32_t n = 0;
    size_t next_rst = rst < parts.rst_positions.size() ? parts.rst_positions[rst] : SIZE_MAX;
    // Runs up to the next 0xFF are copied whole; an RST marker follows the
    // byte its position names.
    size_t j = from;
    while (j < to) {
      const bool at_rst = next_rst >= j && next_rst < to;
      const size_t stop = at_rst ? next_rst + 1 : to;
      while (j < stop) {
        const void* ff = std::memchr(data.data() + j, 0xFF, stop - j);
        size_t run = ff != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - data.data()) + 1 - j : stop - j;
        put(data.data() + j, run);
        j += run;
        if (ff != nullptr) *out++ = 0x00;
      }
      if (at_rst) {
        put_rst(n++);
        ++rst;
        next_rst = rst < parts.rst_positions.size() ? parts.rst_positions[rst] : SIZE_MAX;
      }
    }
    if (scan < parts.trailing_rst.size()) {
      for (int i = 0; i < parts.trailing_rst[scan]; ++i) put_rst(n++);
    }
    ++scan;
    return true;
  });
  put(header.data() + written, header.size() - written);
  *out++ = 0xFF;
  *out++ = 0xD9;
  put(parts.trailing_data.data(), parts.trailing_data.size());
  const size_t total = static_cast<size_t>(out - buffer.get());
  if (total > static_cast<size_t>(INT32_MAX)) return state.set_error(kLevelError, VelmarMessage::out_of_memory);
  output.write(buffer.get(), 1, static_cast<int32_t>(total));
  if (output.has_error()) return state.set_error(kLevelError, VelmarMessage::write_error);
  state.jpeg_size = static_cast<int32_t>(total);
  return true;
}

}  // namespace orrisk
