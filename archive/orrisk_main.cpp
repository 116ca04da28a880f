// The archive tool's entry: command form and drag-and-drop form.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_commands.h"
#include "archive/archive_driver.h"
#include "archive/archive_format.h"
#include "core/console_text.h"
#include "core/library_frame.h"

#include "archive/sfx_stub_data.h"

namespace {

using namespace orrisk;

// Turns the command line into one run_command call and returns its status after pause_at_end. A
// first argument longer than one character that names an existing path selects the drag-and-drop
// form: a lone archive is extracted, anything else is packed into a new self-extracting one.
// Otherwise the arguments must be a one-letter command, switches, an archive name and files, or
// usage ends the process.
constexpr char kProgram[] = "Orrisk";

constexpr char kProgramWord[] = "orrisk";

void print_usage(FILE* out) {
  print_contact(out);
  std::fprintf(out, "usage: %s [command] [switches] [name of archive] [files to process]\n", kProgram);
  std::fprintf(out, "\n");
  std::fprintf(out, "commands:\n");
  std::fprintf(out, " a    add/replace files\n");
  std::fprintf(out, " d    delete files from archive\n");
  std::fprintf(out, " c    convert archive to/from SFX\n");
  std::fprintf(out, " x    extract files from archive\n");
  std::fprintf(out, " t    test archive integrity\n");
  std::fprintf(out, " l    list files in archive\n");
  std::fprintf(out, "switches:\n");
  std::fprintf(out, " --   stop processing switches\n");
  std::fprintf(out, " -o   overwrite existing files\n");
  std::fprintf(out, " -s   skip existing files (default)\n");
  std::fprintf(out, " -r   rename on existing files\n");
  std::fprintf(out, " -u   (with a) update: add new files, replace changed ones, keep the rest\n");
  std::fprintf(out, " -i   (with x) ignore crc errors\n");
  std::fprintf(out, " -sfx (with a) create sfx archive\n");
  std::fprintf(out, " -sl  (with l) simple list format\n");
  std::fprintf(out, " -sm  (with l) MultiArc list format\n");
  std::fprintf(out, " -csv (with l) CSV list format\n");
  std::fprintf(out, " -np  no pause after after processing\n");
  std::fprintf(out, " -jN  process N files at the same time (default: one per processor)\n");
  std::fprintf(out, " -C D (with x) extract into folder D, made when missing\n");
  std::fprintf(out, " -q   quiet: no banner or progress, only failures and listings\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "examples: %s a archive.%s *.jpg\n", kProgram, "oxa");
  std::fprintf(out, "          %s x -o archive.%s lena.jpg\n", kProgram, "oxa");
  std::fprintf(out, "          %s x -i archive.%s\n", kProgram, "sfx");
}

// A wrong command line: the reason when there is one, the usage text, and
// the status that tells a script.
int refuse(const ArchiveOptions& options, const char* unknown_switch) {
  if (!options.quiet) print_banner(stderr, "Orrisk Frontend");
  if (unknown_switch != nullptr) std::fprintf(stderr, kUnknownSwitchText, printable_name(unknown_switch).c_str());
  print_usage(stderr);
  return kUsageStatus;
}

// --help and --version answer on standard output, for pagers and scripts.
int answer(InfoRequest info) {
  if (info == InfoRequest::version) {
    print_version(stdout, kProgramWord);
  } else {
    print_usage(stdout);
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

bool is_command(const std::string& a) {
  return a.size() == 1 && (a[0] == 'a' || a[0] == 'c' || a[0] == 'd' || a[0] == 'l' || a[0] == 't' || a[0] == 'x');
}

}  // namespace

namespace {

int orrisk_main(int argc, char** argv) {
  ArchiveOptions options;
  options.progress_bars = is_terminal(stderr);
  if (argc < 2) return refuse(options, nullptr);
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") return answer(InfoRequest::help);
  if (first == "--version") return answer(InfoRequest::version);
  const CommandSet commands = {&built_in_methods(), run_write_command, sfx_stub_data(), sfx_stub_size()};
  int status;
  if (first.size() > 1 && path_exists(first)) {
    print_banner(stderr, "Orrisk Frontend");
    bool is_archive = false;
    if (argc == 2) {
      ArchiveState probe;
      is_archive = open_archive(probe, first, nullptr);
      close_archive(probe);
    }
    if (is_archive) {
      size_t slash = first.find_last_of("/\\");
      std::string archive = first;
      if (slash != std::string::npos) {
        std::string dir = slash == 0 ? std::string("/") : first.substr(0, slash);
        if (chdir(dir.c_str()) == 0) archive = first.substr(slash + 1);
      }
      status = run_command('x', archive, {}, options, commands);
    } else {
      options.make_sfx = true;
      std::vector<std::string> files(argv + 1, argv + argc);
      status = run_command('a', unique_path(first, "sfx"), files, options, commands);
    }
  } else {
    if (!is_command(first)) return refuse(options, nullptr);
    int index = 2;
    const SwitchParse parse = parse_switches(argc, argv, &index, &options, false);
    if (parse == SwitchParse::unknown) return refuse(options, argv[index]);
    if (options.info != InfoRequest::none) return answer(options.info);
    if (parse != SwitchParse::ok || index >= argc) return refuse(options, nullptr);
    if (!options.quiet) print_banner(stderr, "Orrisk Frontend");
    std::vector<std::string> files(argv + index + 1, argv + argc);
    status = run_command(first[0], argv[index], files, options, commands);
  }
  pause_at_end(options);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return orrisk::run_program(orrisk_main, argc, argv); }
