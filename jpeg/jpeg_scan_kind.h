// The five kinds of scan the scan decoder and re-encoder walk, and the
// tables each needs; both directions decide them from the same header.
#ifndef JPEG_JPEG_SCAN_KIND_H_
#define JPEG_JPEG_SCAN_KIND_H_

#include <type_traits>

#include "jpeg/jpeg_types.h"

namespace orrisk {

enum class ScanKind { sequential, dc_first, dc_refine, ac_first, ac_refine };

// The kind of the scan parsed last.
inline ScanKind scan_kind(const JpegCodecState& state) {
  const ScanInfo& scan = state.scan;
  if (state.frame_type != 2) return ScanKind::sequential;
  if (scan.component_count > 1 || scan.se == 0) return scan.ah == 0 ? ScanKind::dc_first : ScanKind::dc_refine;
  return scan.ah == 0 ? ScanKind::ac_first : ScanKind::ac_refine;
}

// Whether every Huffman table a scan of kind k codes with is defined.
inline bool scan_tables_present(const JpegCodecState& state, ScanKind k) {
  const ScanInfo& scan = state.scan;
  const bool need_dc = k == ScanKind::sequential || k == ScanKind::dc_first;
  const bool need_ac = k == ScanKind::sequential || k == ScanKind::ac_first || k == ScanKind::ac_refine;
  for (int j = 0; j < scan.component_count; ++j) {
    const JpegComponent& c = state.components[scan.component[j]];
    if ((need_dc && !state.table_defined[0][c.dc_table]) || (need_ac && !state.table_defined[1][c.ac_table])) {
      return false;
    }
  }
  return true;
}

// The zigzag band [*lo, *hi] a scan of kind k codes.
inline void scan_band(const JpegCodecState& state, ScanKind k, int* lo, int* hi) {
  *lo = 0;
  *hi = 63;
  if (k == ScanKind::dc_first || k == ScanKind::dc_refine) *hi = 0;
  if (k == ScanKind::ac_first || k == ScanKind::ac_refine) {
    *lo = state.scan.ss;
    *hi = state.scan.se;
  }
}

// Calls walk(std::integral_constant<ScanKind, kind>()), so that each kind
// gets a walker of its own and the block step needs no choice.
template <typename Walk>
inline bool with_scan_kind(ScanKind k, Walk&& walk) {
  switch (k) {
    case ScanKind::sequential:
      return walk(std::integral_constant<ScanKind, ScanKind::sequential>());
    case ScanKind::dc_first:
      return walk(std::integral_constant<ScanKind, ScanKind::dc_first>());
    case ScanKind::dc_refine:
      return walk(std::integral_constant<ScanKind, ScanKind::dc_refine>());
    case ScanKind::ac_first:
      return walk(std::integral_constant<ScanKind, ScanKind::ac_first>());
    case ScanKind::ac_refine:
      return walk(std::integral_constant<ScanKind, ScanKind::ac_refine>());
  }
  return false;
}

}  // namespace orrisk

#endif  // JPEG_JPEG_SCAN_KIND_H_
