// Splitting a JPEG into its parts and interpreting its marker segments.
#include "jpeg/jpeg_parse.h"

#include <cstring>

#include "jpeg/jpeg_model.h"
#include "jpeg/velmar_messages.h"

namespace orrisk {

namespace {

// Splits a JPEG stream into a header of whole marker segments, scan data with the stuffing bytes
// removed, restart marker positions and trailing bytes, then derives the image geometry and
// allocates the coefficient storage. read_jpeg does the splitting and hands over to setup_image,
// which walks the stored header and sends the frame-wide segments through parse_segment. Results
// and errors collect in the shared JpegCodecState. A scan segment can be interpreted only after
// the frame segment, because it looks up its components in what the frame left behind.
// strip_metadata rewrites the stored header without its nonessential segments.
constexpr int kMarkerSof0 = 0xC0;
constexpr int kMarkerSof1 = 0xC1;
constexpr int kMarkerSof2 = 0xC2;
constexpr int kMarkerDht = 0xC4;
constexpr int kMarkerEoi = 0xD9;
constexpr int kMarkerSos = 0xDA;
constexpr int kMarkerDqt = 0xDB;
constexpr int kMarkerDri = 0xDD;
constexpr int kMarkerCom = 0xFE;

// Per-component coefficient planes are indexed with 32-bit block indices
// times 64; a frame needing more than this cannot be held.
constexpr int64_t kMaxBlocksPerComponent = (int64_t{1} << 31) / kJpegBlockSize - 1;

// Grows the buffer by one chunk per read and trims it to what arrived; a read shorter than a chunk
// counts as the end of the input. Giving up near INT32_MAX keeps the total, and the two bytes
// read_jpeg adds to it, within int32_t.
bool read_all(DataStream& input, std::vector<uint8_t>* out) {
  constexpr int32_t kChunk = 65536;
  for (;;) {
    size_t old_size = out->size();
    out->resize(old_size + kChunk);
    int32_t got = input.read(out->data() + old_size, 1, kChunk);
    if (got < 0) got = 0;
    out->resize(old_size + static_cast<size_t>(got));
    if (got < kChunk) return true;
    if (out->size() > static_cast<size_t>(INT32_MAX) - kChunk) return false;
  }
}

// The segment pointer starts at the 0xFF byte, so the payload begins at s[4], after the marker
// code and the two length bytes. A component count of zero passes here and is refused later by
// setup_image.
bool parse_frame(JpegCodecState& state, int marker, const uint8_t* s, int32_t size) {
  if (size < 10) return state.set_error(kLevelError, VelmarMessage::segment_size, marker);
  state.frame_type = marker == kMarkerSof2 ? 2 : 1;
  if (s[4] != 8) return state.set_error(kLevelError, VelmarMessage::precision, s[4]);
  // Two-byte fields are big-endian: bytes 0x01 0xE0 give a height of 480.
  state.height = (s[5] << 8) | s[6];
  state.width = (s[7] << 8) | s[8];
  if (state.width == 0 || state.height == 0) {
    return state.set_error(kLevelError, VelmarMessage::resolution, state.width, state.height);
  }
  int count = s[9];
  if (count > kJpegMaxComponents) return state.set_error(kLevelError, VelmarMessage::too_many_components, count);
  // The segment must hold every component it announces.
  if (size < 10 + 3 * count) return state.set_error(kLevelError, VelmarMessage::segment_size, marker);
  // Stored only once the length check has passed, so the loop below stays inside the segment.
  state.component_count = count;
  for (int i = 0; i < count; ++i) {
    JpegComponent& c = state.components[i];
    c.id = s[10 + 3 * i];
    // One byte holds both sampling factors, horizontal in the high four bits: 0x21 means h = 2, v
    // = 1. Zero factors are accepted here and refused in setup_image.
    c.h = s[11 + 3 * i] >> 4;
    c.v = s[11 + 3 * i] & 15;
    c.quant_table = s[12 + 3 * i];
  }
  return true;
}

// One segment may carry several tables back to back, so the loop runs until the segment is used
// up. An entry takes 1 + 64 bytes with 8-bit values or 1 + 128 with 16-bit ones, and its length is
// checked before any value is read.
bool parse_dqt(JpegCodecState& state, const uint8_t* s, int32_t size) {
  int32_t p = 4;
  while (p < size) {
    int precision = s[p] >> 4;
    int table = s[p] & 15;
    if (precision > 1 || table > 3) return state.set_error(kLevelError, VelmarMessage::dqt_size);
    int32_t length = precision == 0 ? 65 : 129;
    if (length > size - p) return state.set_error(kLevelError, VelmarMessage::dqt_size);
    uint16_t* q = state.quant_tables[table];
    for (int i = 0; i < kJpegBlockSize; ++i) {
      uint16_t value =
          precision == 0 ? s[p + 1 + i] : static_cast<uint16_t>((s[p + 1 + 2 * i] << 8) | s[p + 2 + 2 * i]);
      q[i] = value;
      // A zero value ends the copy. When it is the first value, entry 0 becomes zero, which
      // setup_image takes as an undefined table.
      if (value == 0) break;
    }
    p += length;
  }
  return true;
}

// Builds the canonical codes, the largest EOB run and the decoding tree of
// one table. Refuses counts that over-fill the code space, more than 256
// symbols and trees that need more nodes than the node numbers can hold.
bool build_huffman_table(JpegCodecState& state, int table_class, int id, const uint8_t* counts,
                         const uint8_t* symbols) {
  HuffmanCodeTable& table = state.code_tables[table_class][id];
  HuffmanDecodeTree& tree = state.decode_trees[table_class][id];
  // A table number may be defined again later in the file, so codes from the earlier definition
  // must be cleared first. In both structures zero means "absent".
  std::memset(&table, 0, sizeof(table));
  std::memset(&tree, 0, sizeof(tree));
  uint32_t code = 0;
  int n = 0;
  for (int k = 1; k <= 16; ++k) {
    for (int i = 0; i < counts[k - 1]; ++i) {
      // A k-bit code must be below 2^k. With two codes of length 1 already given out, code is 2
      // and a third is refused.
      if (code >= (1u << k)) return state.set_error(kLevelError, VelmarMessage::dht_size);
      // Neither the symbol count nor the bounds of the symbol array are checked here; parse_dht
      // has done both before the call.
      int symbol = symbols[n++];
      table.code[symbol] = static_cast<uint16_t>(code);
      table.length[symbol] = static_cast<uint16_t>(k);
      ++code;
    }
    // Moving on to the next length appends a zero bit. With two codes of length 2 and one of
    // length 3, the codes are 00, 01 and then, from 2 shifted to 4, 100.
    code <<= 1;
  }
  table.max_eob_run = 0;
  // Symbol 16 * r stands for an end-of-band run with r extra bits, so the highest r that has a
  // code sets the limit: r = 14 gives 32767, r = 1 gives 3. With symbol 0 alone the limit is 1.
  for (int r = 14; r >= 1; --r) {
    if (table.length[16 * r] != 0) {
      table.max_eob_run = static_cast<uint16_t>((1u << (r + 1)) - 1);
      break;
    }
  }
  if (table.max_eob_run == 0 && table.length[0] != 0) table.max_eob_run = 1;

  // Node 0 is the root and no link leads back to it, so 0 can mark an empty child. Values 1 to 255
  // name inner nodes, and 256 or more is a leaf holding the symbol plus 256.
  int next_node = 1;
  for (int s = 0; s < 256; ++s) {
    int length = table.length[s];
    if (length == 0) continue;
    int node = 0;
    // Walks the leading bits from the top and creates missing nodes. The last bit is left for the
    // leaf: for code 100, the bits 1 and 0 pick inner nodes and the final 0 stores the symbol.
    for (int b = length - 1; b >= 1; --b) {
      int bit = (table.code[s] >> b) & 1;
      uint16_t child = tree.child[bit][node];
      if (child == 0) {
        if (next_node > 255) return state.set_error(kLevelError, VelmarMessage::dht_size);
        child = static_cast<uint16_t>(next_node++);
        tree.child[bit][node] = child;
      } else if (child >= 256) {
        // Cannot happen with a prefix-free code; never walk through a leaf.
        return state.set_error(kLevelError, VelmarMessage::dht_size);
      }
      node = child;
    }
    tree.child[table.code[s] & 1][node] = static_cast<uint16_t>(s + 256);
  }
  // Reached only when both the codes and the tree are complete.
  state.table_defined[table_class][id] = true;
  return true;
}

// Each table is a class and number byte, 16 counts, then as many symbols as the counts add up to.
// The sum is checked against the rest of the segment first, because build_huffman_table reads the
// symbols unchecked.
bool parse_dht(JpegCodecState& state, const uint8_t* s, int32_t size) {
  int32_t p = 4;
  while (p < size) {
    int table_class = s[p] >> 4;
    int id = s[p] & 15;
    if (table_class > 1 || id > 3) return state.set_error(kLevelError, VelmarMessage::dht_size);
    if (size - p < 17) return state.set_error(kLevelError, VelmarMessage::dht_size);
    int total = 0;
    for (int k = 0; k < 16; ++k) total += s[p + 1 + k];
    if (total > 256 || total > size - p - 17) return state.set_error(kLevelError, VelmarMessage::dht_size);
    if (!build_huffman_table(state, table_class, id, s + p + 1, s + p + 17)) return false;
    p += 17 + total;
  }
  return true;
}

// Fills state.scan and sets the Huffman table numbers in the components this scan names; other
// components keep theirs. With no frame parsed yet component_count is 0, so any scan is refused.
bool parse_sos(JpegCodecState& state, const uint8_t* s, int32_t size) {
  if (size < 5) return state.set_error(kLevelError, VelmarMessage::segment_size, kMarkerSos);
  int count = s[4];
  if (count > state.component_count || count == 0) {
    return state.set_error(kLevelError, VelmarMessage::scan_components, count, state.component_count);
  }
  // Five bytes up to and including the count, two per component, and three for the spectral and
  // approximation fields.
  if (size < 8 + 2 * count) return state.set_error(kLevelError, VelmarMessage::segment_size, kMarkerSos);
  ScanInfo& scan = state.scan;
  scan.component_count = count;
  for (int j = 0; j < count; ++j) {
    int id = s[5 + 2 * j];
    int index = -1;
    for (int i = 0; i < state.component_count; ++i) {
      if (state.components[i].id == id) {
        index = i;
        break;
      }
    }
    if (index < 0) return state.set_error(kLevelError, VelmarMessage::component_id);
    // A component named twice would be coded twice per MCU, which the
    // coefficient store cannot hold.
    for (int i = 0; i < j; ++i) {
      if (scan.component[i] == index) return state.set_error(kLevelError, VelmarMessage::component_id);
    }
    // Stores the position in state.components, not the id from the file, so later code can index
    // directly.
    scan.component[j] = index;
    int dc = s[6 + 2 * j] >> 4;
    int ac = s[6 + 2 * j] & 15;
    if (dc > 3 || ac > 3) return state.set_error(kLevelError, VelmarMessage::table_number);
    state.components[index].dc_table = dc;
    state.components[index].ac_table = ac;
  }
  scan.ss = s[5 + 2 * count];
  scan.se = s[6 + 2 * count];
  scan.ah = s[7 + 2 * count] >> 4;
  scan.al = s[7 + 2 * count] & 15;
  if (scan.se < scan.ss || scan.ss > 63 || scan.se > 63) return state.set_error(kLevelError, VelmarMessage::spectral);
  if (scan.ah > 11 || scan.al > 11) return state.set_error(kLevelError, VelmarMessage::approximation);
  return true;
}

// calloc supplies zeroed memory and returns null on failure instead of throwing, so the caller has
// to test the result.
template <typename T>
std::unique_ptr<T[], FreeDeleter> zeroed_array(int64_t count) {
  return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(std::calloc(static_cast<size_t>(count), sizeof(T))));
}

}  // namespace

