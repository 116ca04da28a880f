// Huffman decoding of the scans into the coefficient store. Codes are read
// through a lookup on the next ten bits, falling back to the tree for the
// few longer codes, with the symbols and errors of a walk through the tree.
#include "jpeg/jpeg_scan_decode.h"

#include <cstring>

#include "core/always_inline.h"
#include "jpeg/jpeg_block_rows.h"
#include "jpeg/jpeg_parse.h"
#include "jpeg/jpeg_scan_kind.h"
#include "jpeg/velmar_messages.h"

namespace orrisk {

namespace {

// The reader and the block walkers are forced into their callers, so that
// a reader copied into locals stays there.

constexpr int kLookupBits = 10;
constexpr uint16_t kLongCode = 0x8000;
// Zero bytes behind the data so that an eight-byte load never leaves it.
constexpr size_t kReadPadding = 8;

inline int32_t extend(uint32_t v, int s) {
  return s == 0 ? 0 : (v < (1u << (s - 1)) ? static_cast<int32_t>(v) - (1 << s) + 1 : static_cast<int32_t>(v));
}

// A code and its value bits together, when both fit the lookup bits.
// Without them (length 0), value holds the length of an EOB code of an AC
// table that fits the lookup bits, else 0.
struct CodedValue {
  int16_t value;
  uint8_t run;
  uint8_t length;  // code and value bits; 0 = not available
};

// entry: 0 = invalid code, kLongCode | node = code longer than kLookupBits
// continuing at that tree node, else length << 8 | symbol. coded: the same
// lookup for symbols of size 1 to 15 whose value bits follow within the
// lookup bits.
struct FastHuffman {
  uint16_t entry[1 << kLookupBits];
  CodedValue coded[1 << kLookupBits];
  const HuffmanDecodeTree* tree;
};

// Fills the lookups of one table from its codes: every code of up to
// kLookupBits bits covers its range of entries, the rest is resolved
// through the tree. `dc`: every symbol is a size (DC categories); else
// run << 4 | size, with size 0 left to the symbol path.
void build_fast_huffman(const HuffmanCodeTable& codes, const HuffmanDecodeTree& tree, bool dc, FastHuffman* fast) {
  constexpr int kEntries = 1 << kLookupBits;
  fast->tree = &tree;
  std::memset(fast->entry, 0, sizeof(fast->entry));
  std::memset(fast->coded, 0, sizeof(fast->coded));
  for (int symbol = 0; symbol < 256; ++symbol) {
    int length = codes.length[symbol];
    if (length == 0 || length > kLookupBits) continue;
    // A symbol whose code the tree does not reach (a duplicate in its
    // table) is left to the tree walk below.
    int node = 0;
    bool reached = true;
    for (int b = length - 1; b >= 0; --b) {
      uint16_t c = tree.child[(codes.code[symbol] >> b) & 1][node];
      if (b == 0) {
        reached = c == symbol + 256;
      } else if (c == 0 || c >= 256) {
        reached = false;
        break;
      } else {
        node = c;
      }
    }
    if (!reached) continue;
    int first = codes.code[symbol] << (kLookupBits - length);
    int last = first + (1 << (kLookupBits - length));
    int size = dc ? symbol : symbol & 15;
    int run = dc ? 0 : symbol >> 4;
    bool with_value = ((dc && size <= 15) || (!dc && size != 0)) && length + size <= kLookupBits;
    for (int v = first; v < last; ++v) {
      fast->entry[v] = static_cast<uint16_t>((length << 8) | symbol);
      if (!dc && symbol == 0x00) fast->coded[v].value = static_cast<int16_t>(length);
      if (with_value) {
        uint32_t bits = (static_cast<uint32_t>(v) >> (kLookupBits - length - size)) & ((1u << size) - 1);
        fast->coded[v].value = static_cast<int16_t>(extend(bits, size));
        fast->coded[v].run = static_cast<uint8_t>(run);
        fast->coded[v].length = static_cast<uint8_t>(length + size);
      }
    }
  }
  for (int v = 0; v < kEntries; ++v) {
    if (fast->entry[v] != 0) continue;
    int node = 0;
    int d = 0;
    for (; d < kLookupBits; ++d) {
      uint16_t c = tree.child[(v >> (kLookupBits - 1 - d)) & 1][node];
      if (c == 0) break;
      if (c >= 256) {
        fast->entry[v] = static_cast<uint16_t>(((d + 1) << 8) | (c - 256));
        break;
      }
      node = c;
    }
    if (d == kLookupBits) fast->entry[v] = static_cast<uint16_t>(kLongCode | node);
  }
}

// Most-significant-bit-first reader over the Huffman data with the
// behaviour of the core BitReader (zeros past the end, counted as overrun),
// through a 64-bit window refilled eight bytes at a time.
class ScanBitReader {
 public:
  // `data` is followed by kReadPadding zero bytes.
  ScanBitReader(const uint8_t* data, int64_t size) : data_(data), size_(size) {}

