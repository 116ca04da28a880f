// Arithmetic coder and the two adaptive models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/binary_model.h"
#include "core/symbol_model.h"

namespace orrisk {
namespace {

// Checks the arithmetic coder, the symbol model and the binary model against exact counts,
// intervals and bytes, and by round trips. A model turns a symbol into one or more intervals, the
// coder turns those into bytes in a stream, and the model is updated after each symbol so that
// both sides stay in step. ReferenceEncoder and ReferenceSymbolModel are slow, plain versions that
// the real classes must match. Where output is read back, the encoder lives in an inner scope,
// because its destruction writes the last bits that take then collects.
std::vector<uint8_t> take(DataStream& out) {
  int32_t n = out.size();
  uint8_t* b = out.take_buffer();
  std::vector<uint8_t> v(b, b + n);
  std::free(b);
  return v;
}

TEST(ArithmeticCoder, EmptyStreamIsOneByte) {
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  { ArithmeticCoder coder(&out, StreamMode::write); }
  // With nothing coded the low end is still 0, so the coder closes with bits 0 and 1, and zero
  // padding makes 01000000.
  EXPECT_EQ(take(out), std::vector<uint8_t>{0x40});
}

TEST(ArithmeticCoder, ScaleOneCostsNothing) {
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  ArithmeticCoder coder(&out, StreamMode::write);
  // Count 0 to 1 of scale 1 is the whole range, so neither end moves and no bit is settled.
  CodeInterval all{0, 1, 1};
  for (int i = 0; i < 100; ++i) coder.encode(all);
  EXPECT_EQ(coder.low(), 0u);
  EXPECT_EQ(coder.high(), ArithmeticCoder::kTop);
  EXPECT_EQ(out.size(), 0);
}

TEST(ArithmeticCoder, EmptyInputDecodesCountZero) {
  DataStream in(nullptr, StreamKind::memory, 0, StreamMode::read);
  ArithmeticCoder coder(&in, StreamMode::read);
  EXPECT_EQ(coder.code(), 0u);
  CodeInterval interval{0, 0, 10};
  EXPECT_EQ(coder.decode_count(interval), 0u);
  // Priming takes 31 bits: four bytes, all from past the end.
  EXPECT_EQ(coder.overrun_bytes(), 4u);
}

// Bytes taken past the end count those a decoder taking one byte at a time
// would have taken, however far its input is read ahead.
TEST(ArithmeticCoder, OverrunCountsOnlyBytesTakenPastTheEnd) {
  const uint8_t two[2] = {0x12, 0x34};
  DataStream in(two, StreamKind::memory, 2, StreamMode::read);
  ArithmeticCoder coder(&in, StreamMode::read);
  EXPECT_EQ(coder.overrun_bytes(), 2u);
  // The code register holds 31 bits: the two real bytes, two zero bytes from past the end, less
  // the lowest bit.
  EXPECT_EQ(coder.code(), 0x12340000u >> 1);
  // Halving intervals take one bit each: 9 more bits reach byte 6.
  for (int i = 0; i < 9; ++i) {
    coder.decode_count(CodeInterval{0, 0, 2});
    coder.decode(CodeInterval{0, 1, 2});
  }
  // The 31 priming bits and these 9 make 40 bits, or five bytes, of which two were real.
  EXPECT_EQ(coder.overrun_bytes(), 3u);
}

TEST(SymbolModel, FirstSymbolEscapesForFreeThenCodesInOrderMinusOne) {
  SymbolModel model(256, 256, 0, 511);
  CodeInterval interval;
  EXPECT_EQ(model.interval_for_symbol(65, &interval), 1);
  EXPECT_EQ(interval.scale, 1u);
  EXPECT_EQ(interval.low_count, 0u);
  EXPECT_EQ(interval.high_count, 1u);
  EXPECT_EQ(model.interval_for_symbol(65, &interval), 0);
  EXPECT_EQ(interval.scale, 256u);
  // Order -1 gives each symbol a count of 1 and stacks them from the highest symbol down. 190
  // symbols lie above 65, so it gets 190 to 191 of 256.
  EXPECT_EQ(interval.low_count, 255u - 65u);
  EXPECT_EQ(interval.high_count, 256u - 65u);
  model.update(65);
  EXPECT_EQ(model.count_in_order(0, 65), 1);
  EXPECT_EQ(model.current_order(), 0);
  // A second symbol: the table offers 65 (count 1) and escapes with
  // ((b - d) * d) / (b * largest) + 1 = (1 * 255) / 256 + 1 = 1.
  EXPECT_EQ(model.interval_for_symbol(66, &interval), 1);
  EXPECT_EQ(interval.scale, 2u);
  EXPECT_EQ(interval.low_count, 1u);
  // In order -1, symbol 65 is excluded: 255 symbols remain, 66 has 189 above it.
  EXPECT_EQ(model.interval_for_symbol(66, &interval), 0);
  EXPECT_EQ(interval.scale, 255u);
  EXPECT_EQ(interval.low_count, 189u);
  model.update(66);
  // The exclusions gathered while escaping last for one symbol only; update clears them.
  EXPECT_EQ(model.unexcluded_count(), 256);
}

TEST(SymbolModel, HalvingAtCountLimit) {
  SymbolModel model(8, 1, 0, 511);
  CodeInterval interval;
  auto code = [&](int x) {
    // A return of 1 means escape, and the model has already dropped one order, so asking again
    // moves on until the symbol itself is found.
    while (model.interval_for_symbol(x, &interval)) {
    }
    model.update(x);
  };
  code(7);
  for (int i = 0; i < 509; ++i) code(2);
  EXPECT_EQ(model.count_in_order(0, 2), 509);
  EXPECT_EQ(model.bound_in_order(0), 8);
  code(2);  // 510
  code(2);  // 511 reaches the limit: the table halves
  EXPECT_EQ(model.count_in_order(0, 2), 255);
  // Halving takes 511 to 255 and the lone count of symbol 7 from 1 to 0. The highest symbol still
  // counted is then 2, so the bound falls from 8 to 3.
  EXPECT_EQ(model.count_in_order(0, 7), 0);
  EXPECT_EQ(model.bound_in_order(0), 3);
  EXPECT_EQ(model.largest_in_order(0), 255);
}

TEST(SymbolModel, UpdateMinusOneAndExclusionRuleA) {
  SymbolModel model(10, 1, 0, 511);
  CodeInterval interval;
  model.interval_for_symbol(3, &interval);  // escape from the empty table
  EXPECT_EQ(model.current_order(), -1);
  // An update with -1 adds no count, but it still returns the model to its top order and drops the
  // exclusions.
  model.update(-1);
  EXPECT_EQ(model.current_order(), 0);
  EXPECT_EQ(model.count_in_order(0, 3), 0);

  model.exclude_symbols('a', 4);  // symbols 5..9 impossible
  EXPECT_EQ(model.unexcluded_count(), 5);
  // The order 0 table holds no counts yet, so this call only escapes; the next one reaches order
  // -1.
  model.interval_for_symbol(3, &interval);
  EXPECT_EQ(model.interval_for_symbol(3, &interval), 0);
  EXPECT_EQ(interval.scale, 5u);
  EXPECT_EQ(interval.low_count, 1u);  // only 4 lies above 3
  model.update(3);
  EXPECT_EQ(model.unexcluded_count(), 10);
  model.exclude_symbols('b', 3);
  // Rule 'b' removes the symbols below 3, leaving 7 of 10, and rule 'e' then removes 9 alone.
  EXPECT_EQ(model.unexcluded_count(), 7);
  model.exclude_symbols('e', 9);
  EXPECT_EQ(model.unexcluded_count(), 6);
  model.update(-1);
}

TEST(SymbolModel, TableWithEverythingExcludedEscapesAtScaleOne) {
  SymbolModel model(4, 1, 0, 511);
  CodeInterval interval;
  for (int x : {0, 1, 2, 3}) {
    while (model.interval_for_symbol(x, &interval)) {
    }
    model.update(x);
  }
  // Rule 'a' removes everything above its value, so -1 removes all four symbols. The table then
  // has nothing to offer and the escape takes the whole scale of 1.
  model.exclude_symbols('a', -1);
  model.decode_total(&interval);
  EXPECT_EQ(interval.scale, 1u);
  EXPECT_EQ(model.symbol_for_count(0, &interval), SymbolModel::kEscapeSymbol);
  model.update(-1);
}

TEST(SymbolModel, RescaleDropsCountsOfOne) {
  SymbolModel model(4, 1, 0, 511);
  CodeInterval interval;
  for (int x : {1, 3}) {
    while (model.interval_for_symbol(x, &interval)) {
    }
    model.update(x);
  }
  // A shift by one turns both counts of 1 into 0, so the table acts as if empty and escapes at
  // scale 1.
  model.rescale(1);
  EXPECT_EQ(model.bound_in_order(0), 0);
  EXPECT_EQ(model.interval_for_symbol(1, &interval), 1);
  EXPECT_EQ(interval.scale, 1u);
  model.update(-1);
}

TEST(SymbolModel, DecoderEscapingBelowOrderMinusOneStops) {
  // A count past the scale of order -1 cannot come from valid input.
  SymbolModel model(4, 1, 0, 511);
  CodeInterval interval;
  model.decode_total(&interval);
  EXPECT_EQ(model.symbol_for_count(0, &interval), SymbolModel::kEscapeSymbol);
  model.decode_total(&interval);
  // Each of the four symbols has a count of 1 here, so valid counts are 0 to 3 and 9 belongs to
  // none.
  EXPECT_EQ(interval.scale, 4u);
  EXPECT_EQ(model.symbol_for_count(9, &interval), SymbolModel::kEscapeSymbol);
  EXPECT_LT(model.current_order(), -1);
  model.update(-1);

  const uint8_t junk[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  DataStream in(junk, StreamKind::memory, sizeof junk, StreamMode::read);
  ArithmeticCoder coder(&in, StreamMode::read);
  SymbolModel fresh(4, 4, 2, 511);
  int decoded = 0;
  for (int i = 0; i < 1000; ++i) {
    // A negative result is how decode_symbol reports such input. Reaching 1000 symbols would mean
    // the junk was never noticed.
    if (decode_symbol(coder, fresh) < 0) break;
    ++decoded;
  }
  EXPECT_LT(decoded, 1000);
}

// Symbols with random contexts, exclusions and a rescale, coded and decoded.
TEST(SymbolModel, RoundTripsWithContextsAndExclusions) {
  for (int order = 0; order <= 3; ++order) {
    std::mt19937 rng(static_cast<unsigned>(order) + 11);
    std::vector<int> symbols(30000), contexts(30000);
    for (size_t i = 0; i < symbols.size(); ++i) {
      symbols[i] = static_cast<int>(rng() % 7 == 0 ? rng() % 300 : rng() % 12);
      contexts[i] = static_cast<int>(rng() % 5);
    }
    // Encoder and decoder must make the same shifts, exclusions and rescale at the same positions,
    // before the symbol is coded, or their counts drift apart. Symbol 299 is excluded unless it is
    // the one to be coded, in which case 0 is excluded instead.
    auto drive = [&](SymbolModel& model, size_t i) {
      model.shift_context(contexts[i]);
      if (i % 97 == 5) model.exclude_symbols('e', symbols[i] == 299 ? 0 : 299);
      if (i == 20000) model.rescale(1);
    };
    DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
    {
      SymbolModel model(300, 5, order, 255);
      ArithmeticCoder coder(&out, StreamMode::write);
      for (size_t i = 0; i < symbols.size(); ++i) {
        drive(model, i);
        encode_symbol(coder, model, symbols[i]);
      }
    }
    std::vector<uint8_t> coded = take(out);
    DataStream in(coded.data(), StreamKind::memory, static_cast<int32_t>(coded.size()), StreamMode::read);
    SymbolModel model(300, 5, order, 255);
    ArithmeticCoder coder(&in, StreamMode::read);
    for (size_t i = 0; i < symbols.size(); ++i) {
      drive(model, i);
      ASSERT_EQ(decode_symbol(coder, model), symbols[i]) << "order " << order << " at " << i;
    }
  }
}

TEST(BinaryModel, HalvingRules) {
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  ArithmeticCoder coder(&out, StreamMode::write);
  BinaryModel model(1, 0, 255);
  // Both counts start at 1, so 253 zeros give 254 and 1. The next zero reaches the limit of 255
  // and halves to 127, while the other count stays at 1, because a bit with no count could not be
  // coded.
  for (int i = 0; i < 253; ++i) encode_bit(model, coder, 0);
  EXPECT_EQ(model.count0(), 254u);
  EXPECT_EQ(model.count1(), 1u);
  encode_bit(model, coder, 0);
  EXPECT_EQ(model.count0(), 127u);
  EXPECT_EQ(model.count1(), 1u);
  EXPECT_EQ(model.total(), 128u);

  BinaryModel other(1, 0, 255);
  for (int i = 0; i < 199; ++i) encode_bit(other, coder, 0);
  for (int i = 0; i < 253; ++i) encode_bit(other, coder, 1);
  EXPECT_EQ(other.count0(), 200u);
  EXPECT_EQ(other.count1(), 254u);
  // The count of ones reaches 255 and both are halved: 255 to 127 and 200 to 100, a total of 227.
  encode_bit(other, coder, 1);
  EXPECT_EQ(other.count0(), 100u);
  EXPECT_EQ(other.count1(), 127u);
  EXPECT_EQ(other.total(), 227u);
}

TEST(BinaryModel, FixedOrderAndContextsAndRescale) {
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  ArithmeticCoder coder(&out, StreamMode::write);
  // With order -1 the model does not learn: both counts stay at 1 after 50 ones.
  BinaryModel fixed(4, -1, 255);
  for (int i = 0; i < 50; ++i) encode_bit(fixed, coder, 1);
  EXPECT_EQ(fixed.count0(), 1u);
  EXPECT_EQ(fixed.count1(), 1u);

  BinaryModel model(4, 2, 255);
  encode_bit(model, coder, 0);
  encode_bit(model, coder, 0);  // the context (0, 0) without any shift
  model.shift_context(0);
  model.shift_context(0);
  // Two shifts of 0 lead back to the starting context, so the two zeros coded before them show up
  // as 1 + 2 = 3.
  EXPECT_EQ(model.count0(), 3u);
  model.shift_context(3);
  EXPECT_EQ(model.total(), 0u);  // never coded: no counts
  model.shift_context(0);
  model.shift_context(0);
  // Back in context (0, 0), the counts 3 and 1 both become 1: 3 is halved downwards and 1 is not
  // allowed to reach 0.
  model.rescale(1);
  EXPECT_EQ(model.count0(), 1u);
  EXPECT_EQ(model.count1(), 1u);

  CodeInterval interval;
  interval.scale = model.decode_total(&interval);
  // Counts below count0 stand for bit 0, so the first count at count0 already decodes as 1.
  EXPECT_EQ(model.bit_for_count(model.count0(), &interval), 1);
}

TEST(BinaryModel, RoundTrip) {
  std::mt19937 rng(3);
  std::vector<int> bits(50000), contexts(50000);
  for (size_t i = 0; i < bits.size(); ++i) {
    contexts[i] = static_cast<int>(rng() % 9);
    // Context c yields a one in about c of 10 cases, so the bits are predictable only to a model
    // that uses its contexts. That is why the output must come out below the 6250 bytes of the raw
    // bits.
    bits[i] = (rng() % 10) < static_cast<unsigned>(contexts[i]) ? 1 : 0;
  }
  DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
  {
    BinaryModel model(9, 2, 255);
    ArithmeticCoder coder(&out, StreamMode::write);
    for (size_t i = 0; i < bits.size(); ++i) {
      model.shift_context(contexts[i]);
      encode_bit(model, coder, bits[i]);
    }
  }
  std::vector<uint8_t> coded = take(out);
  EXPECT_LT(coded.size(), bits.size() / 8);
  DataStream in(coded.data(), StreamKind::memory, static_cast<int32_t>(coded.size()), StreamMode::read);
  BinaryModel model(9, 2, 255);
  ArithmeticCoder coder(&in, StreamMode::read);
  for (size_t i = 0; i < bits.size(); ++i) {
    model.shift_context(contexts[i]);
    ASSERT_EQ(decode_bit(model, coder), bits[i]) << i;
  }
}

}  // namespace
}  // namespace orrisk

namespace orrisk {
namespace {

// The coder written one bit at a time, as plainly as possible: the fast
// coder must produce and consume exactly the same bits.
class ReferenceEncoder {
 public:
  std::vector<uint8_t> bytes;
  // The interval runs from low_ to high_ inclusive in 31 bits, and dividing first drops the
  // remainder. From the full range, counts 0 to 1 of 2 give a step of 0x40000000 and a high_ of
  // 0x3FFFFFFF; a 0 is written and doubling restores the full range. high_ is set before low_
  // because both need the old low_.
  void encode(uint32_t lc, uint32_t hc, uint32_t scale) {
    uint32_t step = (high_ - low_ + 1) / scale;
    high_ = low_ + step * hc - 1;
    low_ = low_ + step * lc;
    // While both ends lie in the same half, the top bit is settled and can be written, and the
    // range doubles.
    while (low_ >= 0x40000000u || high_ < 0x40000000u) {
      if (high_ < 0x40000000u) {
        follow(0);
      } else {
        follow(1);
        low_ &= 0x3FFFFFFFu;
        high_ &= 0x3FFFFFFFu;
      }
      low_ <<= 1;
      high_ = (high_ << 1) | 1;
    }
    // The ends straddle the middle but stay within the two central quarters, so the next bit is
    // unknown. It is only counted as owed and the range doubles around the middle: 0x20000000 to
    // 0x5FFFFFFF becomes 0 to 0x7FFFFFFF.
    while (low_ >= 0x20000000u && high_ < 0x60000000u) {
      ++pending_;
      low_ = (low_ & 0x1FFFFFFFu) << 1;
      high_ = ((high_ ^ 0x60000000u) << 1) | 1;
    }
  }
  void finish() {
    if (low_ < 0x20000000u) {
      bit(0);
      bit(1);
      for (; pending_ > 0; --pending_) bit(1);
    } else {
      // Bits owed after this 1 would be zeros, which a reader supplies past the end anyway, so
      // they are left out.
      bit(1);
    }
    while (count_ != 0) bit(0);
  }