// The size counts the 0xFF, the marker code and the length field as well as the payload, hence the
// minimum of 4.
bool parse_segment(JpegCodecState& state, int marker, const uint8_t* segment, int32_t size) {
  if (size < 4) return state.set_error(kLevelError, VelmarMessage::segment_size, marker);
  switch (marker) {
    case kMarkerSof0:
    case kMarkerSof1:
    case kMarkerSof2:
      return parse_frame(state, marker, segment, size);
    case kMarkerDht:
      return parse_dht(state, segment, size);
    case kMarkerSos:
      return parse_sos(state, segment, size);
    case kMarkerDqt:
      return parse_dqt(state, segment, size);
    case kMarkerDri:
      if (size < 6) return state.set_error(kLevelError, VelmarMessage::segment_size, marker);
      state.restart_interval = (segment[4] << 8) | segment[5];
      return true;
    case 0xD8:
      return state.set_error(kLevelError, VelmarMessage::soi_out_of_place);
    case kMarkerEoi:
      return state.set_error(kLevelError, VelmarMessage::eoi_out_of_place);
    default:
      break;
  }
  if (marker >= 0xD0 && marker <= 0xD7) return state.set_error(kLevelError, VelmarMessage::rst_out_of_place);
  if (const char* refused = jpeg_refused_frame_message(marker)) {
    return state.set_error(kLevelError, refused);
  }
  if ((marker >= 0xE0 && marker <= 0xEF) || marker == kMarkerCom) return true;
  // An unknown marker is only worth a warning, so the result is an explicit true and parsing goes
  // on.
  state.set_error(kLevelWarning, VelmarMessage::unknown_marker, marker);
  return true;
}