  ORRISK_ALWAYS_INLINE void refill() {
    if (position_ + 8 <= size_ + static_cast<int64_t>(kReadPadding)) {
      const uint8_t* p = data_ + position_;
      uint64_t w = (static_cast<uint64_t>(p[0]) << 56) | (static_cast<uint64_t>(p[1]) << 48) |
                   (static_cast<uint64_t>(p[2]) << 40) | (static_cast<uint64_t>(p[3]) << 32) |
                   (static_cast<uint64_t>(p[4]) << 24) | (static_cast<uint64_t>(p[5]) << 16) |
                   (static_cast<uint64_t>(p[6]) << 8) | p[7];
      buffer_ |= w >> count_;
      int take = (63 - count_) >> 3;
      position_ += take;
      count_ += take * 8;
      return;
    }
    // Past the data every byte reads as zero.
    while (count_ <= 56) {
      position_ += 1;
      count_ += 8;
    }
  }

  // The next ten bits; at least 32 bits are in the window afterwards.
  uint32_t peek_lookup() {
    if (count_ < 32) refill();
    return static_cast<uint32_t>(buffer_ >> (64 - kLookupBits));
  }

  // The next 32 bits, to be consumed with skip.
  uint32_t peek32() {
    if (count_ < 32) refill();
    return static_cast<uint32_t>(buffer_ >> 32);
  }

  void skip(int n) {
    buffer_ <<= n;
    count_ -= n;
  }

  uint32_t get(int n) {
    if (n == 0) return 0;
    if (count_ < n) refill();
    uint32_t v = static_cast<uint32_t>(buffer_ >> (64 - n));
    skip(n);
    return v;
  }

  // The symbol after a value lookup that found no code with its value bits:
  // an EOB the lookup found is taken at once (symbol 0), any other code is
  // decoded as a symbol.
  ORRISK_ALWAYS_INLINE int decode_after_lookup(const CodedValue& coded, const FastHuffman& table) {
    if (coded.value != 0) {
      skip(coded.value);
      return 0;
    }
    return decode(table);
  }

  // Symbol of the next code, or -1 for an invalid code.
  ORRISK_ALWAYS_INLINE int decode(const FastHuffman& table) {
    uint32_t lookup = peek_lookup();
    uint16_t e = table.entry[lookup];
    if (e == 0) return -1;
    if ((e & kLongCode) == 0) {
      skip(e >> 8);
      return e & 0xFF;
    }
    uint32_t w = static_cast<uint32_t>(buffer_ >> 48);
    int node = e & 0xFF;
    for (int d = kLookupBits; d < 16; ++d) {
      uint16_t c = table.tree->child[(w >> (15 - d)) & 1][node];
      if (c == 0) return -1;
      if (c >= 256) {
        skip(d + 1);
        return c - 256;
      }
      node = c;
    }
    return -1;
  }

