// The command executor: opens the archive, runs x, t and l itself and the
// writing commands through the caller's hook, and ends with the summary.
#include "archive/archive_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "archive/archive_parallel.h"
#include "archive/archive_read.h"
#include "archive/archive_select.h"
#include "archive/orrisk_messages.h"
#include "archive/safe_files.h"
#include "core/console_text.h"

namespace orrisk {

namespace {

constexpr int kToolMajor = 0;
constexpr int kToolMinor = 7;
constexpr char kToolSuffix[] = "RC17";
constexpr char kSystemTemporaryFolder[] = "/tmp/";

// The files this run has extracted below the target, known by their
// identity on disk. An entry that lands on one of them (a name stored
// twice, or names that differ only in case on a file system that ignores
// case) meets the existing-file policy like any file, and the run says so:
// one entry's file never silently takes the place of another's.
class ExtractedFiles {
 public:
  explicit ExtractedFiles(int root) : root_(root) {}
  // Before entry `name` is placed: tells of a clash.
  void check(const ArchiveOptions& options, const std::string& name) const {
    struct stat st;
    if (fstatat(root_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || files_.count({st.st_dev, st.st_ino}) == 0) {
      return;
    }
    const char* outcome = options.policy == ExistingFilePolicy::overwrite ? "overwritten"
                          : options.policy == ExistingFilePolicy::rename  ? "renamed"
                                                                          : "skipped";
    std::fprintf(stderr, "\"%s\" has the name on disk of a file extracted before it, %s\n",
                 printable_name(name).c_str(), outcome);
  }
  void add(const std::string& name) {
    struct stat st;
    if (fstatat(root_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) files_.insert({st.st_dev, st.st_ino});
  }

 private:
  int root_;
  std::set<std::pair<dev_t, ino_t>> files_;
};

// x and t with up to `workers` entries restored at once, each worker
// reading the archive through a handle of its own; the targets are written
// and the results taken in list order. Returns the number that succeeded,
// or -1 when the archive cannot be opened again for the workers (nothing
// has happened then).
int read_side_by_side(char command, ArchiveState& state, const std::vector<ChosenEntry>& chosen, int workers, int root,
                      const ArchiveOptions& options, const CommandSet& commands, std::vector<FileFailure>* failures) {
  std::vector<FILE*> handles;
  for (int w = 0; w < workers; ++w) {
    FILE* f = std::fopen(state.path.c_str(), "rb");
    if (f == nullptr) {
      for (FILE* h : handles) std::fclose(h);
      return -1;
    }
    handles.push_back(f);
  }
  struct Job {
    int index = -1;
    RestoredEntry restored;
    std::string reason;
  };
  const int n = static_cast<int>(chosen.size());
  // As for add: in flight plus up to fifteen times as many restored files.
  const int window = 16 * workers;
  // A worker writes the bytes it restored and checked into a work file of
  // the target folder, so that the calling thread only moves each file into
  // place and no restored file waits in memory.
  const std::string target_stem =
      work_file_stem((options.target_dir.empty() ? std::string() : options.target_dir + "/") + base_name(state.path));
  std::vector<Job> jobs(static_cast<size_t>(n));
  const bool extracting = command == 'x';
  ExtractedFiles extracted(root);
  int done = 0;
  OrderedJobs hooks;
  hooks.prepare = [&](int i) {
    Job& job = jobs[static_cast<size_t>(i)];
    const ChosenEntry& c = chosen[static_cast<size_t>(i)];
    job.index = extracting ? find_entry_to_extract(state, c.index, c.name, &job.reason)
                           : find_entry_to_test(state, c.index, &job.reason);
    return job.index >= 0;
  };
  hooks.work = [&](int i, int worker) {
    Job& job = jobs[static_cast<size_t>(i)];
    job.restored =
        restore_entry_to(handles[static_cast<size_t>(worker)], *commands.methods,
                         state.entries[static_cast<size_t>(job.index)], options.check_crc, state.work_stem, extracting);
    if (extracting) {
      keep_restored_in_file(&job.restored, target_stem);
    } else {
      discard_restored(&job.restored);
    }
  };
  hooks.weight = [&](int i) {
    const Job& job = jobs[static_cast<size_t>(i)];
    return job.index >= 0 ? static_cast<int64_t>(state.entries[static_cast<size_t>(job.index)].original_size) : 0;
  };
  hooks.finish = [&](int i) {
    Job& job = jobs[static_cast<size_t>(i)];
    const std::string& name = chosen[static_cast<size_t>(i)].name;
    bool ok = false;
    if (job.index >= 0) {
      if (extracting) {
        extracted.check(options, name);
        ok = place_extracted(options, root, name, state.entries[static_cast<size_t>(job.index)], &job.restored,
                             &job.reason);
        if (ok) extracted.add(name);
      } else {
        ok = job.restored.restored && (!options.check_crc || job.restored.matches);
        if (!ok) job.reason = kReasonCrcMismatch;
      }
    }
    discard_restored(&job.restored);
    if (ok) {
      ++done;
    } else {
      failures->push_back({name, job.reason});
    }
    if (i + 1 < n) print_progress(options, i + 2, n);
    return true;
  };
  hooks.discard = [&](int i) { discard_restored(&jobs[static_cast<size_t>(i)].restored); };
  print_progress(options, 1, n);
  run_ordered_jobs(n, workers, window, hooks);
  for (FILE* h : handles) std::fclose(h);
  print_progress_done(options, n);
  return done;
}

// x and t over the chosen entries, x below `root`, each under its own
// stored name; returns the number that succeeded.
int run_read_files(char command, ArchiveState& state, const std::vector<ChosenEntry>& chosen, int root,
                   const ArchiveOptions& options, const CommandSet& commands, std::vector<FileFailure>* failures) {
  const int n = static_cast<int>(chosen.size());
  const int workers = worker_count(options, n);
  if (workers > 1) {
    const int done = read_side_by_side(command, state, chosen, workers, root, options, commands, failures);
    if (done >= 0) return done;
  }
  ExtractedFiles extracted(root);
  int done = 0;
  for (int i = 0; i < n; ++i) {
    print_progress(options, i + 1, n);
    const ChosenEntry& c = chosen[static_cast<size_t>(i)];
    std::string reason;
    bool ok;
    if (command == 'x') {
      const int index = find_entry_to_extract(state, c.index, c.name, &reason);
      ok = index >= 0;
      if (ok) {
        const ArchiveEntry& entry = state.entries[static_cast<size_t>(index)];
        RestoredEntry restored =
            restore_entry_to(state.file, *commands.methods, entry, options.check_crc, state.work_stem, true);
        extracted.check(options, c.name);
        ok = place_extracted(options, root, c.name, entry, &restored, &reason);
        if (ok) extracted.add(c.name);
      }
    } else {
      ok = test_entry(state, *commands.methods, options, c.index, &reason);
    }
    if (ok) {
      ++done;
    } else {
      failures->push_back({c.name, reason});
    }
  }
  print_progress_done(options, n);
  return done;
}

// A switch: the whole argument; with `digits` the part before a number of
// one to six decimal digits (-j4); with `next` one that takes the following
// argument as its value (-X value).
enum class SwitchValue { none, digits, next };

struct ArchiveSwitch {
  const char* name;
  SwitchValue value;
  bool in_sfx;  // the self-extractor has it too
  void (*apply)(ArchiveOptions* options, const char* value);
};

// Every switch the archive tool and the self-extractor know: a new switch is
// one row here and a line of the usage texts.
const ArchiveSwitch kArchiveSwitches[] = {
    {"-o", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->policy = ExistingFilePolicy::overwrite; }},
    {"-s", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->policy = ExistingFilePolicy::skip; }},
    {"-r", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->policy = ExistingFilePolicy::rename; }},
    {"-u", SwitchValue::none, false, [](ArchiveOptions* o, const char*) { o->update = true; }},
    {"-i", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->check_crc = false; }},
    {"-sfx", SwitchValue::none, false, [](ArchiveOptions* o, const char*) { o->make_sfx = true; }},
    {"-sl", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->list_format = ListFormat::simple; }},
    {"-csv", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->list_format = ListFormat::csv; }},
    {"-sm", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->list_format = ListFormat::multiarc; }},
    {"-np", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->pause_at_end = false; }},
    {"-q", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->quiet = true; }},
    {"-C", SwitchValue::next, true, [](ArchiveOptions* o, const char* v) { o->target_dir = v; }},
    {"-j", SwitchValue::digits, true, [](ArchiveOptions* o, const char* v) { o->jobs = std::atoi(v); }},
    {"-h", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->info = InfoRequest::help; }},
    {"--help", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->info = InfoRequest::help; }},
    {"--version", SwitchValue::none, true, [](ArchiveOptions* o, const char*) { o->info = InfoRequest::version; }},
};

