// The tvz format: LZ77 tokens coded with three canonical Huffman codes per
// block of up to 65,536 tokens, behind the shared named header.
#ifndef TOOLS_LZH_TVZ_FORMAT_H_
#define TOOLS_LZH_TVZ_FORMAT_H_

#include <cstdint>
#include <string>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "tools/lzh/named_header.h"

namespace orrisk {

constexpr char kTvzMagic[] = "TQ";
constexpr int kTvzVersion = 5;
constexpr int32_t kTvzBlockTokens = 65536;
constexpr int32_t kTvzHistorySize = 8388608;
constexpr int32_t kTvzBitBufferCapacity = 5242880;

// True when the input starts with a complete, consistent tvz header of any
// version; the input is rewound in every case.
bool recognise_tvz(DataStream& input, NamedHeader* header);

// Writes the header and the blocks for the whole input (read from its
// current position, `input.size()` bytes). Raises "cannot handle files >=
// 2GB" or "out of memory error" on `state`.
bool compress_tvz(DataStream& input, DataStream& output, const std::string& stored_name, ConversionState& state);

// Reads the header from the input's current position and decodes the
// blocks. Raises "this should not have happened :-(" for a damaged header,
// "out of memory error" for a block that cannot be decoded and "file sizes
// do not match" when the blocks do not rebuild the stored size.
bool decompress_tvz(DataStream& input, DataStream& output, ConversionState& state);

// Conversion steps over state.input and state.output; they also fill the
// state's sizes. `work` is unused.
bool tvz_compress_step(ConversionState& state, void* work);
bool tvz_decompress_step(ConversionState& state, void* work);

extern const char kTarventWord[];
extern const char kTvzMessageTooLarge[];
extern const char kTvzMessageOutOfMemory[];
extern const char kTvzMessageDamagedHeader[];
extern const char kTvzMessageIncompatible[];  // format with word, major, minor
extern const char kTvzMessageSizeMismatch[];
extern const char kTvzMessageUnreadable[];

}  // namespace orrisk

#endif  // TOOLS_LZH_TVZ_FORMAT_H_