  // Moves to the next byte boundary. Returns -1 when nothing is skipped
  // (on a boundary or past the end), else 0 or 1 when all skipped bits have
  // that value and 2 when they differ.
  int skip_pad() {
    int64_t consumed = bit_position();
    if ((consumed & 7) == 0 || at_end()) return -1;
    int left = 8 - static_cast<int>(consumed & 7);
    uint32_t bits = get(left);
    if (bits == 0) return 0;
    if (bits == (1u << left) - 1) return 1;
    return 2;
  }

  int64_t bit_position() const { return position_ * 8 - count_; }
  bool at_end() const { return bit_position() >= 8 * size_; }
  int64_t overrun_bits() const { return at_end() ? bit_position() - 8 * size_ : 0; }
  int64_t byte_position() const { return bit_position() >> 3; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t position_ = 0;  // next byte to enter the window
  uint64_t buffer_ = 0;   // window, next bit at the top
  int count_ = 0;         // bits in the window
};

inline bool fits16(int32_t v) { return v >= -32767 && v <= 32767; }

class ScanDecoder {
 public:
  explicit ScanDecoder(JpegCodecState& state)
      : state_(state),
        reader_(state.parts.huffman_data.data(),
                static_cast<int64_t>(state.parts.huffman_data.size()) - static_cast<int64_t>(kReadPadding)) {
    std::memset(coded_bits_, -1, sizeof(coded_bits_));
    split_ = state.parts.split_scan_offsets.size() == static_cast<size_t>(state.parts.scan_count) + 1 &&
             state.parts.split_rst_counts.size() == static_cast<size_t>(state.parts.scan_count);
  }

  bool run() {
    bool ok = true;
    walk_header(state_.parts.header, [&](const uint8_t* segment, int32_t size) {
      int marker = segment[1];
      if (marker != 0xC4 && marker != 0xDA && marker != 0xDD) return true;
      if (!parse_segment(state_, marker, segment, size)) return ok = false;
      if (marker == 0xC4) {
        // The tables this segment defined (parse_segment accepted its layout).
        for (int32_t p = 4; p + 17 <= size;) {
          int table_class = segment[p] >> 4;
          int id = segment[p] & 15;
          build_fast_huffman(state_.code_tables[table_class][id], state_.decode_trees[table_class][id],
                             table_class == 0, &fast_[table_class][id]);
          int total = 0;
          for (int k = 1; k <= 16; ++k) total += segment[p + k];
          p += 17 + total;
        }
      } else if (marker == 0xDA) {
        ok = decode_scan();
        ++scan_number_;
      }
      return ok;
    });
    if (!ok) return false;
    if (reader_.overrun_bits() != 0) state_.set_error(kLevelWarning, VelmarMessage::truncated);
    if (!reader_.at_end()) state_.set_error(kLevelWarning, VelmarMessage::surplus);
    return state_.error_level == kLevelNone;
  }

 private:
  // Past the end of the data only zero bits are left and the file is
  // refused as truncated whatever follows; stopping at the next row keeps a
  // small file that claims a huge frame from costing time and memory.
  bool ran_out() {
    if (reader_.overrun_bits() == 0) return false;
    state_.set_error(kLevelWarning, VelmarMessage::truncated);
    return true;
  }

  bool decode_error(int32_t unit) {
    return state_.set_error(kLevelError, VelmarMessage::decode_error, scan_number_, unit);
  }
  void inefficient() { state_.set_error(kLevelWarning, VelmarMessage::inefficient); }

  void start_interval() {
    for (int32_t& p : predictor_) p = 0;
    eob_run_ = 0;
    last_run_ = 0;
    interval_left_ = state_.restart_interval;
  }