 private:
  void bit(uint32_t b) {
    // The byte needs no clearing: eight shifts push the old bits out, and count_ alone tells when
    // it is full.
    buffer_ = static_cast<uint8_t>((buffer_ << 1) | b);
    if (++count_ == 8) {
      bytes.push_back(buffer_);
      count_ = 0;
    }
  }
  // Owed bits are the opposite of the bit that settles them: with three pending, a 0 writes 0111
  // and a 1 writes 1000.
  void follow(uint32_t b) {
    bit(b);
    for (; pending_ > 0; --pending_) bit(b ^ 1);
  }
  uint32_t low_ = 0, high_ = 0x7FFFFFFFu;
  int pending_ = 0;
  uint8_t buffer_ = 0;
  int count_ = 0;
};

TEST(ArithmeticCoder, MatchesOneBitAtATimeCoding) {
  std::mt19937 rng(17);
  int32_t longest_follow = 0;
  for (int round = 0; round < 40; ++round) {
    struct Item {
      uint32_t lc, hc, scale;
    };
    std::vector<Item> items;
    for (int i = 0; i < 5000; ++i) {
      // Scales stop at 1 << 28. After each encode the range is wider than 1 << 29, so the step is
      // at least 2 and no count is left without a share.
      uint32_t scale = 1 + rng() % (round % 4 == 0 ? 2u : (1u << (1 + rng() % 28)));
      uint32_t lc, hc;
      if (round % 3 == 1 && scale > 4) {
        // Narrow intervals in the middle make long runs of follow bits.
        lc = scale / 2 - 1;
        hc = lc + 1;
      } else {
        lc = rng() % scale;
        // hc lies between lc + 1 and scale, so the interval is never empty.
        hc = lc + 1 + rng() % (scale - lc);
      }
      items.push_back({lc, hc, scale});
    }
    ReferenceEncoder reference;
    DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
    {
      ArithmeticCoder coder(&out, StreamMode::write);
      for (Item& it : items) {
        if (round % 6 == 1 && it.scale > 4) {
          // The counts around the coder's middle: an interval straddling
          // it owes follow bits for as long as this goes on.
          const uint32_t step = (coder.high() - coder.low() + 1) / it.scale;
          const uint32_t middle = (ArithmeticCoder::kHalf - coder.low()) / step;
          // The item is changed in place through the reference, so the decoding pass below uses
          // the counts that were really coded.
          it.lc = middle == 0 ? 0 : middle - 1;
          it.hc = std::min(middle + 1, it.scale);
          if (it.hc <= it.lc) it.hc = it.lc + 1;
        }
        reference.encode(it.lc, it.hc, it.scale);
        coder.encode(CodeInterval{it.lc, it.hc, it.scale});
        longest_follow = std::max(longest_follow, coder.pending());
      }
    }
    reference.finish();
    std::vector<uint8_t> coded = take(out);
    ASSERT_EQ(coded, reference.bytes) << "round " << round;
    DataStream in(coded.data(), StreamKind::memory, static_cast<int32_t>(coded.size()), StreamMode::read);
    ArithmeticCoder decoder(&in, StreamMode::read);
    for (const Item& it : items) {
      // The decoder knows only the scale at this point. The count it returns must fall inside the
      // coded interval, and decode then removes that same interval to reach the next item.
      uint32_t count = decoder.decode_count(CodeInterval{0, 0, it.scale});
      ASSERT_GE(count, it.lc);
      ASSERT_LT(count, it.hc);
      decoder.decode(CodeInterval{it.lc, it.hc, it.scale});
    }
  }
  // Runs of follow bits longer than one output word were among them.
  EXPECT_GT(longest_follow, 64);
}

}  // namespace
}  // namespace orrisk

namespace orrisk {
namespace {

// The symbol model written as plainly as possible, with its totals array:
// the fast model must hand out exactly the same intervals.
class ReferenceSymbolModel {
 public:
  // Entry k + 1 of current_ is the table for order k, and entry 0 is the order -1 table, where
  // each symbol has a count of 1 and so can be coded without having been seen. The loop links the
  // tables for a context of all zeros, which is where coding starts. Tables of the highest order
  // get no children.
  ReferenceSymbolModel(int symbols, int range, int max_order, int limit)
      : n_(symbols),
        range_(range),
        max_(max_order),
        limit_(limit),
        totals_(symbols + 2),
        marks_(symbols, 0),
        current_(max_order + 2, nullptr) {
    minus_one_.counts.assign(symbols, 1);
    minus_one_.largest = 1;
    minus_one_.bound = symbols;
    unexcluded_ = symbols;
    order_ = max_order;
    current_[0] = &minus_one_;
    current_[1] = make(max_order > 0);
    for (int k = 1; k <= max_order; ++k) {
      Table* t = make(k < max_order);
      current_[k]->children[0] = t;
      current_[k + 1] = t;
    }
  }
  ~ReferenceSymbolModel() {
    // all_ owns the heap tables; minus_one_ is a member and must not be in it.
    for (Table* t : all_) delete t;
  }
  void shift(int x) {
    if (max_ < 1 || x < 0) return;
    // The new table of order k is child x of the old table of order k - 1. Going from the highest
    // order down reads each parent before it is replaced.
    for (int k = max_; k >= 1; --k) {
      Table*& child = current_[k]->children[x];
      if (child == nullptr) child = make(k < max_);
      current_[k + 1] = child;
    }
  }
  // The totals fall as the index rises: entry x + 2 sums the counts above x, and entry x + 1 adds
  // x itself. An escape takes what lies between entries 1 and 0, then lowers the order for the
  // next call. The symbol must still be possible, since there is no table below order -1.
  int interval(int x, CodeInterval* iv) {
    Table* t = current_[order_ + 1];
    totalize(t);
    iv->scale = totals_[0];
    if (x >= 0 && t->counts[x] != 0) {
      iv->low_count = totals_[x + 2];
      iv->high_count = totals_[x + 1];
      return 0;
    }
    iv->low_count = totals_[1];
    iv->high_count = totals_[0];
    --order_;
    return 1;
  }
  void update(int x) {
    if (x >= 0) {
      // Only the order that coded the symbol and those above it are counted. With a highest order
      // of 2 and a symbol found in order 1, orders 1 and 2 gain a count and order 0 does not.
      for (int k = order_ > 0 ? order_ : 0; k <= max_; ++k) {
        Table* t = current_[k + 1];
        if (t->counts.empty()) t->counts.assign(n_, 0);
        int c = ++t->counts[x];
        if (c > t->largest) t->largest = c;
        if (x >= t->bound) t->bound = x + 1;
        if (c >= limit_) {
          for (int& v : t->counts) v >>= 1;
          t->largest >>= 1;
          rebound(t);
        }
      }
    }
    order_ = max_;
    std::fill(marks_.begin(), marks_.end(), 0);
    unexcluded_ = n_;
  }
  void exclude(char rule, int x) {
    for (int i = 0; i < n_; ++i) {
      bool hit = (rule == 'a' && i > x) || (rule == 'b' && i < x) || (rule == 'e' && i == x);
      // A symbol already marked must not lower unexcluded_ again, or the escape size would be
      // wrong.
      if (hit && !marks_[i]) {
        marks_[i] = 1;
        --unexcluded_;
      }
    }
  }
  void rescale(int s) {
    // minus_one_ is not in all_, so its counts of 1 are not shifted to 0 and unseen symbols stay
    // codable.
    for (Table* t : all_) {
      if (t->counts.empty()) continue;
      for (int& v : t->counts) v >>= s;
      t->largest >>= s;
      rebound(t);
    }
  }
  int order() const { return order_; }

