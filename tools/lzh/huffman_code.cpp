// Canonical Huffman code: builder, stored table, encode and decode tables.
#include "tools/lzh/huffman_code.h"

#include <algorithm>

namespace orrisk {

namespace {

// 256 leaves joined pairwise need 255 inner nodes, 511 in all, so the node array cannot run full.
constexpr int kMaxTreeNodes = 2 * kHuffmanSymbols;
// The first byte of any other stored table is its largest length, 1 to 31, so 255 cannot be
// mistaken for one.
constexpr uint8_t kIdentityMarker = 255;

struct TreeNode {
  uint64_t weight;
  int left;   // -1 for a leaf
  int right;
};

}  // namespace

HuffmanTable build_huffman_table(const uint32_t frequencies[kHuffmanSymbols]) {
  // Ranking: largest weight first; equal weights keep the lower byte value
  // first.
  int ranked[kHuffmanSymbols];
  for (int i = 0; i < kHuffmanSymbols; ++i) ranked[i] = i;
  std::stable_sort(ranked, ranked + kHuffmanSymbols,
                   [&](int a, int b) { return frequencies[a] > frequencies[b]; });
  int leaves = 0;
  while (leaves < kHuffmanSymbols && frequencies[ranked[leaves]] > 0) ++leaves;

  HuffmanTable table;
  if (leaves <= 1) {
    // All-zero frequencies keep one leaf of weight 0, the first ranked.
    table.max_length = 1;
    // The lone symbol is entered with length 1, which makes the stored table three bytes long,
    // although encoding and decoding spend no bits on it.
    table.counts[1] = 1;
    table.symbol_count = 1;
    table.symbols[0] = static_cast<uint8_t>(ranked[0]);
    return table;
  }

  TreeNode nodes[kMaxTreeNodes];
  int node_count = 0;
  int list[kHuffmanSymbols];  // node indices, largest weight first
  int list_size = 0;
  for (int i = 0; i < leaves; ++i) {
    nodes[node_count] = {frequencies[ranked[i]], -1, -1};
    list[list_size++] = node_count++;
  }
  // The list stays sorted, so the two lightest nodes are the last two. Weights 5, 2, 1, 1 join as
  // 1 + 1 = 2, then 2 + 2 = 4, then 5 + 4 = 9, which puts the leaves at depths 1, 2, 3 and 3.
  while (list_size > 1) {
    const int a = list[list_size - 2];
    const int b = list[list_size - 1];
    list_size -= 2;
    nodes[node_count] = {nodes[a].weight + nodes[b].weight, a, b};
    const uint64_t weight = nodes[node_count].weight;
    // Directly after the last entry of greater or equal weight, so a new
    // node is combined before older entries of the same weight.
    int at = list_size;
    while (at > 0 && nodes[list[at - 1]].weight < weight) --at;
    for (int k = list_size; k > at; --k) list[k] = list[k - 1];
    list[at] = node_count++;
    ++list_size;
  }

  // Depth of every leaf; the tree can be up to 255 deep.
  int depth_count[kHuffmanSymbols + 1] = {};
  int stack[kMaxTreeNodes];
  int stack_depth[kMaxTreeNodes];
  int top = 0;
  stack[top] = list[0];
  stack_depth[top++] = 0;
  int deepest = 0;
  // Only the number of leaves at each depth is kept, not which leaf lies where, because the
  // symbols are assigned to the lengths by rank afterwards.
  while (top > 0) {
    --top;
    const int node = stack[top];
    const int depth = stack_depth[top];
    if (nodes[node].left < 0) {
      ++depth_count[depth];
      deepest = std::max(deepest, depth);
    } else {
      stack[top] = nodes[node].left;
      stack_depth[top++] = depth + 1;
      stack[top] = nodes[node].right;
      stack_depth[top++] = depth + 1;
    }
  }

  // Length limit: move pairs of the deepest leaves up, keeping the code
  // complete.
  int n = deepest;
  while (n > kHuffmanMaxLength) {
    while (depth_count[n] > 0) {
      int j = n - 2;
      while (j > 0 && depth_count[j] == 0) --j;
      // One leaf of the pair takes their parent's place at n - 1; the other joins a leaf from
      // depth j under a new node, so both end at j + 1. The leaf count is unchanged (-2 + 1 + 2 -
      // 1 = 0), and so is the code space used, which keeps the count at depth n even.
      depth_count[n] -= 2;
      depth_count[n - 1] += 1;
      depth_count[j + 1] += 2;
      depth_count[j] -= 1;
    }
    while (n > 0 && depth_count[n] == 0) --n;
  }

  // A complete code of 256 leaves with none deeper than 8 has every leaf at exactly 8. The marker
  // then replaces a table of 1 + 8 + 256 = 265 bytes.
  if (leaves == kHuffmanSymbols && n == 8) {
    table.identity = true;
    return table;
  }
  table.max_length = n;
  // A count of 256 would not fit the byte, but it occurs only when all codes have 8 bits, the case
  // returned above.
  for (int length = 1; length <= n; ++length) table.counts[length] = static_cast<uint8_t>(depth_count[length]);
  table.symbol_count = leaves;
  // Lengths are handed out in ascending order, so the ranking by falling frequency gives the most
  // frequent symbols the shortest codes.
  for (int i = 0; i < leaves; ++i) table.symbols[i] = static_cast<uint8_t>(ranked[i]);
  return table;
}

int store_huffman_table(const HuffmanTable& table, uint8_t* out) {
  if (table.identity) {
    out[0] = kIdentityMarker;
    out[1] = kIdentityMarker;
    return 2;
  }
  int n = 0;
  out[n++] = static_cast<uint8_t>(table.max_length);
  for (int length = 1; length <= table.max_length; ++length) out[n++] = table.counts[length];
  for (int i = 0; i < table.symbol_count; ++i) out[n++] = table.symbols[i];
  return n;
}

bool write_huffman_table(const HuffmanTable& table, DataStream& output) {
  uint8_t stored[1 + kHuffmanMaxLength + kHuffmanSymbols];
  const int n = store_huffman_table(table, stored);
  return output.write(stored, 1, n) == n;
}

bool read_huffman_table(DataStream& input, HuffmanTable* table) {
  *table = HuffmanTable();
  // Two bytes can be read at once because the shortest form has two: either the marker pair, or
  // the largest length and the first count.
  uint8_t head[2];
  if (input.read(head, 1, 2) != 2) return false;
  if (head[0] == kIdentityMarker && head[1] == kIdentityMarker) {
    table->identity = true;
    return true;
  }
  const int max_length = head[0];
  if (max_length < 1 || max_length > kHuffmanMaxLength) return false;
  table->max_length = max_length;
  table->counts[1] = head[1];
  if (max_length > 1 && input.read(table->counts + 2, 1, max_length - 1) != max_length - 1) return false;
  int total = 0;
  uint64_t space = 0;  // code space used, in units of 2^-31
  for (int length = 1; length <= max_length; ++length) {
    total += table->counts[length];
    // Counts 1, 1, 2 for lengths 1 to 3 add 2^30 + 2^29 + 2 * 2^28 = 2^31, exactly the whole
    // space.
    space += static_cast<uint64_t>(table->counts[length]) << (kHuffmanMaxLength - length);
  }
  // This has to precede the read below, which would otherwise write past the 256 symbols.
  if (total > kHuffmanSymbols) return false;
  if (total > 0 && input.read(table->symbols, 1, total) != total) return false;
  table->symbol_count = total;
  // Only an over-full code is refused. One that leaves space unused passes, and the decoder
  // returns -1 for the patterns it leaves free.
  if (space > (uint64_t{1} << kHuffmanMaxLength)) return false;
  return true;
}

EncodeTable make_encode_table(const HuffmanTable& table) {
  EncodeTable encode;
  if (table.identity) {
    for (int s = 0; s < kHuffmanSymbols; ++s) {
      encode.lengths[s] = 8;
      encode.codes[s] = static_cast<uint32_t>(s);
    }
    return encode;
  }
  if (table.single_symbol()) return encode;  // its symbol costs no bits
  uint32_t code = 0;
  int index = 0;
  // Codes of one length are consecutive, and the shift moves on to the next length. Counts 1, 1, 2
  // give 0, 10, 110 and 111.
  for (int length = 1; length <= table.max_length; ++length) {
    for (int k = 0; k < table.counts[length]; ++k, ++index) {
      encode.lengths[table.symbols[index]] = static_cast<uint8_t>(length);
      encode.codes[table.symbols[index]] = code++;
    }
    code <<= 1;
  }
  return encode;
}

bool DecodeTable::build(const HuffmanTable& table) {
  entries_.clear();
  zero_bit_symbol_ = -1;
  if (table.single_symbol()) {
    zero_bit_symbol_ = table.symbols[0];
    return true;
  }
  std::vector<Code> codes;
  codes.reserve(kHuffmanSymbols);
  if (table.identity) {
    for (int s = 0; s < kHuffmanSymbols; ++s) codes.push_back({static_cast<uint32_t>(s), 8, s});
  } else {
    // This numbering must stay the same as in make_encode_table, or the decoder would assign other
    // symbols to the code words.
    uint32_t code = 0;
    int index = 0;
    for (int length = 1; length <= table.max_length; ++length) {
      for (int k = 0; k < table.counts[length]; ++k, ++index) codes.push_back({code++, length, table.symbols[index]});
      code <<= 1;
    }
  }
  if (codes.empty()) return false;
  // Canonical codes in table order ascend as bit strings, so every group of
  // codes under one prefix is a contiguous run and the last is the longest.
  root_bits_ = std::min(codes.back().length, kDecodeLevelBits);
  // A zero entry has the invalid kind, so slots that no code fills make decode return -1.
  entries_.assign(size_t{1} << root_bits_, 0);
  fill(codes, 0, codes.size(), 0, 0, root_bits_);
  return true;
}

void DecodeTable::fill(const std::vector<Code>& codes, size_t first, size_t last, int consumed, uint32_t offset,
                       int width) {
  size_t i = first;
  while (i < last) {
    const Code& c = codes[i];
    const int rest = c.length - consumed;
    // The leading bits were already used to reach this table, so only the remaining ones index it.
    const uint32_t tail = rest >= 32 ? c.code : (c.code & ((uint32_t{1} << rest) - 1));
    if (rest <= width) {
      // A code shorter than the index fills every slot that begins with it: 10 in a table of width
      // 3 takes slots 4 and 5.
      const uint32_t base = tail << (width - rest);
      const uint32_t leaf = (kKindLeaf << kKindShift) | (static_cast<uint32_t>(rest) << kBitsShift) |
                            static_cast<uint32_t>(c.symbol);
      for (uint32_t k = 0; k < (uint32_t{1} << (width - rest)); ++k) entries_[offset + base + k] = leaf;
      ++i;
      continue;
    }
    const uint32_t index = tail >> (rest - width);
    size_t group_end = i + 1;
    // Gather the codes that share these index bits; they all go into one deeper table, reached
    // through a single link.
    while (group_end < last) {
      const Code& g = codes[group_end];
      const int g_rest = g.length - consumed;
      if (g_rest <= width || (((g.code & ((uint32_t{1} << g_rest) - 1)) >> (g_rest - width)) != index)) break;
      ++group_end;
    }
    const int sub_width = std::min(codes[group_end - 1].length - consumed - width, kDecodeLevelBits);
    const uint32_t sub_offset = static_cast<uint32_t>(entries_.size());
    // Growing the vector may move its storage, so tables refer to each other by offset and not by
    // pointer.
    entries_.resize(entries_.size() + (size_t{1} << sub_width), 0);
    entries_[offset + index] = (kKindLink << kKindShift) | (static_cast<uint32_t>(sub_width) << kBitsShift) |
                               (static_cast<uint32_t>(width) << 20) | sub_offset;
    // Each level resolves up to 8 bits, so a 31-bit code passes through at most four tables.
    fill(codes, i, group_end, consumed + width, sub_offset, sub_width);
    i = group_end;
  }
}

}  // namespace orrisk