  // Pad bits and, between intervals, the RST marker that must stand there.
  bool end_interval(bool scan_end, int32_t unit) {
    int pad = reader_.skip_pad();
    if (pad >= 0) {
      if (state_.pad_bit == kPadBitUnknown && pad != 2) {
        state_.pad_bit = static_cast<uint8_t>(pad);
      } else if (pad != state_.pad_bit) {
        state_.set_error(kLevelWarning, VelmarMessage::pad_bits);
        state_.pad_bit = 1;
      }
    }
    if (!split_ || scan_number_ >= state_.parts.scan_count) return true;
    const JpegParts& parts = state_.parts;
    if (!scan_end) {
      if (scan_markers_ >= parts.split_rst_counts[scan_number_] || rst_index_ >= parts.split_rst_offsets.size() ||
          parts.split_rst_offsets[rst_index_] != reader_.byte_position()) {
        return decode_error(unit);
      }
      ++rst_index_;
      ++scan_markers_;
      return true;
    }
    uint32_t trailing = parts.trailing_rst.empty() ? 0 : parts.trailing_rst[scan_number_];
    if (scan_markers_ + trailing != parts.split_rst_counts[scan_number_]) return decode_error(unit);
    rst_index_ += trailing;
    int64_t end = parts.split_scan_offsets[scan_number_ + 1];
    if (reader_.byte_position() > end) state_.set_error(kLevelWarning, VelmarMessage::truncated);
    if (reader_.byte_position() < end) state_.set_error(kLevelWarning, VelmarMessage::surplus);
    return true;
  }

  bool decode_scan() {
    const ScanInfo& scan = state_.scan;
    ScanKind k = scan_kind(state_);
    if (!scan_tables_present(state_, k))
      return state_.set_error(kLevelError, VelmarMessage::table_missing, scan_number_);
    int lo;
    int hi;
    scan_band(state_, k, &lo, &hi);
    check_progression(k, lo, hi);
    scan_markers_ = 0;
    start_interval();
    const bool interleaved = scan.component_count > 1;
    return with_scan_kind(k, [&](auto kind) {
      constexpr ScanKind kKind = decltype(kind)::value;
      return interleaved ? decode_interleaved<kKind>(lo, hi) : decode_single<kKind>(lo, hi);
    });
  }

  // The re-encoder codes every scan from the final coefficients, which
  // gives back the scan's bits only when each coefficient is coded once in
  // a sequential frame, and in a progressive one by a first scan and then
  // refinements that each add the next lower bit.
  // Also notes which scan components have a band no earlier scan touched,
  // whose row copies can then start from zeros instead of the planes.
  void check_progression(ScanKind k, int lo, int hi) {
    const ScanInfo& scan = state_.scan;
    for (int j = 0; j < scan.component_count; ++j) {
      fresh_[j] = true;
      for (int i = lo; i <= hi; ++i) fresh_[j] = fresh_[j] && coded_bits_[scan.component[j]][i] < 0;
    }
    for (int j = 0; j < scan.component_count; ++j) {
      int8_t* bits = coded_bits_[scan.component[j]];
      for (int i = lo; i <= hi; ++i) {
        bool first = k == ScanKind::sequential || k == ScanKind::dc_first || k == ScanKind::ac_first;
        if (first ? bits[i] >= 0 : (bits[i] != scan.ah || scan.al != scan.ah - 1)) {
          inefficient();
          return;
        }
        bits[i] = static_cast<int8_t>(k == ScanKind::sequential ? 0 : scan.al);
      }
    }
  }

  template <ScanKind k>
  bool decode_interleaved(int lo, int hi) {
    const ScanInfo& scan = state_.scan;
    if (!reserve_mcu_rows(state_, rows_)) return state_.set_error(kLevelError, VelmarMessage::out_of_memory);
    for (McuWalk mcu;;) {
      if (mcu.column == 0) {
        if (mcu.index > 0) {
          store_rows();
          if (ran_out()) return false;
        }
        for (int j = 0; j < scan.component_count; ++j) {
          int component = scan.component[j];
          JpegComponent& c = state_.components[component];
          int32_t count = c.v * c.block_columns;
          if (in_place(k, j)) {
            rows_[j].view(&c, mcu.row * count, count, lo, hi);
          } else {
            rows_[j].load(&c, mcu.row * count, count, lo, hi, !fresh_[j]);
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
            if (!decode_unit<k>(component, j, rows_[j].block(row_start + x), rows_[j].stride(), 0, 0, 0)) {
              return decode_error(mcu.index);
            }
          }
        }
      }
      int32_t unit = mcu.index;
      int status = mcu.next(state_, &interval_left_);
      if (status == 0) continue;
      if (status == 2) store_rows();
      if (!end_interval(status == 2, unit)) return false;
      if (status == 2) return true;
      start_interval();
    }
  }

