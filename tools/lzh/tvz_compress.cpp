// tvz compressor: blocks of greedy-parse tokens, each with its own three
// codes for lengths, distance categories and literal bytes.
#include <vector>

#include "tools/lzh/huffman_code.h"
#include "tools/lzh/lz_match_finder.h"
#include "tools/lzh/tvz_format.h"

namespace orrisk {

namespace {

// Bit length of the distance: 1 for 1, 2 for 2-3, ..., 12 for 2048-4095.
inline int distance_category(int distance) { return 32 - __builtin_clz(static_cast<uint32_t>(distance)); }

// Goes over the tokens twice: once to count symbols for the three codes, then to write the bits
// with them. The output order is the length, distance and literal tables, a four-byte size and the
// coded bits, which is the order decode_block reads.
bool write_block(const std::vector<LzToken>& tokens, const std::vector<uint8_t>& literals, CodeBitWriter& bits,
                 DataStream& output) {
  uint32_t length_counts[kHuffmanSymbols] = {};
  uint32_t distance_counts[kHuffmanSymbols] = {};
  uint32_t literal_counts[kHuffmanSymbols] = {};
  // Counted once even though no token has it, so that the length code includes the symbol that
  // ends the block.
  length_counts[0] = 1;  // the end of the block
  for (const LzToken& t : tokens) {
    ++length_counts[t.length];
    // Category 0 marks a run of literals, so each token adds exactly one distance symbol.
    ++distance_counts[t.distance == 0 ? 0 : distance_category(t.distance)];
  }
  for (uint8_t b : literals) ++literal_counts[b];

  const HuffmanTable length_table = build_huffman_table(length_counts);
  const HuffmanTable distance_table = build_huffman_table(distance_counts);
  const HuffmanTable literal_table = build_huffman_table(literal_counts);
  if (!write_huffman_table(length_table, output) || !write_huffman_table(distance_table, output) ||
      !write_huffman_table(literal_table, output)) {
    return false;
  }
  const EncodeTable lengths = make_encode_table(length_table);
  const EncodeTable distances = make_encode_table(distance_table);
  const EncodeTable bytes = make_encode_table(literal_table);

  bits.clear();
  // Literal runs carry no offset. This pointer moves on through the whole block, so literals must
  // hold the runs' bytes in token order.
  const uint8_t* literal = literals.data();
  for (const LzToken& t : tokens) {
    bits.put(lengths.codes[t.length], lengths.lengths[t.length]);
    if (t.distance == 0) {
      bits.put(distances.codes[0], distances.lengths[0]);
      for (int i = 0; i < t.length; ++i, ++literal) bits.put(bytes.codes[*literal], bytes.lengths[*literal]);
    } else {
      const int k = distance_category(t.distance);
      bits.put(distances.codes[k], distances.lengths[k]);
      // k bits, not k - 1: distance 1 still costs one 0 bit.
      bits.put(static_cast<uint32_t>(t.distance) - (1u << (k - 1)), k);
    }
  }
  bits.put(lengths.codes[0], lengths.lengths[0]);
  // The put calls above are not checked one by one; a failure is picked up here, before any coded
  // bits reach the output.
  if (!bits.finish()) return false;
  const uint32_t coded = static_cast<uint32_t>(bits.length());
  // High byte first, as decode_block puts it together again.
  const uint8_t size_bytes[4] = {static_cast<uint8_t>(coded >> 24), static_cast<uint8_t>(coded >> 16),
                                 static_cast<uint8_t>(coded >> 8), static_cast<uint8_t>(coded)};
  if (output.write(size_bytes, 1, 4) != 4) return false;
  return coded == 0 || output.write(bits.data(), 1, static_cast<int32_t>(coded)) == static_cast<int32_t>(coded);
}

}  // namespace

bool recognise_tvz(DataStream& input, NamedHeader* header) {
  return recognise_named_header(input, kTvzMagic, header);
}

bool compress_tvz(DataStream& input, DataStream& output, const std::string& stored_name, ConversionState& state) {
  const int32_t size = input.size();
  if (size < 0) return state.set_error(kLevelError, kTvzMessageTooLarge);
  if (!write_named_header(output, kTvzMagic, kTvzVersion, static_cast<uint32_t>(size), stored_name)) {
    return state.set_error(kLevelError, kTvzMessageOutOfMemory);
  }
  MatchFinder finder(input, static_cast<uint32_t>(size));
  std::vector<LzToken> tokens;
  std::vector<uint8_t> literals;
  tokens.reserve(kTvzBlockTokens);
  // One bit buffer serves all blocks; write_block clears it before coding each one.
  CodeBitWriter bits(kTvzBitBufferCapacity);
  if (bits.has_error()) return state.set_error(kLevelError, kTvzMessageOutOfMemory);
  bool more = true;
  while (more) {
    tokens.clear();
    literals.clear();
    LzToken token;
    while (static_cast<int32_t>(tokens.size()) < kTvzBlockTokens) {
      if (!finder.next_token(&token, &literals)) {
        // Tokens gathered so far still form a last, shorter block; only the next pass is called
        // off.
        more = false;
        break;
      }
      tokens.push_back(token);
    }
    // Reached with empty input, or when the last token exactly filled the block before. Writing
    // nothing leaves just the header for empty input.
    if (tokens.empty()) break;
    if (!write_block(tokens, literals, bits, output)) return state.set_error(kLevelError, kTvzMessageOutOfMemory);
  }
  // The header already states size bytes, so input that ended early must fail here.
  if (finder.bytes_read() != static_cast<uint32_t>(size)) return state.set_error(kLevelError, kTvzMessageUnreadable);
  // The size saturates at 2^31 - 1: anything behind that is a larger file.
  if (input.get_byte() >= 0) return state.set_error(kLevelError, kTvzMessageTooLarge);
  if (output.has_error()) return state.set_error(kLevelError, kTvzMessageOutOfMemory);
  state.original_size = size;
  // Measured after the last block, so the header and the tables count too.
  state.compressed_size = output.size();
  return true;
}

bool tvz_compress_step(ConversionState& state, void*) {
  return compress_tvz(*state.input, *state.output, state.stored_name, state);
}

}  // namespace orrisk