// The value part of `argument` when it is this switch, else null.
const char* match_switch(const ArchiveSwitch& rule, const char* argument) {
  const size_t length = std::strlen(rule.name);
  if (std::strncmp(argument, rule.name, length) != 0) return nullptr;
  const char* value = argument + length;
  if (rule.value != SwitchValue::digits) return *value == '\0' ? value : nullptr;
  size_t digits = 0;
  for (const char* p = value; *p != '\0'; ++p, ++digits) {
    if (*p < '0' || *p > '9') return nullptr;
  }
  return digits >= 1 && digits <= 6 ? value : nullptr;
}

}  // namespace

void print_banner(FILE* out, const char* frontend_word) {
  std::fprintf(out, "\n--> %s v%i.%i%s (%s) by %s <--\n", frontend_word, kToolMajor, kToolMinor, kToolSuffix,
               kBuildDate, kBuildAuthor);
  std::fprintf(out, "--> %s library v%i.%i%s (%s) by %s <--", "Orrisk", kToolMajor, kToolMinor, kToolSuffix, kBuildDate,
               kBuildAuthor);
  std::fprintf(out, "\n");
  print_library_names(out);
  std::fprintf(out, "%s\n%s\n\n", kRightsNotice, kRightsNotice2);
}

void print_version(FILE* out, const char* program_word) {
  std::fprintf(out, "%s %i.%i%s\n", program_word, kToolMajor, kToolMinor, kToolSuffix);
}

