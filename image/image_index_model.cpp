// Index coding of palette images: each index is one symbol under the
// context of its upper and left neighbours.
#include "core/symbol_model.h"
#include "image/image_coding.h"

namespace orrisk {
namespace image {

namespace {

// The tree model behind the flat ones, for the alphabets they do not hold;
// the same calls.
class TreeIndexModel {
 public:
  TreeIndexModel(int32_t symbol_count, int32_t context_range, int32_t max_order, int32_t count_limit)
      : model_(symbol_count, context_range, max_order, count_limit) {}
  bool valid() const { return true; }
  void set_context(int32_t newest, int32_t older) {
    const int32_t context[2] = {newest, older};
    model_.set_context(context);
  }
  void encode_at(ArithmeticCoder& coder, int32_t x, int32_t newest, int32_t older) {
    set_context(newest, older);
    encode_symbol(coder, model_, x);
  }
  int32_t decode_at(ArithmeticCoder& coder, int32_t newest, int32_t older) {
    set_context(newest, older);
    return decode_symbol(coder, model_);
  }

 private:
  SymbolModel model_;
};

template <bool kEncode, class Model>
bool code_index_image(PixelJob& job, int32_t n) {
  const ImageDescription& d = *job.description;
  ValueRows rows;
  if (!rows.allocate(2, d.row_width, 1, 0)) return report_out_of_memory(job);
  Model model(n, n, 2, 255);
  if (!model.valid()) return report_out_of_memory(job);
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
        model.encode_at(coder, v, prev[x], left);
        left = v;
      } else {
        const int32_t v = model.decode_at(coder, prev[x], left);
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
  return code_index_image<kEncode, TreeIndexModel>(job, n);
}

}  // namespace

bool encode_index_image(PixelJob& job) { return code_index_image<true>(job); }
bool decode_index_image(PixelJob& job) { return code_index_image<false>(job); }

}  // namespace image
}  // namespace orrisk
