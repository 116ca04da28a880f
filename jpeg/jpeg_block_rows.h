// Copy of one row of blocks of a component, small enough to stay in the
// cache, so that the scan walkers do not touch 64 far-apart planes for every
// block; rows move between it and the planes in long runs.
#ifndef JPEG_JPEG_BLOCK_ROWS_H_
#define JPEG_JPEG_BLOCK_ROWS_H_

#include <cstdint>
#include <cstring>
#include <memory>

#include "jpeg/jpeg_types.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orrisk {

class BlockRows {
 public:
  // Room for `blocks` blocks; false when that memory is not available.
  bool reserve(int32_t blocks) {
    if (blocks <= capacity_) return true;
    buffer_.reset(static_cast<int16_t*>(std::malloc(sizeof(int16_t) * kJpegBlockSize * static_cast<size_t>(blocks))));
    capacity_ = buffer_ ? blocks : 0;
    return buffer_ != nullptr;
  }

  // Takes blocks first .. first + count - 1 of `component`, zigzag indices
  // lo to hi. Without `gather` those entries start as 0 (a component no
  // earlier scan has touched).
  void load(JpegComponent* component, int32_t first, int32_t count, int lo, int hi, bool gather) {
    component_ = component;
    first_ = first;
    count_ = count;
    lo_ = lo;
    hi_ = hi;
    viewing_ = false;
    base_ = buffer_.get();
    stride_ = static_cast<size_t>(count);
    int16_t* rows = buffer_.get();
    const size_t bytes = sizeof(int16_t) * static_cast<size_t>(count);
    for (int k = lo; k <= hi; ++k) {
      if (gather) {
        std::memcpy(rows + static_cast<size_t>(k) * count, component->plane(k) + first, bytes);
      } else {
        std::memset(rows + static_cast<size_t>(k) * count, 0, bytes);
      }
    }
  }

  // The same blocks read in place from the planes, for walkers that only
  // read and touch few entries per block.
  void view(JpegComponent* component, int32_t first, int32_t count, int lo, int hi) {
    component_ = component;
    first_ = first;
    count_ = count;
    lo_ = lo;
    hi_ = hi;
    viewing_ = true;
    base_ = component->coefficients.get() + first;
    stride_ = static_cast<size_t>(component->block_count);
  }

  // Writes the entries back into the planes.
  void store() const {
    if (component_ == nullptr || viewing_) return;
    const int16_t* rows = buffer_.get();
    const size_t bytes = sizeof(int16_t) * static_cast<size_t>(count_);
    for (int k = lo_; k <= hi_; ++k) {
      std::memcpy(component_->plane(k) + first_, rows + static_cast<size_t>(k) * count_, bytes);
    }
  }

  // Per block of the row: in masks(), bit k set when entry k shifted
  // right by `shift` (as a magnitude) is not 0, and in ones() when it is 1;
  // for the entries `from`..hi of the last load. False when the memory for
  // them is not available.
  bool band_masks(int from, int shift, bool with_ones) {
    if (masks_capacity_ < count_) {
      masks_.reset(static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * static_cast<size_t>(count_))));
      ones_.reset(static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * static_cast<size_t>(count_))));
      zeros_.reset(static_cast<int16_t*>(std::calloc(static_cast<size_t>(count_), sizeof(int16_t))));
      masks_capacity_ = masks_ && ones_ && zeros_ ? count_ : 0;
      if (masks_capacity_ == 0) return false;
    }
    uint64_t* masks = masks_.get();
    uint64_t* ones = ones_.get();
    std::memset(masks, 0, sizeof(uint64_t) * static_cast<size_t>(count_));
    if (with_ones) std::memset(ones, 0, sizeof(uint64_t) * static_cast<size_t>(count_));
    if (from < lo_) from = lo_;
    int32_t start = 0;
#if defined(__SSE2__)
    start = band_masks_wide(from, shift, with_ones);
