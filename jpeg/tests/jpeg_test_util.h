// Helpers shared by the JPEG stage tests: file access, the split / decode /
// re-encode / merge chain in memory, and a writer for small synthetic JPEGs.
#ifndef JPEG_TESTS_JPEG_TEST_UTIL_H_
#define JPEG_TESTS_JPEG_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jpeg/jpeg_types.h"

namespace orrisk {
namespace jpeg_test {

std::vector<uint8_t> read_file(const std::string& path);
// The JPEGs of testdata/jpeg (or jpeg/refuse) and, when it is configured, of
// the wider corpus; see core/tests/sample_files.h.
std::vector<std::string> sample_jpegs(bool refused);
// A JPEG by name from testdata/jpeg, else from the wider corpus; empty when
// neither holds it.
std::vector<uint8_t> read_sample(const std::string& name);

struct DecodeResult {
  std::unique_ptr<JpegCodecState> state;
  bool ok = false;
  std::string message;
  int level = 0;
};

// read_jpeg (after the two SOI bytes) and decode_scans.
DecodeResult split_and_decode(const std::vector<uint8_t>& jpeg);

// Rebuilds the JPEG in a fresh state from what the compressed form keeps:
// header, coefficients, pad bit, trailing RST counts and trailing data.
bool rebuild(const JpegCodecState& decoded, std::vector<uint8_t>* out, std::string* message);

// Bit-level writer of synthetic scan data with byte stuffing.
class ScanWriter {
 public:
  void bits(uint32_t value, int n);
  // Canonical code of `symbol` in a table given by counts and symbols.
  void code(const std::vector<uint8_t>& counts, const std::vector<uint8_t>& symbols, int symbol);
  // Pads with `bit` and returns the stuffed bytes written so far.
  std::vector<uint8_t> finish(int bit);

 private:
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  int count_ = 0;
};

// Segment builders.
std::vector<uint8_t> segment(int marker, const std::vector<uint8_t>& payload);
std::vector<uint8_t> sof(int marker, int width, int height, const std::vector<std::vector<int>>& components);
std::vector<uint8_t> dqt_flat(int table, int value);
std::vector<uint8_t> dht(int table_class, int id, const std::vector<uint8_t>& counts,
                         const std::vector<uint8_t>& symbols);
std::vector<uint8_t> sos(const std::vector<std::vector<int>>& components, int ss, int se, int ah, int al);
std::vector<uint8_t> dri(int interval);

void append(std::vector<uint8_t>* out, const std::vector<uint8_t>& part);

}  // namespace jpeg_test
}  // namespace orrisk

#endif  // JPEG_TESTS_JPEG_TEST_UTIL_H_
