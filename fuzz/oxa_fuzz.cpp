// Fuzz target: an archive of arbitrary bytes is opened, listed (also as
// chosen by its own names), tested and extracted into a scratch folder;
// nothing may land outside that folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_format.h"
#include "archive/archive_methods.h"
#include "archive/archive_options.h"
#include "archive/archive_read.h"
#include "archive/archive_select.h"
#include "fuzz/fuzz_support.h"

using namespace orrisk;

namespace {

// Decoders may honour a stored size up to 2 GiB from a few bytes; such
// entries teach nothing and cost time.
constexpr uint32_t kLargestEntry = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const fs::path root = orrisk_fuzz::scratch_dir();
  const fs::path jail = root / "jail";
  const fs::path out = jail / "out";
  std::error_code ignored;
  fs::remove_all(jail, ignored);
  fs::create_directories(out, ignored);
  const std::string archive = (root / "a.oxa").string();
  if (!orrisk_fuzz::write_file(archive, data, size)) return 0;
  if (chdir(out.c_str()) != 0) return 0;

  ArchiveState state;
  std::string reason;
  if (open_archive(state, archive, &reason)) {
    FILE* sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) {
      for (ListFormat f : {ListFormat::standard, ListFormat::simple, ListFormat::csv, ListFormat::multiarc}) {
        write_listing(sink, state, f);
      }
      // The stored names as the arguments: hostile patterns against
      // hostile names.
      std::vector<std::string> arguments;
      for (const ArchiveEntry& e : state.entries) arguments.push_back(e.name);
      std::vector<int> shown;
      for (const ChosenEntry& c : choose_entries(state, arguments)) {
        if (c.index >= 0) shown.push_back(c.index);
      }
      write_listing(sink, state, ListFormat::standard, &shown);
      std::fclose(sink);
    }
    ArchiveOptions options;
    options.policy = ExistingFilePolicy::rename;
    const MethodTable& methods = restoring_methods();
    for (size_t i = 0; i < state.entries.size(); ++i) {
      const ArchiveEntry entry = state.entries[i];
      if (!entry.present || entry.original_size > kLargestEntry) continue;
      test_entry(state, methods, options, static_cast<int>(i), &reason);
      extract_entry(state, methods, options, static_cast<int>(i), entry.name, &reason);
    }
    close_archive(state);
  }
  if (chdir(root.c_str()) != 0) std::abort();
  // Only the output folder may have received files.
  for (const auto& e : fs::directory_iterator(jail)) {
    if (e.path().filename() != "out") std::abort();
  }
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name != "jail" && name != "a.oxa" && name.rfind(".a.oxa", 0) != 0) std::abort();
  }
  return 0;
}
