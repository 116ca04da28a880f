// The batch command line shared by the stand-alone tools: file loop, choice
// of direction, output naming, verification in memory and the summary.
#ifndef TOOLS_FRONTEND_BATCH_FRONTEND_H_
#define TOOLS_FRONTEND_BATCH_FRONTEND_H_

#include <cstdint>
#include <string>

#include "core/data_stream.h"
#include "core/library_frame.h"

namespace orrisk {

struct CompressedHeader {
  int version = 0;
  std::string stored_name;
};

struct ToolDefinition {
  const char* word;       // e.g. "Ambrix"
  int major;
  int minor;
  const char* suffix;     // e.g. "f"
  const char* extension;  // e.g. "axr"
  int format_version;     // version byte this tool reads and writes
  // True when the input starts with a valid header of this tool's format;
  // must leave the input rewound.
  bool (*recognise)(DataStream& input, CompressedHeader* header);
  // Output name of a decompression from the input name and the header.
  std::string (*decompressed_name)(const std::string& input_name, const CompressedHeader& header);
  // Steps over the per-file state; `work` is made fresh for every file by
  // make_work and released by free_work.
  const ConversionStep* compress_steps;
  int compress_step_count;
  const ConversionStep* decompress_steps;
  int decompress_step_count;
  void* (*make_work)();
  void (*free_work)(void* work);
  bool refuse_2gb;                // "cannot handle files >= 2GB"
  bool verify_compares_lengths;   // "file sizes do not match" before the bytes
};

// Runs the tool on its command line; returns the process exit status.
int run_batch_frontend(const ToolDefinition& tool, int argc, char** argv);

// Replaces the last extension of a path (appends one when it has none).
std::string replace_extension(const std::string& path, const std::string& extension);
// Inserts '_' before the extension while a file of that name exists.
std::string make_unique_name(const std::string& path);
// The name after the last slash or backslash.
std::string base_name(const std::string& path);

}  // namespace orrisk

#endif  // TOOLS_FRONTEND_BATCH_FRONTEND_H_
