// Huffman decoding of the scans into the coefficient store. Codes are read
// through a lookup on the next nine bits, falling back to the tree for the
// few longer codes, with the symbols and errors of a walk through the tree.
#include "jpeg/jpeg_scan_decode.h"

#include <cstring>

#include "jpeg/jpeg_messages.h"
#include "jpeg/jpeg_parse.h"

namespace orrisk {

namespace {

constexpr int kLookupBits = 9;
constexpr uint16_t kLongCode = 0x8000;
// Zero bytes behind the data so that a four-byte load never leaves it.
constexpr size_t kReadPadding = 8;

// Lookup entry: 0 = invalid code, kLongCode | node = code longer than
// kLookupBits continuing at that tree node, else length << 8 | symbol.
struct FastHuffman {
  uint16_t entry[1 << kLookupBits];
  const HuffmanDecodeTree* tree;
};

void build_fast_huffman(const HuffmanDecodeTree& tree, FastHuffman* fast) {
  fast->tree = &tree;
  for (int v = 0; v < (1 << kLookupBits); ++v) {
    int node = 0;
    uint16_t e = 0;
    int d = 0;
    for (; d < kLookupBits; ++d) {
      uint16_t c = tree.child[(v >> (kLookupBits - 1 - d)) & 1][node];
      if (c == 0) break;
      if (c >= 256) {
        e = static_cast<uint16_t>(((d + 1) << 8) | (c - 256));
        break;
      }
      node = c;
    }
    if (d == kLookupBits) e = static_cast<uint16_t>(kLongCode | node);
    fast->entry[v] = e;
  }
}

// Most-significant-bit-first reader over the Huffman data with the
// behaviour of the core BitReader: zeros past the end, counted as overrun.
class ScanBitReader {
 public:
  ScanBitReader(const uint8_t* data, int64_t size) : data_(data), size_(size) {}

  // Next 16 bits, zeros past the end.
  uint32_t peek16() const {
    int64_t byte = bit_position_ >> 3;
    if (byte >= size_) return 0;
    const uint8_t* p = data_ + byte;
    uint32_t w = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                 (static_cast<uint32_t>(p[2]) << 8) | p[3];
    return (w << (bit_position_ & 7)) >> 16;
  }

  uint32_t get(int n) {
    if (n == 0) return 0;
    uint32_t v = peek16() >> (16 - n);
    bit_position_ += n;
    return v;
  }

  // Symbol of the next code, or -1 for an invalid code.
  int decode(const FastHuffman& table) {
    uint32_t w = peek16();
    uint16_t e = table.entry[w >> (16 - kLookupBits)];
    if (e == 0) return -1;
    if ((e & kLongCode) == 0) {
      bit_position_ += e >> 8;
      return e & 0xFF;
    }
    int node = e & 0xFF;
    for (int d = kLookupBits; d < 16; ++d) {
      uint16_t c = table.tree->child[(w >> (15 - d)) & 1][node];
      if (c == 0) return -1;
      if (c >= 256) {
        bit_position_ += d + 1;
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
    if ((bit_position_ & 7) == 0 || at_end()) return -1;
    int left = 8 - static_cast<int>(bit_position_ & 7);
    uint32_t bits = data_[bit_position_ >> 3] & ((1u << left) - 1);
    bit_position_ = (bit_position_ + 7) & ~int64_t{7};
    if (bits == 0) return 0;
    if (bits == (1u << left) - 1) return 1;
    return 2;
  }

  bool at_end() const { return bit_position_ >= 8 * size_; }
  int64_t overrun_bits() const { return at_end() ? bit_position_ - 8 * size_ : 0; }
  int64_t byte_position() const { return bit_position_ >> 3; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t bit_position_ = 0;
};

inline int32_t extend(uint32_t v, int s) {
  return s == 0 ? 0 : (v < (1u << (s - 1)) ? static_cast<int32_t>(v) - (1 << s) + 1 : static_cast<int32_t>(v));
}

inline bool fits16(int32_t v) { return v >= -32767 && v <= 32767; }

enum class ScanKind { sequential, dc_first, dc_refine, ac_first, ac_refine };

class ScanDecoder {
 public:
  explicit ScanDecoder(JpegCodecState& state)
      : state_(state),
        reader_(state.parts.huffman_data.data(),
                static_cast<int64_t>(state.parts.huffman_data.size()) - static_cast<int64_t>(kReadPadding)) {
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
        for (int c = 0; c < 2; ++c) {
          for (int i = 0; i < 4; ++i) build_fast_huffman(state_.decode_trees[c][i], &fast_[c][i]);
        }
      } else if (marker == 0xDA) {
        ok = decode_scan();
        ++scan_number_;
      }
      return ok;
    });
    if (!ok) return false;
    if (reader_.overrun_bits() != 0) jpeg_set_error(state_, kLevelWarning, kJpegMsgTruncated);
    if (!reader_.at_end()) jpeg_set_error(state_, kLevelWarning, kJpegMsgSurplus);
    return state_.error_level == kLevelNone;
  }

