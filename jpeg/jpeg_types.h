// State of one JPEG conversion: the file split into its parts, the header
// model that the scan walkers apply segment by segment, and the coefficient
// store shared by the decoder, the preparation steps, the model and the
// re-encoder.
#ifndef JPEG_JPEG_TYPES_H_
#define JPEG_JPEG_TYPES_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/library_frame.h"

namespace orrisk {

constexpr int kJpegMaxComponents = 4;
constexpr int kJpegBlockSize = 64;
constexpr uint8_t kPadBitUnknown = 0xFF;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The file taken apart. Filled by read_jpeg when compressing, by the
// container decoder when decompressing.
struct JpegParts {
  // Every marker segment between SOI and EOI, whole (FF, code, length, payload).
  std::vector<uint8_t> header;
  // Entropy-coded bytes of all scans; stuffing and RST markers removed.
  std::vector<uint8_t> huffman_data;
  int32_t scan_count = 0;
  // Per scan: RST markers after the scan's last data byte. Empty = none
  // of the scans had any; otherwise one entry per scan.
  std::vector<uint8_t> trailing_rst;
  // Filled by encode_scans: scan_count + 1 offsets (last = total size).
  std::vector<uint32_t> scan_positions;
  // Filled by encode_scans: offsets of the byte before each RST marker,
  // then one entry holding the total size.
  std::vector<uint32_t> rst_positions;
  // Every byte after EOI.
  std::vector<uint8_t> trailing_data;

  // Where read_jpeg found things, so the decoder can refuse files whose
  // scan ends and RST markers the re-encoder would place elsewhere:
  // scan_count + 1 offsets of each scan's first data byte (last = total),
  // the offset before which each RST marker stood, and per scan the number
  // of RST markers read in it (trailing ones included).
  std::vector<uint32_t> split_scan_offsets;
  std::vector<uint32_t> split_rst_offsets;
  std::vector<uint32_t> split_rst_counts;
};

struct JpegComponent {
  int32_t id = -1;
  int32_t h = -1;
  int32_t v = -1;
  int32_t quant_table = -1;  // 0..3, the frame's table number
  int32_t dc_table = -1;     // set by the last SOS naming the component
  int32_t ac_table = -1;
  int32_t blocks_per_mcu = -1;
  int32_t block_rows = -1;     // padded
  int32_t block_columns = -1;  // padded; row length of every per-block array
  int32_t block_count = -1;    // padded; length of every per-block array
  int32_t real_block_rows = -1;
  int32_t real_block_columns = -1;
  int32_t real_block_count = -1;
  int32_t context_type = -1;

  // 64 planes of block_count values, plane k = zigzag index k (0 = DC),
  // block index = row * block_columns + column. Zeroed by setup_image.
  std::unique_ptr<int16_t[], FreeDeleter> coefficients;
  int16_t* plane(int k) { return coefficients.get() + static_cast<size_t>(k) * static_cast<size_t>(block_count); }
  const int16_t* plane(int k) const {
    return coefficients.get() + static_cast<size_t>(k) * static_cast<size_t>(block_count);
  }

  // Per-block byte arrays of the preparation steps and the model, zeroed by
  // setup_image: non-zero counts of the 7x7 interior, of the first row and
  // of the first column (DC excluded), and the largest natural column and
  // row of a coded interior coefficient.
  std::unique_ptr<uint8_t[], FreeDeleter> nonzero_interior;
  std::unique_ptr<uint8_t[], FreeDeleter> nonzero_row;
  std::unique_ptr<uint8_t[], FreeDeleter> nonzero_column;
  std::unique_ptr<uint8_t[], FreeDeleter> extent_column;
  std::unique_ptr<uint8_t[], FreeDeleter> extent_row;

  // Coding order of the coefficient model: a permutation of the zigzag
  // indices, 0 first; the identity after reset.
  uint8_t scan_order[kJpegBlockSize];

  JpegComponent() {
    for (int i = 0; i < kJpegBlockSize; ++i) scan_order[i] = static_cast<uint8_t>(i);
  }
};

struct HuffmanCodeTable {
  uint16_t code[256];
  uint16_t length[256];  // 0 = symbol not in the table
  uint16_t max_eob_run;  // largest EOB run a progressive AC scan can code
};

// Node 0 is the root; entry 0 = no code, 1..255 inner node, 256..511 leaf.
struct HuffmanDecodeTree {
  uint16_t child[2][256];
};

struct ScanInfo {
  int32_t component_count = 0;                           // 1..4
  int32_t component[kJpegMaxComponents] = {0, 0, 0, 0};  // frame indices
  int32_t ss = 0;
  int32_t se = 0;
  int32_t ah = 0;
  int32_t al = 0;
};

struct ModelSettings {
  int32_t segment_count = 10;
  int32_t noise_threshold = 4;
};

// One object per conversion; nothing else holds conversion state. Its
// failure record takes the first failure of the highest level.
struct JpegCodecState : FailureRecord {
  JpegParts parts;

  int32_t frame_type = 0;  // 0 none, 1 sequential, 2 progressive
  int32_t width = 0;
  int32_t height = 0;
  int32_t component_count = 0;
  JpegComponent components[kJpegMaxComponents];
  int32_t max_h = 0;
  int32_t max_v = 0;
  int32_t mcu_columns = 0;
  int32_t mcu_rows = 0;
  int32_t mcu_count = 0;
  uint16_t quant_tables[4][kJpegBlockSize] = {};  // zigzag order
  HuffmanCodeTable code_tables[2][4] = {};        // [class: 0 DC, 1 AC][id]
  HuffmanDecodeTree decode_trees[2][4] = {};
  bool table_defined[2][4] = {};
  int32_t restart_interval = 0;
  ScanInfo scan;

  // First pad bit seen, 0 or 1; kPadBitUnknown until one is seen.
  uint8_t pad_bit = kPadBitUnknown;

  // Coefficient model settings; setup_image fills the automatic values
  // unless settings_explicit is set (by a container that carries them).
  ModelSettings settings[kJpegMaxComponents];
  bool settings_explicit = false;

  // Size of the JPEG: the input when compressing, the output when
  // decompressing.
  int32_t jpeg_size = 0;

  const uint16_t* quant_table_of(int component) const {
    int t = components[component].quant_table;
    return t >= 0 && t < 4 ? quant_tables[t] : nullptr;
  }
};

}  // namespace orrisk

#endif  // JPEG_JPEG_TYPES_H_
