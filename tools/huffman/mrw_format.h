// The mrw format: one canonical Huffman code over the bytes of the whole
// file, its body cut into chunks of 2^26 symbols, behind the shared named
// header.
#ifndef TOOLS_HUFFMAN_MRW_FORMAT_H_
#define TOOLS_HUFFMAN_MRW_FORMAT_H_

#include <cstdint>
#include <string>

#include "core/data_stream.h"
#include "core/library_frame.h"
#include "tools/lzh/named_header.h"

namespace orrisk {

constexpr char kMrwMagic[] = "MQ";
constexpr int kMrwVersion = 2;
constexpr int32_t kMrwChunkSymbols = 67108864;
constexpr int32_t kMrwBitBufferCapacity = 5242880;

// True when the input starts with a complete, consistent mrw header of any
// version; the input is rewound in every case.
bool recognise_mrw(DataStream& input, NamedHeader* header);

// Writes header, table and body for the whole input, which is read twice.
// Raises "cannot handle files >= 2GB" or "out of memory error" on `state`.
bool compress_mrw(DataStream& input, DataStream& output, const std::string& stored_name, ConversionState& state);

// Reads the header from the input's current position, then table and body.
// Raises "this should not have happened :-(" for a damaged header, "errors
// in canonical table" for a table that cannot be read or a code that is not
// in it, "file sizes do not match" when the body ends before the stored
// size, and "out of memory error".
bool decompress_mrw(DataStream& input, DataStream& output, ConversionState& state);

// Conversion steps over state.input and state.output; they also fill the
// state's sizes. `work` is unused.
bool mrw_compress_step(ConversionState& state, void* work);
bool mrw_decompress_step(ConversionState& state, void* work);

extern const char kMerrowWord[];
extern const char kMrwMessageTooLarge[];
extern const char kMrwMessageOutOfMemory[];
extern const char kMrwMessageDamagedHeader[];
extern const char kMrwMessageBadTable[];
extern const char kMrwMessageIncompatible[];  // format with word, major, minor
extern const char kMrwMessageSizeMismatch[];
extern const char kMrwMessageUnreadable[];

}  // namespace orrisk

#endif  // TOOLS_HUFFMAN_MRW_FORMAT_H_
