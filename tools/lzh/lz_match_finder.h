// The greedy LZ77 parse of the tvz compressor: a ring of recent input with
// hash chains over byte pairs, cut into tokens of matches and literal runs.
#ifndef TOOLS_LZH_LZ_MATCH_FINDER_H_
#define TOOLS_LZH_LZ_MATCH_FINDER_H_

#include <cstdint>
#include <vector>

#include "core/data_stream.h"

namespace orrisk {

constexpr int kLzWindow = 4095;         // largest distance
constexpr int kLzLookahead = 256;
constexpr int kLzRingSize = kLzWindow + kLzLookahead;  // 4,351 bytes
constexpr int kLzMinMatch = 3;
constexpr int kLzMaxLength = 255;       // of a match and of a literal run
constexpr int kLzHashChains = 65536;
constexpr int32_t kLzSweepInterval = 1048576;

// One token: a match (distance 1..4095) or a literal run (distance 0) whose
// bytes are kept apart, in order, by the parse.
struct LzToken {
  uint8_t length;
  uint16_t distance;
};

class MatchFinder {
 public:
  // Parses the next `size` bytes of the input.
  MatchFinder(DataStream& input, uint32_t size);
  MatchFinder(const MatchFinder&) = delete;
  MatchFinder& operator=(const MatchFinder&) = delete;

  // Appends the next token, and for a literal run its bytes to `literals`;
  // false when the parse has ended.
  bool next_token(LzToken* token, std::vector<uint8_t>* literals);

  // Input bytes taken into the ring so far.
  uint32_t bytes_read() const { return taken_; }

 private:
  struct Match {
    int length;
    int distance;
  };
  Match search();
  void advance(int count);
  int next_input_byte();
  void put_ring(int slot, uint8_t value) {
    ring_[slot] = value;
    // The first bytes are mirrored behind the end so that 256 bytes from any
    // slot can be read without wrapping.
    if (slot < kLzLookahead) ring_[slot + kLzRingSize] = value;
  }

  DataStream& input_;
  uint32_t remaining_;
  uint32_t taken_ = 0;
  std::vector<uint8_t> read_buffer_;
  int32_t read_position_ = 0;
  int32_t read_length_ = 0;

  // Ring of 4,351 bytes, a mirror of its first 256 and room for word reads.
  uint8_t ring_[kLzRingSize + kLzLookahead + 16] = {};
  // Chains: the newest position of each byte pair, and from each of the
  // last 4,096 positions the next older one of the same pair. A link older
  // than the window ends a walk, which is what removing it would do.
  std::vector<int32_t> heads_;
  int32_t links_[4096];
  int32_t position_ = 0;
  int current_slot_ = 0;
  int lookahead_ = 0;
  int32_t next_sweep_ = kLzSweepInterval;
  bool has_pending_ = false;
  Match pending_ = {0, 0};
};

}  // namespace orrisk

#endif  // TOOLS_LZH_LZ_MATCH_FINDER_H_
