// The self-extractor: the reading side of the archive tool working on its
// own program file, which carries the archive behind the program.
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_driver.h"
#include "archive/archive_format.h"
#include "core/console_text.h"
#include "core/library_frame.h"

namespace {

using namespace orrisk;

// `out` is stderr when refuse calls this and stdout when answer does, so help that was asked for
// can be piped.
void print_usage(FILE* out, const std::string& program) {
  const char* prog = program.c_str();
  print_contact(out);
  std::fprintf(out, "usage: %s [command] [switches] [files to process]\n", prog);
  std::fprintf(out, "\n");
  std::fprintf(out, "commands:\n");
  std::fprintf(out, " x    extract files from archive\n");
  std::fprintf(out, " t    test archive integrity\n");
  std::fprintf(out, " l    list files in archive\n");
  std::fprintf(out, "switches:\n");
  std::fprintf(out, " --   stop processing switches\n");
  std::fprintf(out, " -o   overwrite existing files\n");
  std::fprintf(out, " -s   skip existing files (default)\n");
  std::fprintf(out, " -r   rename on existing files\n");
  std::fprintf(out, " -i   (with x) ignore crc errors\n");
  std::fprintf(out, " -sl  (with l) simple list format\n");
  std::fprintf(out, " -sm  (with l) MultiArc list format\n");
  std::fprintf(out, " -csv (with l) CSV list format\n");
  std::fprintf(out, " -np  no pause after after processing\n");
  std::fprintf(out, " -jN  process N files at the same time (default: one per processor)\n");
  std::fprintf(out, " -C D (with x) extract into folder D, made when missing\n");
  std::fprintf(out, " -q   quiet: no banner or progress, only failures and listings\n");
  std::fprintf(out, "\n");
  std::fprintf(out, "examples: %s x lena.jpg\n", prog);
  std::fprintf(out, "          %s l\n", prog);
}

// A null `unknown_switch` leaves out the line naming it, as for a wrong command. printable_name
// escapes control bytes in the typed text.
int refuse(const ArchiveOptions& options, const std::string& program, const char* unknown_switch) {
  if (!options.quiet) print_banner(stderr, "Orrisk SFX Extractor");
  if (unknown_switch != nullptr) std::fprintf(stderr, kUnknownSwitchText, printable_name(unknown_switch).c_str());
  print_usage(stderr, program);
  return kUsageStatus;
}

int answer(InfoRequest info, const std::string& program) {
  if (info == InfoRequest::version) {
    print_version(stdout, "orrisk_sfx");
  } else {
    print_usage(stdout, program);
  }
  // The text may still sit in the stdio buffer; flushing here turns a full disk or a closed output
  // into status 1.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

namespace {

int sfx_main(int argc, char** argv) {
  const std::string invoked = argc > 0 ? argv[0] : "";
  // The folder and extension are cut for the usage text only; `invoked` keeps the path as given,
  // which is needed to open the file.
  std::string program = base_name(invoked);
  size_t dot = extension_position(program);
  if (dot != std::string::npos) program.resize(dot);
  ArchiveOptions options;
  options.progress_bars = is_terminal(stderr);
  const std::string command = argc > 1 ? argv[1] : "";
  // These words must be caught before the test for a one-letter command, which would refuse them.
  if (command == "--help" || command == "-h") return answer(InfoRequest::help, program);
  if (command == "--version") return answer(InfoRequest::version, program);
  int index = 2;
  if (argc > 1) {
    if (command.size() != 1 || (command[0] != 'x' && command[0] != 't' && command[0] != 'l')) {
      return refuse(options, program, nullptr);
    }
    const SwitchParse parse = parse_switches(argc, argv, &index, &options, true);
    // The order decides the answer: an unknown switch is refused even beside a request for
    // information, and that request wins over the remaining parse failures. `index` then points at
    // the switch in question.
    if (parse == SwitchParse::unknown) return refuse(options, program, argv[index]);
    if (options.info != InfoRequest::none) return answer(options.info, program);
    if (parse != SwitchParse::ok) return refuse(options, program, nullptr);
  }
  if (!options.quiet) print_banner(stderr, "Orrisk SFX Extractor");
  std::string archive = invoked;
  if (!is_regular_file(archive)) {
    size_t ext = extension_position(invoked);
    // argv[0] can be a bare name found through PATH, which is no file in the working folder. The
    // name with .sfx is tried next: tools/pack.exe and tools/pack both lead to tools/pack.sfx.
    archive = (ext == std::string::npos ? invoked : invoked.substr(0, ext)) + ".sfx";
    if (!is_regular_file(archive)) {
      std::fprintf(stderr, "incorrect usage of SFX executable!");
      return 0;
    }
  }
  // Restoring methods are the one part supplied; the other members stay null or zero, as the
  // commands accepted above are x, t and l.
  const CommandSet commands = {&restoring_methods(), nullptr, nullptr, 0};
  int status;
  if (argc < 2) {
    status = run_command('x', archive, {}, options, commands);
  } else {
    // parse_switches moves `index` past the switches. With a command alone it is still 2, equal to
    // argc, so the list is empty.
    std::vector<std::string> files(argv + index, argv + argc);
    status = run_command(command[0], archive, files, options, commands);
  }
  pause_at_end(options);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return orrisk::run_program(sfx_main, argc, argv); }