 private:
  struct Table {
    std::vector<int> counts;
    std::vector<Table*> children;
    int largest = 0;
    int bound = 0;
  };
  Table* make(bool with_children) {
    Table* t = new Table;
    if (with_children) t->children.assign(range_, nullptr);
    all_.push_back(t);
    return t;
  }
  static void rebound(Table* t) {
    // bound is one past the highest symbol with a count, or 0 when none is left.
    t->bound = 0;
    for (int i = 0; i < static_cast<int>(t->counts.size()); ++i) {
      if (t->counts[i] != 0) t->bound = i + 1;
    }
  }
  void totalize(Table* t) {
    if (t->counts.empty()) {
      // A table on its first visit gets its counts here, and its escape covers the whole scale of
      // 1.
      t->counts.assign(n_, 0);
      totals_[0] = 1;
      totals_[1] = 0;
      return;
    }
    int n = t->bound, b = unexcluded_;
    totals_[n + 1] = 0;
    uint32_t sum = 0;
    for (int i = n - 1; i >= 0; --i) {
      if (!marks_[i] && t->counts[i] != 0) {
        sum += t->counts[i];
        // Marking each counted symbol keeps it out of the lower orders, because an escape has
        // already ruled it out.
        marks_[i] = 1;
        --unexcluded_;
      }
      totals_[i + 1] = sum;
    }
    uint32_t d = unexcluded_;
    // b and d are the possible symbols before and after this table. If it offered none, the escape
    // is 1; if none remain, it is 0, as at order -1. Otherwise it grows with the number offered: b
    // = 16, d = 12 and a largest count of 1 give 4 * 12 / 16 + 1 = 4.
    uint32_t esc = d == static_cast<uint32_t>(b) ? 1 : d == 0 ? 0 : ((b - d) * d) / (b * t->largest) + 1;
    totals_[0] = totals_[1] + esc;
  }