// Each marker except end-of-image is taken to have a length field. The start-of-image marker has
// none, so the stream must already stand behind it; those two bytes are added back in jpeg_size.
bool read_jpeg(JpegCodecState& state, DataStream& input) {
  JpegParts& parts = state.parts;
  parts = JpegParts();
  std::vector<uint8_t> data;
  if (!read_all(input, &data)) return state.set_error(kLevelError, VelmarMessage::out_of_memory);
  const uint8_t* in = data.data();
  const size_t n = data.size();
  size_t p = 0;
  parts.header.reserve(4096);
  parts.huffman_data.reserve(n + 16);  // room for the decoder's zero padding
  // Starts with 0 and gains the end offset of each finished scan, so scan i covers the bytes from
  // entry i to entry i + 1.
  parts.split_scan_offsets.push_back(0);
  int marker = 0;
  bool reached_eoi = false;

  for (;;) {
    // A marker: 0xFF and its code.
    if (n - p < 2) break;
    int b0 = in[p];
    int b1 = in[p + 1];
    p += 2;
    if (b0 != 0xFF) {
      // Tolerated once after a comment whose length field is two short.
      if (marker != kMarkerCom || n - p < 2 || in[p] != 0xFF) {
        return state.set_error(kLevelError, VelmarMessage::segment_size, marker);
      }
      state.set_error(kLevelWarning, VelmarMessage::segment_size, marker);
      b1 = in[p + 1];
      p += 2;
    }
    marker = b1;
    if (marker == kMarkerEoi) {
      reached_eoi = true;
      break;
    }
    if (n - p < 2) break;
    // The length field counts itself but not the marker, so 2 is added: a field of 17 makes a
    // segment of 19 bytes. A field below 2 ends the loop without end-of-image, which is reported
    // as an unexpected end.
    int32_t size = ((in[p] << 8) | in[p + 1]) + 2;
    if (size < 4) break;
    if (static_cast<size_t>(size - 4) > n - p - 2) break;
    parts.header.push_back(0xFF);
    parts.header.push_back(static_cast<uint8_t>(marker));
    parts.header.insert(parts.header.end(), in + p, in + p + size - 2);
    p += static_cast<size_t>(size - 2);
    if (marker != kMarkerSos) continue;

    // Entropy-coded data of one scan.
    int r = 0;
    int t = 0;
    bool scan_ended = false;
    while (p < n) {
      size_t run = p;
      // Plain bytes in bulk.
      const void* ff = std::memchr(in + p, 0xFF, n - p);
      size_t stop = ff != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - in) : n;
      if (stop > run) {
        parts.huffman_data.insert(parts.huffman_data.end(), in + run, in + stop);
        t = 0;
        p = stop;
        if (p >= n) break;
      }
      if (n - p < 2) {
        p = n;
        break;
      }
      int next = in[p + 1];
      p += 2;
      // In scan data a real 0xFF is written as 0xFF 0x00. Only the 0xFF is kept, so stored offsets
      // refer to the unstuffed data, not to the file.
      if (next == 0x00) {
        parts.huffman_data.push_back(0xFF);
        t = 0;
      } else if (next == 0xD0 + (r & 7)) {
        parts.split_rst_offsets.push_back(static_cast<uint32_t>(parts.huffman_data.size()));
        ++r;
        ++t;
      } else {
        if (t > 0) {
          // The list stays empty until a scan first ends in restart markers, then gets zeros for
          // the scans before it. If that is the third scan, scan_count is still 2 and the list
          // becomes 0, 0, t.
          if (parts.trailing_rst.empty()) parts.trailing_rst.assign(static_cast<size_t>(parts.scan_count), 0);
          if (t > 255) {
            state.set_error(kLevelWarning, VelmarMessage::rst_overflow, t);
            t = 255;
          }
          parts.trailing_rst.push_back(static_cast<uint8_t>(t));
        } else if (!parts.trailing_rst.empty()) {
          parts.trailing_rst.push_back(0);
        }
        ++parts.scan_count;
        parts.split_rst_counts.push_back(static_cast<uint32_t>(r));
        parts.split_scan_offsets.push_back(static_cast<uint32_t>(parts.huffman_data.size()));
        marker = next;
        scan_ended = true;
        break;
      }
    }
    if (!scan_ended) break;  // the data ran out inside the scan
    // The byte that ended the scan is the next marker's code: step back so
    // the pair is read again as a marker.
    p -= 2;
  }

  // Every early break above, such as a cut-off segment or scan, ends up here because reached_eoi
  // is still false.
  if (!reached_eoi || parts.header.empty() || parts.huffman_data.empty()) {
    return state.set_error(kLevelError, VelmarMessage::unexpected_end);
  }
  if (p < n) parts.trailing_data.assign(in + p, in + n);
  state.jpeg_size = static_cast<int32_t>(n + 2);
  return setup_image(state);
}

