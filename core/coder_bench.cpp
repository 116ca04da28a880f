// Speed of the arithmetic coder alone, in nanoseconds per coded interval:
// the floor under every format's model, which makes a known number of
// coder calls per input byte. The intervals are made beforehand by small
// adaptive count tables like the formats' own, so that the timed loops hold
// nothing but the coder; the decoder finds each symbol by comparing against
// step multiples, as the models do, and must give back every symbol.
//
// usage: coder_bench [calls]   (default 20,000,000 per case)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/arithmetic_coder.h"
#include "core/data_stream.h"

namespace orrisk {
namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Case {
  const char* name;
  int symbols;        // alphabet size
  double skew;        // chance that a symbol is the most likely one
};

// Symbols drawn with the case's skew, coded with counts that adapt the way
// the formats' counts do (+2 per symbol, halved at a limit).
void make_intervals(const Case& c, int32_t calls, std::vector<CodeInterval>* intervals, std::vector<uint8_t>* symbols) {
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<uint32_t> counts(c.symbols, 1);
  intervals->resize(calls);
  symbols->resize(calls);
  for (int32_t i = 0; i < calls; ++i) {
    const double u = (next() & 0xFFFF) / 65536.0;
    int s = u < c.skew ? 0 : 1 + static_cast<int>(next() % static_cast<uint32_t>(c.symbols - 1));
    uint32_t low = 0;
    for (int j = 0; j < s; ++j) low += counts[j];
    uint32_t total = low;
    for (int j = s; j < c.symbols; ++j) total += counts[j];
    (*intervals)[i] = CodeInterval{low, low + counts[s], total};
    (*symbols)[i] = static_cast<uint8_t>(s);
    counts[s] += 2;
    if (total + 2 > 4000) {
      for (uint32_t& n : counts) n = (n + 1) / 2;
    }
  }
}

bool run(const Case& c, int32_t calls) {
  std::vector<CodeInterval> intervals;
  std::vector<uint8_t> symbols;
  make_intervals(c, calls, &intervals, &symbols);
  double best_encode = 1e30;
  double best_decode = 1e30;
  int32_t size = 0;
  for (int round = 0; round < 3; ++round) {
    DataStream out(nullptr, StreamKind::memory, 0, StreamMode::write);
    const double t0 = now();
    {
      ArithmeticCoder encoder(&out, StreamMode::write);
      for (const CodeInterval& interval : intervals) encoder.encode(interval);
    }
    const double t1 = now();
    size = out.position();
    uint8_t* bytes = out.take_buffer();
    DataStream in(bytes, StreamKind::memory, size, StreamMode::read);
    int32_t wrong = 0;
    const double t2 = now();
    {
      ArithmeticCoder decoder(&in, StreamMode::read);
      for (int32_t i = 0; i < calls; ++i) {
        const CodeInterval& interval = intervals[i];
        const uint64_t step = decoder.decode_step(interval.scale);
        const uint64_t offset = decoder.decode_offset();
        wrong += (offset >= step * interval.low_count && offset < step * interval.high_count) ? 0 : 1;
        decoder.decode(interval);
      }
    }
    const double t3 = now();
    std::free(bytes);
    if (wrong != 0) {
      std::printf("%-28s %d symbols decoded wrongly\n", c.name, wrong);
      return false;
    }
    best_encode = std::min(best_encode, t1 - t0);
    best_decode = std::min(best_decode, t3 - t2);
  }
  std::printf("%-28s %6.3f bits/call   encode %6.2f ns/call   decode %6.2f ns/call\n", c.name,
              8.0 * size / calls, 1e9 * best_encode / calls, 1e9 * best_decode / calls);
  return true;
}

}  // namespace
}  // namespace orrisk

int main(int argc, char** argv) {
  const int32_t calls = argc > 1 ? std::atoi(argv[1]) : 20000000;
  if (calls <= 0) {
    std::fprintf(stderr, "usage: coder_bench [calls]\n");
    return 2;
  }
  const orrisk::Case cases[] = {
      {"binary, 90% one value", 2, 0.90},
      {"binary, 60% one value", 2, 0.60},
      {"16 symbols, 50% one value", 16, 0.50},
  };
  bool ok = true;
  for (const orrisk::Case& c : cases) ok = orrisk::run(c, calls) && ok;
  return ok ? 0 : 1;
}