void print_contact(FILE* out) { std::fprintf(out, "%s\n\n", kContactLine); }

void announce(const ArchiveOptions& options, const char* format, ...) {
  if (options.quiet) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void print_bar(FILE* out, int filled) { std::fputs(progress_bar_filled(filled).c_str(), out); }

void print_progress(const ArchiveOptions& options, int index, int count) {
  if (!options.progress_bars || options.quiet) return;
  std::fprintf(stderr, "processing file %2i of %2i ", index, count);
  std::fputs(progress_bar(index - 1, count).c_str(), stderr);
  std::fputc('\r', stderr);
}

void print_progress_done(const ArchiveOptions& options, int count) {
  if (options.quiet) return;
  std::fprintf(stderr, "processed %2i of %2i files ", count, count);
  print_bar(stderr, kProgressBarWidth);
  std::fputc('\n', stderr);
}

void pause_at_end(const ArchiveOptions& options) {
  if (!options.pause_at_end || options.quiet || !is_terminal(stdin) || !is_terminal(stderr)) return;
  std::fprintf(stderr, "\n\n< press ENTER >\n");
  std::getchar();
}

SwitchParse parse_switches(int argc, char** argv, int* index, ArchiveOptions* options, bool in_sfx) {
  SwitchParse result = SwitchParse::ok;
  int i = *index;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (a[0] != '-') break;
    const ArchiveSwitch* known = nullptr;
    const char* value = nullptr;
    for (const ArchiveSwitch& rule : kArchiveSwitches) {
      if ((in_sfx && !rule.in_sfx) || (value = match_switch(rule, a)) == nullptr) continue;
      known = &rule;
      break;
    }
    if (known == nullptr) {
      result = SwitchParse::unknown;
      break;
    }
    if (known->value == SwitchValue::next) {
      if (i + 1 >= argc) {
        result = SwitchParse::missing_value;
        break;
      }
      value = argv[++i];
    }
    known->apply(options, value);
  }
  *index = i;
  return result;
}

