// Greedy parse with literal runs over a 4,095-byte window.
#include "tools/lzh/lz_match_finder.h"

#include <cstring>

namespace orrisk {

namespace {

// The marker must lie below every possible window start. At position 0 the window starts at -4095,
// so a marker of -1 would pass for a real entry.
constexpr int32_t kNoPosition = INT32_MIN / 2;
constexpr int32_t kReadChunk = 65536;
constexpr int kLinkMask = 4095;

// Length of the common run of a and b from `from` on, at most 255.
inline int common_length(const uint8_t* a, const uint8_t* b, int from) {
  int length = from;
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // In little-endian order the lowest differing bit belongs to the first differing byte: 16
  // trailing zero bits mean two more equal bytes. The last word may reach 258 bytes from the slot,
  // which is why the ring has spare room after its mirror.
  while (length < kLzMaxLength) {
    uint64_t x, y;
    std::memcpy(&x, a + length, 8);
    std::memcpy(&y, b + length, 8);
    const uint64_t diff = x ^ y;
    if (diff != 0) {
      length += __builtin_ctzll(diff) >> 3;
      break;
    }
    length += 8;
  }
  return length < kLzMaxLength ? length : kLzMaxLength;
#else
  while (length < kLzMaxLength && a[length] == b[length]) ++length;
  return length;
#endif
}

}  // namespace

MatchFinder::MatchFinder(DataStream& input, uint32_t size)
    : input_(input), remaining_(size), read_buffer_(kReadChunk), heads_(kLzHashChains, kNoPosition) {
  for (int i = 0; i < 4096; ++i) links_[i] = kNoPosition;
  // The look-ahead is filled before the first search; it stays at 256 bytes until the input runs
  // out and then shrinks.
  while (lookahead_ < kLzLookahead) {
    const int b = next_input_byte();
    if (b < 0) break;
    put_ring(lookahead_++, static_cast<uint8_t>(b));
  }
}

int MatchFinder::next_input_byte() {
  if (remaining_ == 0) return -1;
  if (read_position_ >= read_length_) {
    // Never asks for more than the remaining size, so data following it in the stream is left
    // unread.
    const int32_t want = remaining_ < static_cast<uint32_t>(kReadChunk) ? static_cast<int32_t>(remaining_) : kReadChunk;
    read_length_ = input_.read(read_buffer_.data(), 1, want);
    read_position_ = 0;
    if (read_length_ <= 0) {
      // The input ended before its size; the caller sees it in bytes_read().
      read_length_ = 0;
      // Clearing the remainder makes later calls return -1 without reading the stream again.
      remaining_ = 0;
      return -1;
    }
  }
  --remaining_;
  ++taken_;
  return read_buffer_[read_position_++];
}

MatchFinder::Match MatchFinder::search() {
  Match best = {0, 0};
  if (lookahead_ < 2) return best;
  const uint8_t* here = ring_ + current_slot_;
  const int key = here[0] | (here[1] << 8);
  const int32_t oldest = position_ - kLzWindow;
  int best_length = 0;
  // The chain runs from newest to oldest, and the first position before the window ends the walk.
  for (int32_t entry = heads_[key]; entry >= oldest; entry = links_[entry & kLinkMask]) {
    int slot = current_slot_ - (position_ - entry);
    if (slot < 0) slot += kLzRingSize;
    const uint8_t* there = ring_ + slot;
    // Only a strictly longer candidate wins, so one that differs anywhere
    // up to the current best length cannot; its last four bytes tell most.
    if (best_length >= kLzMinMatch) {
      uint32_t a, b;
      std::memcpy(&a, there + best_length - 3, 4);
      std::memcpy(&b, here + best_length - 3, 4);
      if (a != b) continue;
    }
    // The chain key is the exact byte pair, so the first two bytes are known to be equal.
    const int length = common_length(there, here, 2);
    // With equal lengths the earlier find stays, which is the one at the smallest distance.
    if (length >= kLzMinMatch && length > best_length) {
      best_length = length;
      best.distance = position_ - entry;
      if (length == kLzMaxLength) break;
    }
  }
  // Bytes past the valid look-ahead may have matched stale ring contents.
  if (best_length > lookahead_) best_length = lookahead_;
  if (best_length < kLzMinMatch) return Match{0, 0};
  best.length = best_length;
  return best;
}

void MatchFinder::advance(int count) {
  for (int i = 0; i < count; ++i) {
    if (lookahead_ >= 2) {
      const uint8_t* here = ring_ + current_slot_;
      const int key = here[0] | (here[1] << 8);
      // The old head must be saved as a link before it is replaced, or the rest of the chain would
      // be lost.
      links_[position_ & kLinkMask] = heads_[key];
      heads_[key] = position_;
    }
    const int b = next_input_byte();
    if (b >= 0) {
      // The new byte overwrites the one 4095 positions back, which leaves the window as the
      // position moves on.
      int slot = current_slot_ + kLzLookahead;
      if (slot >= kLzRingSize) slot -= kLzRingSize;
      put_ring(slot, static_cast<uint8_t>(b));
    } else {
      --lookahead_;
    }
    ++position_;
    if (++current_slot_ == kLzRingSize) current_slot_ = 0;
    if (position_ == next_sweep_) {
      // Chains that no search walked still name positions long gone.
      const int32_t oldest = position_ - kLzWindow;
      for (int32_t& head : heads_) {
        if (head < oldest) head = kNoPosition;
      }
      next_sweep_ += kLzSweepInterval;
    }
  }
}

// The parse is greedy: a match is taken as soon as one exists at the current position. For
// "abcabcabc" it gives a run of three literals, then a match of length 6 at distance 3 that
// overlaps its own output.
bool MatchFinder::next_token(LzToken* token, std::vector<uint8_t>* literals) {
  Match match;
  if (has_pending_) {
    match = pending_;
    has_pending_ = false;
  } else {
    if (lookahead_ == 0) return false;
    match = search();
  }
  if (match.length >= kLzMinMatch) {
    token->length = static_cast<uint8_t>(match.length);
    token->distance = static_cast<uint16_t>(match.distance);
    advance(match.length);
    return true;
  }
  int run = 0;
  for (;;) {
    // The search at this position has already failed, so its byte is a literal. It must be copied
    // before advance moves the slot.
    literals->push_back(ring_[current_slot_]);
    ++run;
    advance(1);
    if (lookahead_ == 0 || run == kLzMaxLength) break;
    const Match next = search();
    if (next.length >= kLzMinMatch) {
      // The match that ends a run is kept for the next call, which would otherwise repeat the same
      // search.
      pending_ = next;
      has_pending_ = true;
      break;
    }
  }
  token->length = static_cast<uint8_t>(run);
  token->distance = 0;
  return true;
}

}  // namespace orrisk
