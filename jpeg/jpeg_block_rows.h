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
      words_.reset(static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * 2 * static_cast<size_t>(count_))));
      masks_capacity_ = masks_ && ones_ && zeros_ && words_ ? count_ : 0;
      if (masks_capacity_ == 0) return false;
    }
    if (from < lo_) from = lo_;
    int32_t start = 0;
#if defined(__SSE2__)
    start = shift == 0 && !with_ones ? band_masks_wide<false>(from, shift, false)
                                     : band_masks_wide<true>(from, shift, with_ones);
#endif
    uint64_t* masks = masks_.get();
    uint64_t* ones = ones_.get();
    const int32_t low = 1 << shift;   // smallest magnitude that counts
    const int32_t high = 2 << shift;  // smallest one above 1 after the shift
    for (int32_t b = start; b < count_; ++b) {
      uint64_t bits = 0;
      uint64_t one_bits = 0;
      for (int k = from; k <= hi_; ++k) {
        int32_t v = base_[static_cast<size_t>(k) * stride_ + b];
        int32_t magnitude = v < 0 ? -v : v;
        bits |= static_cast<uint64_t>(magnitude >= low) << k;
        one_bits |= static_cast<uint64_t>(magnitude >= low && magnitude < high) << k;
      }
      masks[b] = bits;
      if (with_ones) ones[b] = one_bits;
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

  // Eight 64-bit words of bytes (word g, byte j) turned into eight words
  // with word j, byte g, stored at out[0..7].
  static void transpose_bytes(const uint64_t* words, uint64_t* out) {
    const __m128i w0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words));
    const __m128i w1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words + 1));
    const __m128i w2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words + 2));
    const __m128i w3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words + 3));
    const __m128i w4 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words + 4));
    const __m128i w5 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words + 5));
    const __m128i w6 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words + 6));
    const __m128i w7 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words + 7));
    const __m128i x0 = _mm_unpacklo_epi8(w0, w1);
    const __m128i x1 = _mm_unpacklo_epi8(w2, w3);
    const __m128i x2 = _mm_unpacklo_epi8(w4, w5);
    const __m128i x3 = _mm_unpacklo_epi8(w6, w7);
    const __m128i y0 = _mm_unpacklo_epi16(x0, x1);
    const __m128i y1 = _mm_unpackhi_epi16(x0, x1);
    const __m128i y2 = _mm_unpacklo_epi16(x2, x3);
    const __m128i y3 = _mm_unpackhi_epi16(x2, x3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(y0, y2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), _mm_unpackhi_epi32(y0, y2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpacklo_epi32(y1, y3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6), _mm_unpackhi_epi32(y1, y3));
  }

  // band_masks for the blocks in whole groups of eight: eight entries of
  // eight blocks compared at once give an 8 x 8 bit matrix (byte = entry),
  // turned into one byte per block; the bytes of the eight groups of
  // entries are then turned into one mask per block, stored once.
  // `magnitudes`: compare shifted magnitudes rather than the raw values.
  // Returns the first block left over.
  template <bool magnitudes>
  int32_t band_masks_wide(int from, int shift, bool with_ones) {
    uint64_t* masks = masks_.get();
    uint64_t* ones = ones_.get();
    const int32_t end = count_ & ~7;
    const __m128i count = _mm_cvtsi32_si128(shift);
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    // Entries outside the band read a row of zeros, so their bits stay
    // clear; groups wholly outside it are not read.
    const int16_t* planes[kJpegBlockSize];
    const int first_group = from & ~7;
    const int end_group = hi_ >= from ? (hi_ & ~7) + 8 : first_group;
    for (int k = first_group; k < end_group; ++k) {
      planes[k] = k >= from && k <= hi_ ? base_ + static_cast<size_t>(k) * stride_ : zeros_.get();
    }
    // Group words first, group by group so that the planes are read as
    // eight long runs at a time: word (group, chunk of eight blocks) at
    // words[chunk * 8 + group], the ones likewise in the second half.
    uint64_t* words = words_.get();
    const int32_t chunks = end >> 3;
    for (int group = 0; group < kJpegBlockSize; group += 8) {
      if (group >= first_group && group < end_group) continue;
      for (int32_t c = 0; c < chunks; ++c) {
        words[c * 8 + (group >> 3)] = 0;
        words[(chunks + c) * 8 + (group >> 3)] = 0;
      }
    }
    for (int group = first_group; group < end_group; group += 8) {
      const int16_t* const* p = planes + group;
      for (int32_t c = 0; c < chunks; ++c) {
        const int32_t b = c * 8;
        uint64_t zero_bits = 0;
        uint64_t one_bits = 0;
        for (int i = 0; i < 8; i += 2) {
          __m128i t0;
          __m128i t1;
          if (magnitudes) {
            t0 = shifted_magnitudes(p[i] + b, count);
            t1 = shifted_magnitudes(p[i + 1] + b, count);
          } else {
            t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[i] + b));
            t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[i + 1] + b));
          }
          uint32_t z = static_cast<uint32_t>(
              _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(t0, zero), _mm_cmpeq_epi16(t1, zero))));
          zero_bits |= static_cast<uint64_t>(z) << (8 * i);
          if (magnitudes && with_ones) {
            uint32_t o = static_cast<uint32_t>(
                _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(t0, one), _mm_cmpeq_epi16(t1, one))));
            one_bits |= static_cast<uint64_t>(o) << (8 * i);
          }
        }
        words[c * 8 + (group >> 3)] = transpose_bits(~zero_bits);
        if (magnitudes && with_ones) words[(chunks + c) * 8 + (group >> 3)] = transpose_bits(one_bits);
      }
    }
    for (int32_t c = 0; c < chunks; ++c) {
      transpose_bytes(words + c * 8, masks + c * 8);
      if (magnitudes && with_ones) transpose_bytes(words + (chunks + c) * 8, ones + c * 8);
    }
    return end;
  }
#endif
  std::unique_ptr<int16_t[], FreeDeleter> buffer_;
  int32_t capacity_ = 0;
  std::unique_ptr<uint64_t[], FreeDeleter> masks_;
  std::unique_ptr<uint64_t[], FreeDeleter> ones_;
  std::unique_ptr<int16_t[], FreeDeleter> zeros_;
  std::unique_ptr<uint64_t[], FreeDeleter> words_;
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

// Room in rows[j] for one MCU row of each component of an interleaved scan.
inline bool reserve_mcu_rows(const JpegCodecState& state, BlockRows* rows) {
  for (int j = 0; j < state.scan.component_count; ++j) {
    const JpegComponent& c = state.components[state.scan.component[j]];
    if (!rows[j].reserve(c.v * c.block_columns)) return false;
  }
  return true;
}

}  // namespace orrisk

#endif  // JPEG_JPEG_BLOCK_ROWS_H_