int run_command(char command, const std::string& archive, const std::vector<std::string>& files,
                const ArchiveOptions& options, const CommandSet& commands) {
  const bool writing = command == 'a' || command == 'd' || command == 'c';
  // Taken before the archive is opened and let go after it is closed, so
  // that what a change read is still what it replaces.
  ArchiveLock lock;
  ArchiveState state;
  std::string reason;
  if (!lock.acquire(archive, writing && commands.write != nullptr, &reason) || !open_archive(state, archive, &reason)) {
    std::fprintf(stderr, "could not open archive \"%s\" (%s)!\n\n", printable_name(archive).c_str(),
                 printable_name(reason).c_str());
    return 1;
  }
  const bool all_files = files.empty();
  if (all_files && (command == 'a' || command == 'd')) {
    std::fprintf(stderr, "nothing to do!\n\n");
    close_archive(state);
    return 1;
  }
  const std::string shown = printable_name(base_name(archive));
  if (state.entries.empty() && command != 'a') {
    std::fprintf(stderr, "archive \"%s\" does not exist!\n\n", shown.c_str());
    close_archive(state);
    return 1;
  }
  std::vector<FileFailure> failures;
  bool command_ok = true;
  if (writing && commands.write != nullptr) {
    if (!commands.write(command, state, files, options, commands, &failures)) return 1;
  } else if (command == 'l') {
    std::vector<int> shown_entries;
    for (const ChosenEntry& c : choose_entries(state, files)) {
      if (c.index >= 0) {
        shown_entries.push_back(c.index);
      } else {
        failures.push_back({c.name, kReasonNotFound});
      }
    }
    std::sort(shown_entries.begin(), shown_entries.end());
    write_listing(stderr, state, options.list_format, all_files ? nullptr : &shown_entries);
    close_archive(state);
  } else if (command == 't' || command == 'x') {
    const std::vector<ChosenEntry> chosen = choose_entries(state, files);
    const int total = static_cast<int>(chosen.size());
    const int root = command == 'x' ? open_extract_root(options.target_dir, &reason) : -1;
    if (command == 'x' && root < 0) {
      std::fprintf(stderr, "could not extract into \"%s\" (%s)!\n\n", printable_name(options.target_dir).c_str(),
                   printable_name(reason).c_str());
      close_archive(state);
      return 1;
    }
    // An archive on read-only media is restored beside the target, or for
    // a test in the system's folder for temporary files.
    if (!can_create_work_file(state.work_stem)) {
      const std::string folder = command == 't'               ? std::string(kSystemTemporaryFolder)
                                 : options.target_dir.empty() ? std::string()
                                                              : options.target_dir + "/";
      state.work_stem = work_file_stem(folder + base_name(archive));
    }
    announce(options,
             command == 't' ? "verifiying files in OXA archive \"%s\"...\n"
                            : "extracting files from OXA archive \"%s\"...\n",
             shown.c_str());
    int done = run_read_files(command, state, chosen, root, options, commands, &failures);
    if (root >= 0) close(root);
    close_archive(state);
    const char* verb = command == 't' ? "verified" : "extracted";
    if (all_files && failures.empty()) {
      announce(options, "-> %s all %i files from the archive\n", verb, total);
    } else {
      announce(options, "-> %s %i of %i files from the archive\n", verb, done, total);
    }
  } else {
    std::fprintf(stderr, "unknown command: '%c', application ERROR!\n", command);
    close_archive(state);
    command_ok = false;
  }
  if (!failures.empty()) {
    // Alone in a quiet run, the summary needs no blank lines above it.
    if (!options.quiet) std::fprintf(stderr, "\n\n");
    std::fprintf(stderr, "following files were not processed:\n");
    std::fprintf(stderr, "-----------------------------------\n");
    for (const FileFailure& f : failures) {
      std::fprintf(stderr, "%s (%s)\n", printable_name(f.name).c_str(), printable_name(f.reason).c_str());
    }
  }
  return command_ok && failures.empty() ? 0 : 1;
}

}  // namespace orrisk