  template <ScanKind k>
  bool decode_single(int lo, int hi) {
    int component = state_.scan.component[0];
    JpegComponent& c = state_.components[component];
    if (!rows_[0].reserve(c.block_columns)) return state_.set_error(kLevelError, VelmarMessage::out_of_memory);
    BlockWalk walk;
    if (!load_single_row(k, &c, 0, lo, hi)) return false;
    for (;;) {
      int32_t scan_left = c.real_block_count - walk.done - 1;
      int32_t interval_left = state_.restart_interval > 0 ? interval_left_ - 1 : scan_left;
      uint64_t history = k == ScanKind::ac_refine ? rows_[0].masks()[walk.index - rows_[0].first()] : 0;
      bool ok = decode_unit<k>(component, 0, rows_[0].block(walk.index), rows_[0].stride(), scan_left, interval_left,
                            history);
      if (!ok) return decode_error(walk.index);
      int32_t unit = walk.index;
      int status = walk.next(c, state_.restart_interval, &interval_left_);
      if (walk.column == 0) {
        rows_[0].store();
        if (ran_out()) return false;
        if (status != 2 && !load_single_row(k, &c, walk.index, lo, hi)) return false;
      }
      if (status == 0) continue;
      if (!end_interval(status == 2, unit)) return false;
      if (status == 2) return true;
      start_interval();
    }
  }

  // Scans that write few values into zeroed planes (a fresh sequential
  // band, first AC scans), touch one plane (DC scans) or change few
  // entries per block (AC refinement) work in place; only repeated
  // sequential coding uses row copies.
  bool in_place(ScanKind k, int scan_component) const {
    return k != ScanKind::sequential || fresh_[scan_component];
  }

  // A refinement scan also needs to know which band entries are non-zero.
  bool load_single_row(ScanKind k, JpegComponent* c, int32_t first, int lo, int hi) {
    if (in_place(k, 0)) {
      rows_[0].view(c, first, c->real_block_columns, lo, hi);
    } else {
      rows_[0].load(c, first, c->real_block_columns, lo, hi, !fresh_[0]);
    }
    if (k == ScanKind::ac_refine && !rows_[0].band_masks(lo, 0, false)) {
      return state_.set_error(kLevelError, VelmarMessage::out_of_memory);
    }
    return true;
  }

  void store_rows() {
    for (int j = 0; j < state_.scan.component_count; ++j) rows_[j].store();
  }

  // One block; `scan_left` and `interval_left` are the blocks that follow
  // it in the scan and in the restart interval (AC scans only); `history`
  // marks the non-zero band entries of the block (AC refinement only).
  template <ScanKind k>
  bool decode_unit(int component, int scan_component, int16_t* block_out, size_t stride, int32_t scan_left,
                   int32_t interval_left, uint64_t history) {
    JpegComponent& c = state_.components[component];
    const int al = state_.scan.al;
    switch (k) {
      case ScanKind::sequential: {
        int32_t difference;
        int end;
        if (fresh_[scan_component]) {
          // The row starts zeroed, so only the values need writing.
          end = decode_block(fast_[0][c.dc_table], fast_[1][c.ac_table], block_out, stride, &difference);
        } else {
          // Positions from the end on keep what an earlier scan left.
          int16_t block[kJpegBlockSize];
          std::memset(block, 0, sizeof(block));
          end = decode_block(fast_[0][c.dc_table], fast_[1][c.ac_table], block, 1, &difference);
          for (int i = 1; i < end; ++i) block_out[i * stride] = block[i];
        }
        if (end < 0) return false;
        int32_t dc = predictor_[scan_component] + difference;
        if (!fits16(dc)) return false;
        predictor_[scan_component] = dc;
        block_out[0] = static_cast<int16_t>(dc);
        return true;
      }
      case ScanKind::dc_first: {
        int s = reader_.decode(fast_[0][c.dc_table]);
        if (s < 0 || s > 15) return false;
        int32_t dc = predictor_[scan_component] + extend(reader_.get(s), s);
        int32_t value = dc * (1 << al);
        if (!fits16(dc) || !fits16(value)) return false;
        predictor_[scan_component] = dc;
        block_out[0] = static_cast<int16_t>(value);
        return true;
      }
      case ScanKind::dc_refine:
        if (reader_.get(1)) block_out[0] = static_cast<int16_t>(block_out[0] | (1 << al));
        return true;
      case ScanKind::ac_first:
        return decode_ac_first(c, block_out, stride, scan_left, interval_left);
      case ScanKind::ac_refine:
        return decode_ac_refine(c, block_out, stride, history, scan_left, interval_left);
    }
    return false;
  }

