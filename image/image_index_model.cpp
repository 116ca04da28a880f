// Index coding of palette images: each index is one symbol under the
// context of its left and upper neighbours.
#include "core/symbol_model.h"
#include "image/image_coding.h"

namespace orrisk {
namespace image {

namespace {

template <bool kEncode>
bool code_index_image(PixelJob& job) {
  const ImageDescription& d = *job.description;
  const int32_t n = d.maximum_value != 0 ? d.maximum_value + 1 : d.components[0].maximum + 1;
  ValueRows rows;
  if (!rows.allocate(2, d.row_width, 1, 0)) return report_out_of_memory(job);
  SymbolModel model(n, n, 2, 255);
  ArithmeticCoder& coder = *job.coder;
  int32_t* cur = rows.row(0);
  int32_t* prev = rows.row(1);
  for (int64_t y = 0; y < d.height; ++y) {
    if (kEncode && !read_coded_row(job, &cur)) return false;
    for (int64_t x = 0; x < d.row_width; ++x) {
      // The left index, then the upper one as the most recent value.
      const int32_t context[2] = {prev[x], cur[x - 1]};
      model.set_context(context);
      if (kEncode) {
        encode_symbol(coder, model, cur[x]);
      } else {
        int32_t v = decode_symbol(coder, model);
        cur[x] = v < 0 ? 0 : v;  // only a damaged stream runs out of symbols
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

}  // namespace

bool encode_index_image(PixelJob& job) { return code_index_image<true>(job); }
bool decode_index_image(PixelJob& job) { return code_index_image<false>(job); }

}  // namespace image
}  // namespace orrisk