 private:
  bool decode_error(int32_t unit) {
    return jpeg_set_error(state_, kLevelError, kJpegMsgDecodeError, scan_number_, unit);
  }
  void inefficient() { jpeg_set_error(state_, kLevelWarning, kJpegMsgInefficient); }

  ScanKind kind() const {
    const ScanInfo& scan = state_.scan;
    if (state_.frame_type != 2) return ScanKind::sequential;
    if (scan.component_count > 1 || scan.se == 0) return scan.ah == 0 ? ScanKind::dc_first : ScanKind::dc_refine;
    return scan.ah == 0 ? ScanKind::ac_first : ScanKind::ac_refine;
  }

  bool tables_present(ScanKind k) {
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
        jpeg_set_error(state_, kLevelWarning, kJpegMsgPadBits);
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
    if (reader_.byte_position() > end) jpeg_set_error(state_, kLevelWarning, kJpegMsgTruncated);
    if (reader_.byte_position() < end) jpeg_set_error(state_, kLevelWarning, kJpegMsgSurplus);
    return true;
  }

  bool decode_scan() {
    const ScanInfo& scan = state_.scan;
    ScanKind k = kind();
    if (!tables_present(k)) return jpeg_set_error(state_, kLevelError, kJpegMsgTableMissing, scan_number_);
    scan_markers_ = 0;
    start_interval();
    if (scan.component_count > 1) {
      int32_t mcu = 0;
      for (;;) {
        for (int j = 0; j < scan.component_count; ++j) {
          int component = scan.component[j];
          const JpegComponent& c = state_.components[component];
          for (int b = 0; b < c.blocks_per_mcu; ++b) {
            int32_t index = mcu_block_index(state_, component, mcu, b);
            if (!decode_unit(k, component, j, index, 0, 0)) return decode_error(mcu);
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
      int32_t scan_left = c.real_block_count - walk.done - 1;
      int32_t interval_left = state_.restart_interval > 0 ? interval_left_ - 1 : scan_left;
      if (!decode_unit(k, component, 0, walk.index, scan_left, interval_left)) return decode_error(walk.index);
      int32_t unit = walk.index;
      int status = walk.next(c, state_.restart_interval, &interval_left_);
      if (status == 0) continue;
      if (!end_interval(status == 2, unit)) return false;
      if (status == 2) return true;
      start_interval();
    }
  }

  // One block; `scan_left` and `interval_left` are the blocks that follow
  // it in the scan and in the restart interval (AC scans only).
  bool decode_unit(ScanKind k, int component, int scan_component, int32_t index, int32_t scan_left,
                   int32_t interval_left) {
    JpegComponent& c = state_.components[component];
    const int al = state_.scan.al;
    switch (k) {
      case ScanKind::sequential: {
        int32_t block[kJpegBlockSize];
        std::memset(block, 0, sizeof(block));
        int end = decode_block(fast_[0][c.dc_table], fast_[1][c.ac_table], block);
        if (end < 0) return false;
        int32_t dc = predictor_[scan_component] + block[0];
        if (!fits16(dc)) return false;
        predictor_[scan_component] = dc;
        block[0] = dc;
        int16_t* base = c.coefficients.get() + index;
        const size_t stride = static_cast<size_t>(c.block_count);
        for (int i = 0; i < end; ++i) base[i * stride] = static_cast<int16_t>(block[i]);
        return true;
      }
      case ScanKind::dc_first: {
        int s = reader_.decode(fast_[0][c.dc_table]);
        if (s < 0 || s > 15) return false;
        int32_t dc = predictor_[scan_component] + extend(reader_.get(s), s);
        int32_t value = dc * (1 << al);
        if (!fits16(dc) || !fits16(value)) return false;
        predictor_[scan_component] = dc;
        c.plane(0)[index] = static_cast<int16_t>(value);
        return true;
      }
      case ScanKind::dc_refine:
        if (reader_.get(1)) c.plane(0)[index] = static_cast<int16_t>(c.plane(0)[index] | (1 << al));
        return true;
      case ScanKind::ac_first:
        return decode_ac_first(c, index, scan_left, interval_left);
      case ScanKind::ac_refine:
        return decode_ac_refine(c, index, scan_left, interval_left);
    }
    return false;
  }

  // Sequential block into `block` (zigzag order, DC as the difference).
  // Returns the end position or -1 for an invalid code.
  int decode_block(const FastHuffman& dc, const FastHuffman& ac, int32_t* block) {
    int s = reader_.decode(dc);
    if (s < 0 || s > 15) return -1;
    block[0] = extend(reader_.get(s), s);
    int k = 1;
    while (k < kJpegBlockSize) {
      int rs = reader_.decode(ac);
      if (rs < 0) return -1;
      int r = rs >> 4;
      s = rs & 15;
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
      block[k++] = extend(reader_.get(s), s);
    }
    // Zeros coded with ZRL and then EOB are rebuilt as a bare EOB.
    if (k >= 2 && block[k - 1] == 0) inefficient();
    return k;
  }

  // Reads the length of an EOB run whose symbol had run bits r and checks
  // it against the blocks that are left.
  bool read_eob_run(int r, bool first_symbol, bool after_zrl, int32_t scan_left, int32_t interval_left,
                    uint16_t max_run, int32_t* n) {
    *n = (1 << r) + static_cast<int32_t>(reader_.get(r));
    if (*n - 1 > interval_left || *n - 1 > scan_left) return false;
    // A run right after an unfinished one would have been merged with it.
    if (first_symbol && last_run_ > 0 && last_run_ < max_run) inefficient();
    if (after_zrl) inefficient();
    last_run_ = *n;
    return true;
  }

  bool decode_ac_first(JpegComponent& c, int32_t index, int32_t scan_left, int32_t interval_left) {
    if (eob_run_ > 0) {
      --eob_run_;
      return true;
    }
    const ScanInfo& scan = state_.scan;
    const FastHuffman& ac = fast_[1][c.ac_table];
    const int scale = 1 << scan.al;
    const size_t stride = static_cast<size_t>(c.block_count);
    int16_t* base = c.coefficients.get() + index;
    int k = scan.ss;
    bool first = true;
    bool after_zrl = false;
    while (k <= scan.se) {
      int rs = reader_.decode(ac);
      if (rs < 0) return false;
      int r = rs >> 4;
      int s = rs & 15;
      if (s != 0) {
        k += r;
        if (k > scan.se) return false;
        int32_t v = extend(reader_.get(s), s) * scale;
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
        if (!read_eob_run(r, first, after_zrl, scan_left, interval_left, state_.code_tables[1][c.ac_table].max_eob_run,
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

  bool refine(int16_t* coefficient, int32_t p1) {
    if (reader_.get(1) && (*coefficient & p1) == 0) {
      int32_t v = *coefficient >= 0 ? *coefficient + p1 : *coefficient - p1;
      if (!fits16(v)) return false;
      *coefficient = static_cast<int16_t>(v);
    }
    return true;
  }

  bool decode_ac_refine(JpegComponent& c, int32_t index, int32_t scan_left, int32_t interval_left) {
    const ScanInfo& scan = state_.scan;
    const FastHuffman& ac = fast_[1][c.ac_table];
    const int32_t p1 = 1 << scan.al;
    const size_t stride = static_cast<size_t>(c.block_count);
    int16_t* base = c.coefficients.get() + index;
    int k = scan.ss;
    if (eob_run_ == 0) {
      bool first = true;
      bool after_zrl = false;
      for (; k <= scan.se; ++k) {
        int rs = reader_.decode(ac);
        if (rs < 0) return false;
        int r = rs >> 4;
        int s = rs & 15;
        int32_t value = 0;
        if (s != 0) {
          if (s != 1) return false;
          value = reader_.get(1) ? p1 : -p1;
          after_zrl = false;
        } else if (r != 15) {
          int32_t n;
          if (!read_eob_run(r, first, after_zrl, scan_left, interval_left,
                            state_.code_tables[1][c.ac_table].max_eob_run, &n)) {
            return false;
          }
          eob_run_ = n;
          break;
        } else {
          after_zrl = true;
        }
        first = false;
        // Correction bits of the coefficients passed on the way to the r-th
        // zero-history coefficient.
        bool found = false;
        for (; k <= scan.se; ++k) {
          int16_t* coefficient = base + k * stride;
          if (*coefficient != 0) {
            if (!refine(coefficient, p1)) return false;
          } else if (--r < 0) {
            found = true;
            break;
          }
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
    for (; k <= scan.se; ++k) {
      int16_t* coefficient = base + k * stride;
      if (*coefficient != 0 && !refine(coefficient, p1)) return false;
    }
    --eob_run_;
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