  // Sequential block: the DC difference into *difference, the AC values
  // into out[k * stride] (positions without a value are not written).
  // Returns the end position or -1 for an invalid code.
  int decode_block(const FastHuffman& dc, const FastHuffman& ac, int16_t* out, size_t stride, int32_t* difference) {
    // The reader's state in locals for the block, so that it stays in
    // registers past the stores into the planes.
    ScanBitReader reader = reader_;
    const int end = decode_block_with(reader, dc, ac, out, stride, difference);
    reader_ = reader;
    return end;
  }

  ORRISK_ALWAYS_INLINE int decode_block_with(ScanBitReader& reader, const FastHuffman& dc, const FastHuffman& ac, int16_t* out,
                        size_t stride, int32_t* difference) {
    uint32_t lookup = reader.peek_lookup();
    const CodedValue& dc_value = dc.coded[lookup];
    if (dc_value.length != 0) {
      reader.skip(dc_value.length);
      *difference = dc_value.value;
    } else {
      int s = reader.decode(dc);
      if (s < 0 || s > 15) return -1;
      *difference = extend(reader.get(s), s);
    }
    int k = 1;
    int last_value = 0;
    while (k < kJpegBlockSize) {
      lookup = reader.peek_lookup();
      const CodedValue& coded = ac.coded[lookup];
      if (coded.length != 0) {
        reader.skip(coded.length);
        k += coded.run;
        if (k > 63) return -1;
        out[k * stride] = coded.value;
        last_value = k++;
        continue;
      }
      const int rs = reader.decode_after_lookup(coded, ac);
      if (rs < 0) return -1;
      int r = rs >> 4;
      int s = rs & 15;
      if (s == 0) {
        if (rs == 0xF0) {
          if (k + 16 > kJpegBlockSize) return -1;
          k += 16;
          continue;
        }
        // Only EOB is rebuilt; the other size-0 codes end a block too.
        if (rs != 0x00) inefficient();
        break;
      }
      k += r;
      if (k > 63) return -1;
      out[k * stride] = static_cast<int16_t>(extend(reader.get(s), s));
      last_value = k++;
    }
    // Zeros coded with ZRL and then EOB are rebuilt as a bare EOB.
    if (k >= 2 && last_value != k - 1) inefficient();
    return k;
  }

  // Reads the length of an EOB run whose symbol had run bits r and checks
  // it against the blocks that are left.
  ORRISK_ALWAYS_INLINE bool read_eob_run(ScanBitReader& reader, int r, bool first_symbol, bool after_zrl, int32_t scan_left, int32_t interval_left,
                    uint16_t max_run, int32_t* n) {
    *n = (1 << r) + static_cast<int32_t>(reader.get(r));
    if (*n - 1 > interval_left || *n - 1 > scan_left) return false;
    // A run right after an unfinished one would have been merged with it.
    if (first_symbol && last_run_ > 0 && last_run_ < max_run) inefficient();
    if (after_zrl) inefficient();
    last_run_ = *n;
    return true;
  }

