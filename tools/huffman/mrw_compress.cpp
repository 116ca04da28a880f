// mrw compressor: counts the bytes of the whole file, then codes them.
#include <vector>

#include "tools/huffman/mrw_format.h"
#include "tools/lzh/huffman_code.h"

namespace orrisk {

namespace {

// Writes an mrw file by reading the input twice: the first pass counts bytes to build one code
// table, the second produces the body. Header and table come first, then a plain copy for an
// identity table, nothing for a lone symbol, or else coded chunks with their lengths in front. The
// conversion state receives an error message or, at the end, both sizes.
constexpr int32_t kReadChunk = 1 << 20;

// Ends the current chunk: pads out the pending bits, writes the byte count with the high byte
// first, then the data, and empties the writer for the next chunk. A count of 70000 is stored as
// 00 01 11 70.
bool write_chunk(CodeBitWriter& bits, DataStream& output) {
  if (!bits.finish()) return false;
  const uint32_t coded = static_cast<uint32_t>(bits.length());
  const uint8_t size_bytes[4] = {static_cast<uint8_t>(coded >> 24), static_cast<uint8_t>(coded >> 16),
                                 static_cast<uint8_t>(coded >> 8), static_cast<uint8_t>(coded)};
  if (output.write(size_bytes, 1, 4) != 4) return false;
  bool written = coded == 0 || output.write(bits.data(), 1, static_cast<int32_t>(coded)) == static_cast<int32_t>(coded);
  bits.clear();
  return written;
}

}  // namespace

bool recognise_mrw(DataStream& input, NamedHeader* header) {
  return recognise_named_header(input, kMrwMagic, header);
}

bool compress_mrw(DataStream& input, DataStream& output, const std::string& stored_name, ConversionState& state) {
  const int32_t size = input.size();
  // A negative size is treated as a file too large to handle, before anything is written.
  if (size < 0) return state.set_error(kLevelError, kMrwMessageTooLarge);
  if (!write_named_header(output, kMrwMagic, kMrwVersion, static_cast<uint32_t>(size), stored_name)) {
    return state.set_error(kLevelError, kMrwMessageOutOfMemory);
  }
  std::vector<uint8_t> buffer(kReadChunk);
  uint32_t frequencies[kHuffmanSymbols] = {};
  input.rewind();
  int64_t counted = 0;
  for (;;) {
    const int32_t got = input.read(buffer.data(), 1, kReadChunk);
    if (got <= 0) break;
    for (int32_t i = 0; i < got; ++i) ++frequencies[buffer[i]];
    counted += got;
  }
  // The size saturates at 2^31 - 1: more bytes mean a larger file.
  if (counted > size) return state.set_error(kLevelError, kMrwMessageTooLarge);
  // The header already holds the size, so a short read here would leave a file that promises more
  // bytes than its body can give.
  if (counted < size) return state.set_error(kLevelError, kMrwMessageUnreadable);
  const HuffmanTable table = build_huffman_table(frequencies);
  if (!write_huffman_table(table, output)) return state.set_error(kLevelError, kMrwMessageOutOfMemory);

  input.rewind();
  if (table.identity) {
    for (int64_t left = size; left > 0;) {
      const int32_t want = left < kReadChunk ? static_cast<int32_t>(left) : kReadChunk;
      const int32_t got = input.read(buffer.data(), 1, want);
      // The second pass must deliver the same number of bytes as the first, or the body would not
      // match the header.
      if (got != want) return state.set_error(kLevelError, kMrwMessageUnreadable);
      if (output.write(buffer.data(), 1, got) != got) return state.set_error(kLevelError, kMrwMessageOutOfMemory);
      left -= got;
    }
  } else if (!table.single_symbol()) {
    const EncodeTable encode = make_encode_table(table);
    CodeBitWriter bits(kMrwBitBufferCapacity);
    // Counts symbols across read buffers: a chunk of 67108864 symbols spans 64 reads of 1048576
    // bytes.
    int32_t in_chunk = 0;
    for (int64_t left = size; left > 0;) {
      const int32_t want = left < kReadChunk ? static_cast<int32_t>(left) : kReadChunk;
      const int32_t got = input.read(buffer.data(), 1, want);
      if (got != want) return state.set_error(kLevelError, kMrwMessageUnreadable);
      for (int32_t i = 0; i < got; ++i) {
        const uint8_t b = buffer[i];
        bits.put(encode.codes[b], encode.lengths[b]);
        if (++in_chunk == kMrwChunkSymbols) {
          if (!write_chunk(bits, output)) return state.set_error(kLevelError, kMrwMessageOutOfMemory);
          in_chunk = 0;
        }
      }
      left -= got;
    }
    // Writes the last, partly filled chunk. An input of 67108865 bytes gives a full chunk and one
    // of a single symbol; an exact multiple leaves in_chunk at 0 and adds no empty chunk.
    if (in_chunk > 0 && !write_chunk(bits, output)) return state.set_error(kLevelError, kMrwMessageOutOfMemory);
  }
  // Looks at the stream's own error state as well before the sizes are recorded as a success.
  if (output.has_error()) return state.set_error(kLevelError, kMrwMessageOutOfMemory);
  state.original_size = size;
  state.compressed_size = output.size();
  return true;
}

bool mrw_compress_step(ConversionState& state, void*) {
  return compress_mrw(*state.input, *state.output, state.stored_name, state);
}

}  // namespace orrisk