  int n_, range_, max_, limit_;
  std::vector<uint32_t> totals_;
  std::vector<uint8_t> marks_;
  std::vector<Table*> current_;
  std::vector<Table*> all_;
  Table minus_one_;
  int unexcluded_ = 0;
  int order_ = 0;
};

TEST(SymbolModel, HandsOutTheIntervalsOfThePlainModel) {
  for (int config = 0; config < 8; ++config) {
    std::mt19937 rng(100 + config);
    const int symbols = config % 2 ? 300 : 19;
    const int range = 1 + config % 3 * 3;
    const int order = config % 4;
    const int limit = config < 4 ? 255 : 60;
    SymbolModel fast(symbols, range, order, limit);
    ReferenceSymbolModel plain(symbols, range, order, limit);
    int step = 0;
    auto code = [&](int x) {
      for (;;) {
        CodeInterval a, b;
        int ea = fast.interval_for_symbol(x, &a);
        int eb = plain.interval(x, &b);
        EXPECT_EQ(ea, eb) << config << "/" << step;
        EXPECT_EQ(a.low_count, b.low_count) << config << "/" << step;
        EXPECT_EQ(a.high_count, b.high_count) << config << "/" << step;
        EXPECT_EQ(a.scale, b.scale) << config << "/" << step;
        EXPECT_EQ(fast.current_order(), plain.order());
        // Stopping when the two disagree keeps a failure from looping on with models that are no
        // longer at the same order.
        if (!ea || ea != eb) break;
      }
      fast.update(x);
      plain.update(x);
    };
    for (; step < 6000; ++step) {
      int op = static_cast<int>(rng() % 100);
      if (op < 30) {
        int x = static_cast<int>(rng() % range);
        fast.shift_context(x);
        plain.shift(x);
      } else if (op < 36) {
        const char rules[] = {'a', 'b', 'e'};
        char rule = rules[rng() % 3];
        int x = static_cast<int>(rng() % symbols);
        fast.exclude_symbols(rule, x);
        plain.exclude(rule, x);
        // Then a symbol that is still possible.
        int y = rule == 'a'   ? static_cast<int>(rng() % (x + 1))
                : rule == 'b' ? x + static_cast<int>(rng() % (symbols - x))
                              : (x + 1) % symbols;
        // For 19 symbols, rule 'b' with x = 15 leaves 15 to 18 to choose from. Coding right away
        // also clears the exclusions in both models before the next operation.
        code(y);
      } else if (op == 36 && step % 7 == 0) {
        fast.rescale(1);
        plain.rescale(1);
      } else {
        code(static_cast<int>(rng() % 4 == 0 ? rng() % symbols : rng() % 5));
      }
    }
  }
}

}  // namespace
}  // namespace orrisk

namespace orrisk {
namespace {

// encode_symbol and decode_symbol take shortcuts for the common case; the
// bytes must be those of the plain model driving the plain coder.
TEST(SymbolModel, CodingHelpersWriteThePlainBytes) {
  for (int config = 0; config < 6; ++config) {
    std::mt19937 rng(500 + config);
    const int symbols = config % 3 == 0 ? 256 : (config % 3 == 1 ? 16 : 3);
    const int range = config < 3 ? 4 : 16;
    const int order = config % 4;
    struct Step {
      int context, exclude_rule, exclude_value, symbol;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 20000; ++i) {
      Step st{static_cast<int>(rng() % range), 0, 0, 0};
      int skew = static_cast<int>(rng() % 10);
      // About seven in ten symbols come from the first three values, so the tables fill and the
      // common case is hit often, while the rest keep causing escapes.
      st.symbol = skew < 7 ? static_cast<int>(rng() % 3) % symbols : static_cast<int>(rng() % symbols);
      if (rng() % 50 == 0) {
        st.exclude_rule = 'a';
        st.exclude_value = st.symbol;  // keeps the coded symbol possible
      }
      steps.push_back(st);
    }
    ReferenceEncoder reference_coder;
    {
      ReferenceSymbolModel plain(symbols, range, order, 255);
      for (const Step& st : steps) {
        plain.shift(st.context);
        if (st.exclude_rule) plain.exclude('a', st.exclude_value);
        CodeInterval iv;
        for (;;) {
          int escaped = plain.interval(st.symbol, &iv);
          // An interval without width is not coded, since it would put high_ just below low_.
          if (iv.high_count > iv.low_count) reference_coder.encode(iv.low_count, iv.high_count, iv.scale);
          if (!escaped) break;
        }
        plain.update(st.symbol);
      }
      reference_coder.finish();
    }
    DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
    {
      SymbolModel fast(symbols, range, order, 255);
      ArithmeticCoder coder(&out, StreamMode::write);
      for (const Step& st : steps) {
        fast.shift_context(st.context);
        if (st.exclude_rule) fast.exclude_symbols('a', st.exclude_value);
        encode_symbol(coder, fast, st.symbol);
      }
    }
    std::vector<uint8_t> coded = take(out);
    ASSERT_EQ(coded, reference_coder.bytes) << "config " << config;
    DataStream in(coded.data(), StreamKind::memory, static_cast<int32_t>(coded.size()), StreamMode::read);
    SymbolModel fast(symbols, range, order, 255);
    ArithmeticCoder decoder(&in, StreamMode::read);
    for (size_t i = 0; i < steps.size(); ++i) {
      // The decoder repeats the shift and the exclusion before each symbol, as both encoders did;
      // the exclusion value comes from the recorded step, not from the stream.
      fast.shift_context(steps[i].context);
      if (steps[i].exclude_rule) fast.exclude_symbols('a', steps[i].exclude_value);
      ASSERT_EQ(decode_symbol(decoder, fast), steps[i].symbol) << "config " << config << " at " << i;
    }
  }
}

}  // namespace
}  // namespace orrisk