  // The first and refinement AC walks with the reader's state in locals.
  bool decode_ac_first(const JpegComponent& c, int16_t* base, size_t stride, int32_t scan_left, int32_t interval_left) {
    ScanBitReader reader = reader_;
    const bool ok = decode_ac_first_with(reader, c, base, stride, scan_left, interval_left);
    reader_ = reader;
    return ok;
  }

  bool decode_ac_refine(const JpegComponent& c, int16_t* base, size_t stride, uint64_t history, int32_t scan_left,
                        int32_t interval_left) {
    ScanBitReader reader = reader_;
    const bool ok = decode_ac_refine_with(reader, c, base, stride, history, scan_left, interval_left);
    reader_ = reader;
    return ok;
  }

  ORRISK_ALWAYS_INLINE bool decode_ac_first_with(ScanBitReader& reader, const JpegComponent& c, int16_t* base, size_t stride,
                                        int32_t scan_left, int32_t interval_left) {
    if (eob_run_ > 0) {
      --eob_run_;
      return true;
    }
    const ScanInfo& scan = state_.scan;
    const FastHuffman& ac = fast_[1][c.ac_table];
    const int scale = 1 << scan.al;
    int k = scan.ss;
    bool first = true;
    bool after_zrl = false;
    while (k <= scan.se) {
      const CodedValue& coded = ac.coded[reader.peek_lookup()];
      if (coded.length != 0) {
        reader.skip(coded.length);
        k += coded.run;
        if (k > scan.se) return false;
        int32_t v = coded.value * scale;
        if (!fits16(v)) return false;
        base[k * stride] = static_cast<int16_t>(v);
        ++k;
        after_zrl = false;
        first = false;
        continue;
      }
      const int rs = reader.decode_after_lookup(coded, ac);
      if (rs < 0) return false;
      int r = rs >> 4;
      int s = rs & 15;
      if (s != 0) {
        k += r;
        if (k > scan.se) return false;
        int32_t v = extend(reader.get(s), s) * scale;
        if (!fits16(v)) return false;
        base[k * stride] = static_cast<int16_t>(v);
        ++k;
        after_zrl = false;
      } else if (r == 15) {
        if (k + 16 > scan.se + 1) return false;
        k += 16;
        after_zrl = true;
      } else {
        int32_t n;
        if (!read_eob_run(reader, r, first, after_zrl, scan_left, interval_left, state_.code_tables[1][c.ac_table].max_eob_run,
                          &n)) {
          return false;
        }
        eob_run_ = n - 1;
        return true;
      }
      first = false;
    }
    // ZRLs that fill the band are rebuilt as an EOB.
    if (after_zrl) inefficient();
    last_run_ = 0;
    return true;
  }

  // A correction bit of a coefficient that already had a value: when set
  // and the bit p1 is still clear, the magnitude grows by p1. Worked out
  // without a jump, since the bits are as likely 0 as 1.
  static bool correct(int16_t* coefficient, uint32_t bit, int32_t p1) {
    const int32_t c = *coefficient;
    const int32_t step = c < 0 ? -p1 : p1;
    const int32_t apply = static_cast<int32_t>(bit & static_cast<uint32_t>((c & p1) == 0));
    const int32_t v = c + (step & -apply);
    if (!fits16(v)) return false;
    *coefficient = static_cast<int16_t>(v);
    return true;
  }

