// Index coding of palette images: each index is one symbol under the
// context of its upper and left neighbours.
#include "core/always_inline.h"
#include "core/symbol_model.h"
#include "image/image_coding.h"

namespace orrisk {
namespace image {

namespace {

// An index under the context (upper, left). The flat models take it in
// one call; the tree model, behind them for the alphabets they do not hold,
// is given the context first.
template <class Flat>
ORRISK_ALWAYS_INLINE void encode_index(Flat& model, ArithmeticCoder& coder, int32_t x, int32_t upper, int32_t left) {
  model.encode_at(coder, x, upper, left);
}
template <class Flat>
ORRISK_ALWAYS_INLINE int32_t decode_index(Flat& model, ArithmeticCoder& coder, int32_t upper, int32_t left) {
  return model.decode_at(coder, upper, left);
}
template <class Flat>
bool allocated(const Flat& model) {
  return model.valid();
}
inline void encode_index(SymbolModel& model, ArithmeticCoder& coder, int32_t x, int32_t upper, int32_t left) {
  const int32_t context[2] = {upper, left};
  model.set_context(context);
  encode_symbol(coder, model, x);
}
inline int32_t decode_index(SymbolModel& model, ArithmeticCoder& coder, int32_t upper, int32_t left) {
  const int32_t context[2] = {upper, left};
  model.set_context(context);
  return decode_symbol(coder, model);
}
bool allocated(const SymbolModel&) { return true; }

template <bool kEncode, class Model>
bool code_index_image(PixelJob& job, int32_t n) {
  const ImageDescription& d = *job.description;
  ValueRows rows;
  if (!rows.allocate(2, d.row_width, 1, 0)) return report_out_of_memory(job);
  Model model(n, n, 2, 255);
  if (!allocated(model)) return report_out_of_memory(job);
  ArithmeticCoder& coder = *job.coder;
  int32_t* cur = rows.row(0);
  int32_t* prev = rows.row(1);
  for (int64_t y = 0; y < d.height; ++y) {
    if (kEncode && !read_coded_row(job, &cur)) return false;
    // The left index is handed on in a register: read back from the row
    // the next context would wait for the store.
    int32_t left = 0;
    for (int64_t x = 0; x < d.row_width; ++x) {
      // The upper index is the most recent context value, the left one the
      // older.
      if (kEncode) {
        const int32_t v = cur[x];
        encode_index(model, coder, v, prev[x], left);
        left = v;
      } else {
        const int32_t v = decode_index(model, coder, prev[x], left);
        left = v < 0 ? 0 : v;  // only a damaged stream runs out of symbols
        cur[x] = left;
      }
      if (!kEncode && x % kOverrunCheckPixels == kOverrunCheckPixels - 1 && !decoder_stream_intact(job)) {
        return false;
      }
    }
    if (!kEncode) {
      const int32_t* planes[1] = {cur};
      write_image_row(*job.image, d, *job.scratch, planes);
      if (!decoder_stream_intact(job)) return false;
    }
    int32_t* t = cur;
    cur = prev;
    prev = t;
  }
  return true;
}

// Every index lies below the alphabet size (the row reader clamps larger
// ones to the declared colour count).
template <bool kEncode>
bool code_index_image(PixelJob& job) {
  const ImageDescription& d = *job.description;
  const int32_t n = d.maximum_value != 0 ? d.maximum_value + 1 : d.components[0].maximum + 1;
  if (CategoryModel::fits(n, n, 2, 255)) return code_index_image<kEncode, CategoryModel>(job, n);
  if (IndexModel::fits(n, n, 2, 255)) return code_index_image<kEncode, IndexModel>(job, n);
  return code_index_image<kEncode, SymbolModel>(job, n);
}

}  // namespace

bool encode_index_image(PixelJob& job) { return code_index_image<true>(job); }
bool decode_index_image(PixelJob& job) { return code_index_image<false>(job); }

}  // namespace image
}  // namespace orrisk