#endif
    const int32_t low = 1 << shift;   // smallest magnitude that counts
    const int32_t high = 2 << shift;  // smallest one above 1 after the shift
    // Eight planes at a time, so that each mask is updated once per eight
    // entries; entries outside the band read a row of zeros.
    for (int group = from & ~7; group <= hi_ && start < count_; group += 8) {
      const int16_t* planes[8];
      for (int i = 0; i < 8; ++i) {
        int k = group + i;
        planes[i] = k >= from && k <= hi_ ? base_ + static_cast<size_t>(k) * stride_ : zeros_.get();
      }
      for (int32_t b = start; b < count_; ++b) {
        uint32_t bits = 0;
        uint32_t one_bits = 0;
        for (int i = 0; i < 8; ++i) {
          int32_t v = planes[i][b];
          int32_t magnitude = v < 0 ? -v : v;
          bits |= static_cast<uint32_t>(magnitude >= low) << i;
          one_bits |= static_cast<uint32_t>(magnitude >= low && magnitude < high) << i;
        }
        masks[b] |= static_cast<uint64_t>(bits) << group;
        if (with_ones) ones[b] |= static_cast<uint64_t>(one_bits) << group;
      }
    }
    return true;
  }
  const uint64_t* masks() const { return masks_.get(); }
  const uint64_t* ones() const { return ones_.get(); }
  int32_t first() const { return first_; }

  // Entry k of block `index` is block(index)[k * stride()].
  int16_t* block(int32_t index) { return base_ + (index - first_); }
  size_t stride() const { return stride_; }

 private:
#if defined(__SSE2__)
  // Bit j of byte i moves to bit i of byte j.
  static uint64_t transpose_bits(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
  }

  // Entries shifted right by `count` as magnitudes: -32768 counts as 32768.
  static __m128i shifted_magnitudes(const int16_t* p, __m128i count) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i sign = _mm_srai_epi16(v, 15);
    return _mm_srl_epi16(_mm_sub_epi16(_mm_xor_si128(v, sign), sign), count);
  }

  // band_masks for the blocks in whole groups of eight: eight entries of
  // eight blocks compared at once give an 8 x 8 bit matrix (byte = entry),
  // turned into one byte per block. Returns the first block left over.
  int32_t band_masks_wide(int from, int shift, bool with_ones) {
    uint64_t* masks = masks_.get();
    uint64_t* ones = ones_.get();
    const int32_t end = count_ & ~7;
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    for (int group = from & ~7; group <= hi_; group += 8) {
      const int16_t* planes[8];
      for (int i = 0; i < 8; ++i) {
        int k = group + i;
        planes[i] = k >= from && k <= hi_ ? base_ + static_cast<size_t>(k) * stride_ : zeros_.get();
      }
      for (int32_t b = 0; b < end; b += 8) {
        uint64_t zero_bits = 0;
        uint64_t one_bits = 0;
        for (int i = 0; i < 8; i += 2) {
          __m128i t0;
          __m128i t1;
          if (shift == 0 && !with_ones) {
            t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[i] + b));
            t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[i + 1] + b));
          } else {
            t0 = shifted_magnitudes(planes[i] + b, count);
            t1 = shifted_magnitudes(planes[i + 1] + b, count);
          }
          uint32_t z = static_cast<uint32_t>(
              _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(t0, zero), _mm_cmpeq_epi16(t1, zero))));
          zero_bits |= static_cast<uint64_t>(z) << (8 * i);
          if (with_ones) {
            uint32_t o = static_cast<uint32_t>(
                _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(t0, one), _mm_cmpeq_epi16(t1, one))));
            one_bits |= static_cast<uint64_t>(o) << (8 * i);
          }
        }
        // Entries outside the band read zeros, so their bits stay clear.
        uint64_t bits = transpose_bits(~zero_bits);
        for (int j = 0; j < 8; ++j) masks[b + j] |= ((bits >> (8 * j)) & 0xFF) << group;
        if (with_ones) {
          uint64_t o = transpose_bits(one_bits);
          for (int j = 0; j < 8; ++j) ones[b + j] |= ((o >> (8 * j)) & 0xFF) << group;
        }
      }
    }
    return end;
  }
#endif
  std::unique_ptr<int16_t[], FreeDeleter> buffer_;
  int32_t capacity_ = 0;
  std::unique_ptr<uint64_t[], FreeDeleter> masks_;
  std::unique_ptr<uint64_t[], FreeDeleter> ones_;
  std::unique_ptr<int16_t[], FreeDeleter> zeros_;
  int32_t masks_capacity_ = 0;
  JpegComponent* component_ = nullptr;
  int32_t first_ = 0;
  int32_t count_ = 0;
  bool viewing_ = false;
  int16_t* base_ = nullptr;
  size_t stride_ = 0;
  int lo_ = 0;
  int hi_ = 0;
};

}  // namespace orrisk

#endif  // JPEG_JPEG_BLOCK_ROWS_H_
