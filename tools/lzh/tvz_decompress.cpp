// tvz decompressor: decodes the blocks into an 8 MiB history ring that
// stays across blocks, so matches may reach into earlier ones.
#include <cstdlib>
#include <vector>

#include "tools/lzh/huffman_code.h"
#include "tools/lzh/lz_match_finder.h"
#include "tools/lzh/tvz_format.h"

namespace orrisk {

namespace {

constexpr int kLargestCategory = 23;  // distances up to the ring's size
// Works as a remainder only because the ring size is a power of two, 2^23.
constexpr uint32_t kHistoryMask = kTvzHistorySize - 1;

// Both counters run over the whole file and never wrap; masking them gives the ring position. The
// bytes between flushed and written exist only in the ring and must not be overwritten before a
// flush.
struct History {
  uint8_t* ring = nullptr;
  int64_t written = 0;  // bytes decoded in all
  int64_t flushed = 0;  // of those, bytes passed to the output

  // Owns the malloc'd ring, so decompress_tvz may return early anywhere; a null ring is fine for
  // free.
  ~History() { std::free(ring); }

  bool flush(DataStream& output) {
    while (flushed < written) {
      const uint32_t start = static_cast<uint32_t>(flushed) & kHistoryMask;
      int64_t count = written - flushed;
      // Stops at the ring's end and lets the loop go round again. With flushed at 8388600 and
      // written at 8388620, it writes 8 bytes from the end, then 12 from the start.
      if (count > kTvzHistorySize - start) count = kTvzHistorySize - start;
      if (output.write(ring + start, 1, static_cast<int32_t>(count)) != static_cast<int32_t>(count)) return false;
      flushed += count;
    }
    return true;
  }
};

enum class BlockResult { ok, finished, failed };

// Decodes one block into the ring. Output is written here only when the ring is nearly full;
// decompress_tvz flushes the rest. The caller passes coded in so its memory is reused between
// blocks.
BlockResult decode_block(DataStream& input, DataStream& output, std::vector<uint8_t>& coded, History& history,
                         int64_t stored_size) {
  HuffmanTable length_table, distance_table, literal_table;
  if (!read_huffman_table(input, &length_table) || !read_huffman_table(input, &distance_table) ||
      !read_huffman_table(input, &literal_table)) {
    return BlockResult::failed;
  }
  uint8_t size_bytes[4];
  if (input.read(size_bytes, 1, 4) != 4) return BlockResult::failed;
  const uint32_t coded_size = (static_cast<uint32_t>(size_bytes[0]) << 24) |
                              (static_cast<uint32_t>(size_bytes[1]) << 16) |
                              (static_cast<uint32_t>(size_bytes[2]) << 8) | size_bytes[3];
  // A zero size ends the data, but only after three readable tables.
  if (coded_size == 0) return BlockResult::finished;
  // Never allocate more than the file can still hold.
  const int64_t left = static_cast<int64_t>(input.size()) - input.position();
  if (static_cast<int64_t>(coded_size) > left) return BlockResult::failed;
  coded.resize(coded_size);
  if (input.read(coded.data(), 1, static_cast<int32_t>(coded_size)) != static_cast<int32_t>(coded_size)) {
    return BlockResult::failed;
  }
  DecodeTable lengths, distances, literals;
  if (!lengths.build(length_table) || !distances.build(distance_table)) return BlockResult::failed;
  // A failure is allowed here, since a block made only of matches has no literals to count. It
  // becomes an error at the first literal run.
  const bool has_literals = literals.build(literal_table);

  CodeBitReader bits(coded.data(), coded_size);
  uint8_t* ring = history.ring;
  int64_t written = history.written;
  for (int32_t tokens = 0;; ++tokens) {
    bits.refill();
    const int length = lengths.decode(bits);
    // Length 0 is the end code. It counts only if its bits lay within the block, hence the overrun
    // test.
    if (length <= 0) {
      if (length < 0 || bits.overrun()) return BlockResult::failed;
      break;
    }
    // No block of the format holds more tokens, and no file more bytes than
    // its header says: both keep damaged data from running on.
    if (tokens == kTvzBlockTokens || written + length > stored_size) return BlockResult::failed;
    // Keeps room for one more token of up to kLzMaxLength bytes, so that it cannot overwrite bytes
    // still waiting for output.
    if (written - history.flushed > kTvzHistorySize - kLzMaxLength) {
      // flush works from history.written, which lags behind the local counter until this point.
      history.written = written;
      if (!history.flush(output)) return BlockResult::failed;
    }
    bits.refill();
    const int category = distances.decode(bits);
    if (category < 0) return BlockResult::failed;
    if (category == 0) {
      if (!has_literals) return BlockResult::failed;
      for (int i = 0; i < length; ++i) {
        bits.refill();
        const int b = literals.decode(bits);
        if (b < 0) return BlockResult::failed;
        ring[static_cast<uint32_t>(written++) & kHistoryMask] = static_cast<uint8_t>(b);
      }
    } else {
      if (category > kLargestCategory) return BlockResult::failed;
      bits.refill();
      const uint32_t extra = bits.read(category);
      // Category 1 always means distance 1; its one extra bit is read but ignored.
      const int64_t distance = category < 2 ? category : (int64_t{1} << (category - 1)) + extra;
      // Needed even with the category limit: category bits are read, not one fewer, so category 23
      // can give more than the ring holds. The first test rejects matches from before the start of
      // the file.
      if (distance > written || distance > kTvzHistorySize) return BlockResult::failed;
      uint32_t from = static_cast<uint32_t>(written - distance) & kHistoryMask;
      uint32_t to = static_cast<uint32_t>(written) & kHistoryMask;
      // With written at 8388610, distance 5 and length 4, from is 8388605 and from + 4 passes the
      // end, so the masked loop runs.
      if (from + length <= kTvzHistorySize && to + length <= kTvzHistorySize) {
        // Byte by byte: a distance below the length repeats fresh bytes.
        for (int i = 0; i < length; ++i) ring[to + i] = ring[from + i];
      } else {
        for (int i = 0; i < length; ++i) ring[(to + i) & kHistoryMask] = ring[(from + i) & kHistoryMask];
      }
      written += length;
    }
    if (bits.overrun()) return BlockResult::failed;
  }
  history.written = written;
  return BlockResult::ok;
}

}  // namespace

bool decompress_tvz(DataStream& input, DataStream& output, ConversionState& state) {
  NamedHeader header;
  if (!read_named_header(input, kTvzMagic, &header)) return state.set_error(kLevelError, kTvzMessageDamagedHeader);
  const int32_t input_size = input.size();
  History history;
  history.ring = static_cast<uint8_t*>(std::malloc(kTvzHistorySize));
  if (history.ring == nullptr) return state.set_error(kLevelError, kTvzMessageOutOfMemory);
  std::vector<uint8_t> coded;
  // Ends at the end of the input or at a block of size zero, whichever comes first.
  while (input.position() < input_size) {
    const BlockResult result = decode_block(input, output, coded, history, header.original_size);
    if (result == BlockResult::failed) return state.set_error(kLevelError, kTvzMessageOutOfMemory);
    if (result == BlockResult::finished) break;
  }
  // Writes out what the last blocks left in the ring; for a file smaller than the ring this may be
  // the only flush.
  if (!history.flush(output) || output.has_error()) return state.set_error(kLevelError, kTvzMessageOutOfMemory);
  // A file cut at a block boundary would otherwise decode "successfully" to
  // a shorter file.
  if (history.written != header.original_size) return state.set_error(kLevelError, kTvzMessageSizeMismatch);
  state.original_size = static_cast<int32_t>(header.original_size);
  state.compressed_size = input_size;
  return true;
}

bool tvz_decompress_step(ConversionState& state, void*) {
  return decompress_tvz(*state.input, *state.output, state);
}

}  // namespace orrisk