bool setup_image(JpegCodecState& state, int64_t block_limit) {
  bool ok = true;
  walk_header(state.parts.header, [&](const uint8_t* segment, int32_t size) {
    int marker = segment[1];
    // Huffman tables, scan parameters and the restart interval can change from scan to scan, so
    // only segments that describe the whole image are applied here.
    if (marker == kMarkerDht || marker == kMarkerSos || marker == kMarkerDri) return true;
    // The result is kept in ok because the lambda's return value goes to walk_header, whose own
    // result is not used.
    ok = parse_segment(state, marker, segment, size);
    return ok;
  });
  if (!ok) return false;
  if (state.component_count == 0) return state.set_error(kLevelError, VelmarMessage::no_components);
  if (state.frame_type == 0) return state.set_error(kLevelError, VelmarMessage::header_incomplete);
  state.max_h = 0;
  state.max_v = 0;
  for (int i = 0; i < state.component_count; ++i) {
    const JpegComponent& c = state.components[i];
    // A table number above 3 names no table, like an undefined one.
    if (c.h <= 0 || c.v <= 0 || c.quant_table < 0 || c.quant_table > 3 || state.quant_tables[c.quant_table][0] == 0) {
      return state.set_error(kLevelError, VelmarMessage::header_incomplete);
    }
    if (c.h > state.max_h) state.max_h = c.h;
    if (c.v > state.max_v) state.max_v = c.v;
  }
  const int64_t mcu_width = 8 * static_cast<int64_t>(state.max_h);
  const int64_t mcu_height = 8 * static_cast<int64_t>(state.max_v);
  // Rounds up to whole MCUs. For width 100 and max_h 2 an MCU is 16 pixels wide, giving 115 / 16 =
  // 7 columns.
  state.mcu_columns = static_cast<int32_t>((state.width + mcu_width - 1) / mcu_width);
  state.mcu_rows = static_cast<int32_t>((state.height + mcu_height - 1) / mcu_height);
  const int64_t mcu_count = static_cast<int64_t>(state.mcu_columns) * state.mcu_rows;
  int64_t blocks = 0;
  for (int i = 0; i < state.component_count; ++i) {
    if (mcu_count * state.components[i].h * state.components[i].v > kMaxBlocksPerComponent) {
      return state.set_error(kLevelError, VelmarMessage::out_of_memory);
    }
    blocks += mcu_count * state.components[i].h * state.components[i].v;
  }
  // Checked before anything is allocated, so an image above the caller's limit costs no memory.
  if (blocks > block_limit) return state.set_error(kLevelError, VelmarMessage::truncated);
  // The narrowing cannot lose bits: both factors are at least 1, so the check above also bounds
  // mcu_count.
  state.mcu_count = static_cast<int32_t>(mcu_count);
  for (int i = 0; i < state.component_count; ++i) {
    JpegComponent& c = state.components[i];
    c.blocks_per_mcu = c.h * c.v;
    c.block_rows = state.mcu_rows * c.v;
    c.block_columns = state.mcu_columns * c.h;
    c.block_count = state.mcu_count * c.blocks_per_mcu;
    // The real counts cover just the blocks that contain image samples, without the padding to
    // whole MCUs. At width 100 and max_h 2, a component with h = 2 has 14 block columns but (200 +
    // 15) / 16 = 13 real ones.
    c.real_block_rows = static_cast<int32_t>((static_cast<int64_t>(state.height) * c.v + mcu_height - 1) / mcu_height);
    c.real_block_columns = static_cast<int32_t>((static_cast<int64_t>(state.width) * c.h + mcu_width - 1) / mcu_width);
    c.real_block_count = c.real_block_rows * c.real_block_columns;
    c.context_type = state.component_count == 4 ? 0 : i;
    const int64_t n = c.block_count;
    // 64 coefficients per block, while the arrays below hold one byte per block. Sizes follow the
    // padded block count, so padding blocks have storage too.
    c.coefficients = zeroed_array<int16_t>(n * kJpegBlockSize);
    c.nonzero_interior = zeroed_array<uint8_t>(n);
    c.nonzero_row = zeroed_array<uint8_t>(n);
    c.nonzero_column = zeroed_array<uint8_t>(n);
    c.extent_column = zeroed_array<uint8_t>(n);
    c.extent_row = zeroed_array<uint8_t>(n);
    if (!c.coefficients || !c.nonzero_interior || !c.nonzero_row || !c.nonzero_column || !c.extent_column ||
        !c.extent_row) {
      return state.set_error(kLevelError, VelmarMessage::out_of_memory);
    }
  }
  if (!state.settings_explicit) set_automatic_settings(state);
  return true;
}

// Copies the frame, table, scan and restart interval segments in their original order and drops
// the others, such as application data and comments. The copy goes to a separate vector because
// walk_header is still reading the old one.
bool strip_metadata(JpegCodecState& state) {
  std::vector<uint8_t> kept;
  kept.reserve(state.parts.header.size());
  walk_header(state.parts.header, [&](const uint8_t* segment, int32_t size) {
    int marker = segment[1];
    if (marker == kMarkerSof0 || marker == kMarkerSof1 || marker == kMarkerSof2 || marker == kMarkerDht ||
        marker == kMarkerSos || marker == kMarkerDqt || marker == kMarkerDri) {
      kept.insert(kept.end(), segment, segment + size);
    }
    return true;
  });
  state.parts.header.swap(kept);
  return true;
}

}  // namespace orrisk