  // `history`: bit k set when band entry k was non-zero before this scan.
  ORRISK_ALWAYS_INLINE bool decode_ac_refine_with(ScanBitReader& reader, const JpegComponent& c, int16_t* base, size_t stride,
                                         uint64_t history, int32_t scan_left, int32_t interval_left) {
    const ScanInfo& scan = state_.scan;
    const FastHuffman& ac = fast_[1][c.ac_table];
    const int32_t p1 = 1 << scan.al;
    int k = scan.ss;
    if (eob_run_ == 0) {
      bool first = true;
      bool after_zrl = false;
      for (; k <= scan.se; ++k) {
        int r;
        int s;
        int32_t value = 0;
        const uint32_t lookup = reader.peek_lookup();
        const CodedValue& coded = ac.coded[lookup];
        if (coded.length != 0) {
          // A run/size code with its value bits: size 1 gives the sign,
          // and only size 1 gives the values 1 and -1.
          if (coded.value != 1 && coded.value != -1) return false;
          reader.skip(coded.length);
          r = coded.run;
          s = 1;
          value = coded.value > 0 ? p1 : -p1;
          after_zrl = false;
        } else {
          const int rs = reader.decode_after_lookup(coded, ac);
          if (rs < 0) return false;
          r = rs >> 4;
          s = rs & 15;
          if (s != 0) {
            if (s != 1) return false;
            value = reader.get(1) ? p1 : -p1;
            after_zrl = false;
          }
        }
        if (s == 0) {
          if (r != 15) {
            int32_t n;
            if (!read_eob_run(reader, r, first, after_zrl, scan_left, interval_left,
                              state_.code_tables[1][c.ac_table].max_eob_run, &n)) {
              return false;
            }
            eob_run_ = n;
            break;
          }
          after_zrl = true;
        }
        first = false;
        // Correction bits of the coefficients passed on the way to the r-th
        // zero-history coefficient; positions from k on still hold what the
        // earlier scans left, so `history` tells which are non-zero.
        bool found = false;
        while (k <= scan.se) {
          uint64_t ahead = history & (~uint64_t{0} << k);
          int next = ahead != 0 ? __builtin_ctzll(ahead) : 64;
          int zeros = (next < scan.se + 1 ? next : scan.se + 1) - k;
          if (r < zeros) {
            k += r;
            found = true;
            break;
          }
          r -= zeros;
          if (next > scan.se) break;
          if (!correct(base + next * stride, reader.get(1), p1)) return false;
          k = next + 1;
        }
        if (!found) return false;
        if (value != 0) base[k * stride] = static_cast<int16_t>(value);
      }
      if (eob_run_ == 0) {
        if (after_zrl) inefficient();
        last_run_ = 0;
        return true;
      }
    }
    // One correction bit per coefficient that already had a value.
    if (!correct_all(reader, base, stride, k <= 63 ? history & (~uint64_t{0} << k) : 0, p1)) return false;
    --eob_run_;
    return true;
  }

  // Correction bits of the entries marked in `entries`, in order, taken
  // from a 32-bit window; false at the first entry that leaves the 16-bit
  // range (its later entries are left untouched).
  ORRISK_ALWAYS_INLINE bool correct_all(ScanBitReader& reader, int16_t* base, size_t stride, uint64_t entries, int32_t p1) {
    while (entries != 0) {
      uint32_t bits = reader.peek32();
      int n = 0;
      for (; n < 32 && entries != 0; ++n, bits <<= 1, entries &= entries - 1) {
        if (!correct(base + __builtin_ctzll(entries) * stride, bits >> 31, p1)) return false;
      }
      reader.skip(n);
    }
    return true;
  }

  JpegCodecState& state_;
  ScanBitReader reader_;
  FastHuffman fast_[2][4] = {};
  bool split_ = false;
  int scan_number_ = 0;
  size_t rst_index_ = 0;
  uint32_t scan_markers_ = 0;
  int32_t predictor_[kJpegMaxComponents] = {0, 0, 0, 0};
  int32_t eob_run_ = 0;
  int32_t last_run_ = 0;
  int32_t interval_left_ = 0;
  BlockRows rows_[kJpegMaxComponents];
  bool fresh_[kJpegMaxComponents] = {true, true, true, true};
  // Per component and zigzag index: the Al of the last scan that coded it,
  // -1 before any.
  int8_t coded_bits_[kJpegMaxComponents][kJpegBlockSize];
};

}  // namespace

bool decode_scans(JpegCodecState& state) {
  std::vector<uint8_t>& data = state.parts.huffman_data;
  const size_t size = data.size();
  data.resize(size + kReadPadding, 0);
  bool ok;
  {
    std::unique_ptr<ScanDecoder> decoder(new ScanDecoder(state));
    ok = decoder->run();
  }
  data.resize(size);
  return ok;
}

}  // namespace orrisk
