// mrw decompressor: the lone-symbol and identity bodies, and chunks of
// codes decoded through the lookup tables.
#include <vector>

#include "tools/huffman/mrw_format.h"
#include "tools/lzh/huffman_code.h"

namespace orrisk {

namespace {

// Restores the original bytes from an mrw file, taking the total from the header and the kind of
// body from the table. A lone symbol is repeated, an identity body is copied, and other bodies are
// decoded chunk by chunk from memory into a small output buffer. The stored total, not the end of
// the input, drives these loops, so a body that ends early is reported as an error. Output written
// before a failure stays in the stream, and the caller learns of it through the false result.
constexpr int32_t kOutputChunk = 1 << 16;

// Writes `count` copies of one byte.
bool write_repeated(DataStream& output, uint8_t symbol, uint32_t count) {
  std::vector<uint8_t> run(kOutputChunk, symbol);
  while (count > 0) {
    // The comparison is unsigned because the count may exceed the int32_t range; the cast happens
    // once the value is known to be small. A count of 70000 is written as 65536 and then 4464.
    const int32_t n = count < static_cast<uint32_t>(kOutputChunk) ? static_cast<int32_t>(count) : kOutputChunk;
    if (output.write(run.data(), 1, n) != n) return false;
    count -= static_cast<uint32_t>(n);
  }
  return true;
}

}  // namespace

bool decompress_mrw(DataStream& input, DataStream& output, ConversionState& state) {
  NamedHeader header;
  if (!read_named_header(input, kMrwMagic, &header)) return state.set_error(kLevelError, kMrwMessageDamagedHeader);
  HuffmanTable table;
  if (!read_huffman_table(input, &table)) return state.set_error(kLevelError, kMrwMessageBadTable);
  const uint32_t total = header.original_size;
  const int32_t input_size = input.size();
  std::vector<uint8_t> out(kOutputChunk);

  // The table alone names the byte and the header its count, so no body is read.
  if (table.single_symbol()) {
    if (!write_repeated(output, table.symbols[0], total)) return state.set_error(kLevelError, kMrwMessageOutOfMemory);
  } else if (table.identity) {
    // Exactly the stored size: a cut file must not pass as a whole one.
    for (uint32_t left = total; left > 0;) {
      const int32_t want = left < static_cast<uint32_t>(kOutputChunk) ? static_cast<int32_t>(left) : kOutputChunk;
      const int32_t got = input.read(out.data(), 1, want);
      if (got != want) return state.set_error(kLevelError, kMrwMessageSizeMismatch);
      if (output.write(out.data(), 1, got) != got) return state.set_error(kLevelError, kMrwMessageOutOfMemory);
      left -= static_cast<uint32_t>(got);
    }
  } else if (total > 0) {
    DecodeTable decode;
    // Bytes are expected but the table has no symbol to produce them.
    if (table.symbol_count == 0) return state.set_error(kLevelError, kMrwMessageBadTable);
    if (!decode.build(table)) return state.set_error(kLevelError, kMrwMessageOutOfMemory);
    std::vector<uint8_t> coded;
    // Decided once per file, since the same table serves all chunks.
    const bool two_per_refill = table.max_length <= 28;
    for (uint32_t left = total; left > 0;) {
      uint8_t size_bytes[4];
      if (input.read(size_bytes, 1, 4) != 4) return state.set_error(kLevelError, kMrwMessageSizeMismatch);
      // The length is stored with the high byte first, as write_chunk in the compressor writes it.
      const uint32_t coded_size = (static_cast<uint32_t>(size_bytes[0]) << 24) |
                                  (static_cast<uint32_t>(size_bytes[1]) << 16) |
                                  (static_cast<uint32_t>(size_bytes[2]) << 8) | size_bytes[3];
      // Never allocate more than the file can still hold.
      if (static_cast<int64_t>(coded_size) > static_cast<int64_t>(input_size) - input.position()) {
        return state.set_error(kLevelError, kMrwMessageSizeMismatch);
      }
      coded.resize(coded_size);
      if (input.read(coded.data(), 1, static_cast<int32_t>(coded_size)) != static_cast<int32_t>(coded_size)) {
        return state.set_error(kLevelError, kMrwMessageSizeMismatch);
      }
      CodeBitReader bits(coded.data(), coded_size);
      // The symbol count of a chunk is not stored; it follows from the total, so kMrwChunkSymbols
      // must equal the compressor's value. A total of 67108865 gives 67108864 symbols, then 1.
      uint32_t symbols = left < static_cast<uint32_t>(kMrwChunkSymbols) ? left : kMrwChunkSymbols;
      left -= symbols;
      // A chunk can hold far more symbols than the output buffer, so it is decoded and written in
      // pieces while the bit reader keeps its place.
      while (symbols > 0) {
        const int32_t n = symbols < static_cast<uint32_t>(kOutputChunk) ? static_cast<int32_t>(symbols) : kOutputChunk;
        int32_t i = 0;
        if (two_per_refill) {
          // A refill leaves at least 56 bits, enough for two codes of 28.
          for (; i + 1 < n; i += 2) {
            bits.refill();
            const int first = decode.decode(bits);
            const int second = decode.decode(bits);
            // A negative result marks a code outside the table. The sign bit survives the OR, so
            // one test covers both: 65 | -1 is -1.
            if ((first | second) < 0) return state.set_error(kLevelError, kMrwMessageBadTable);
            out[i] = static_cast<uint8_t>(first);
            out[i + 1] = static_cast<uint8_t>(second);
          }
        }
        // Takes what the paired loop leaves: with n = 5 the pairs fill 0 to 3 and this decodes 4.
        // With codes longer than 28 bits it decodes the whole piece, refilling for each symbol.
        for (; i < n; ++i) {
          bits.refill();
          const int s = decode.decode(bits);
          if (s < 0) return state.set_error(kLevelError, kMrwMessageBadTable);
          out[i] = static_cast<uint8_t>(s);
        }
        // Tested once per piece rather than per symbol, and before the write, so a piece decoded
        // past the end of its chunk is not output.
        if (bits.overrun()) return state.set_error(kLevelError, kMrwMessageSizeMismatch);
        if (output.write(out.data(), 1, n) != n) return state.set_error(kLevelError, kMrwMessageOutOfMemory);
        symbols -= static_cast<uint32_t>(n);
      }
    }
  }
  if (output.has_error()) return state.set_error(kLevelError, kMrwMessageOutOfMemory);
  state.original_size = static_cast<int32_t>(total);
  state.compressed_size = input_size;
  return true;
}

bool mrw_decompress_step(ConversionState& state, void*) {
  return decompress_mrw(*state.input, *state.output, state);
}

}  // namespace orrisk
