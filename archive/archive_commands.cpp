// The writing commands: add, delete and the change of form, each ending in
// the commit that alone changes the archive file.
#include "archive/archive_commands.h"

#include "archive/archive_parallel.h"
#include "archive/archive_select.h"
#include "archive/archive_write.h"
#include "archive/orrisk_messages.h"
#include "archive/safe_files.h"
#include "core/console_text.h"

namespace orrisk {

namespace {

constexpr int kHalfBar = kProgressBarWidth / 2;
constexpr int kFullBar = kProgressBarWidth;

// What an add run did with its files, for the closing line.
struct AddCounts {
  int added = 0;
  int replaced = 0;
  int unchanged = 0;
  void note(AddOutcome outcome) {
    if (outcome == AddOutcome::added) ++added;
    if (outcome == AddOutcome::replaced) ++replaced;
    if (outcome == AddOutcome::unchanged) ++unchanged;
  }
};

// Converts up to `workers` files at once and writes their entries in list
// order, so the archive, the output and the failures are those of one
// thread. Returns the number of files dealt with; it stops early only when
// the pending archive cannot take an entry, and the caller goes on with the
// rest one by one, exactly as a one-thread run would.
int add_side_by_side(ArchiveState& state, const std::vector<std::string>& list, size_t prefix, int workers,
                     const ArchiveOptions& options, const CommandSet& commands, AddCounts* counts,
                     std::vector<FileFailure>* failures) {
  struct Job {
    AddPlan plan;
    AddConversion conversion;
    std::string output;  // the conversion's work file, which finish takes
    int64_t held = 0;    // bytes of the coded data waiting in memory
    std::string reason;
  };
  const int n = static_cast<int>(list.size());
  // In flight plus up to fifteen times as many finished results waiting:
  // room enough that one slow file seldom stalls the others while it
  // blocks the writing. They wait in memory up to the budget, beyond it in
  // work files.
  const int window = 16 * workers;
  HeldBudget budget(kHeldBytesPerWorker * workers);
  std::vector<Job> jobs(static_cast<size_t>(n));
  // Names of the files planned and not yet written, in list order.
  std::vector<std::string> claimed;
  std::vector<int> claimed_by;
  auto unclaim = [&](int index) {
    if (!claimed_by.empty() && claimed_by.front() == index) {
      claimed.erase(claimed.begin());
      claimed_by.erase(claimed_by.begin());
    }
  };
  OrderedJobs hooks;
  hooks.prepare = [&](int i) {
    Job& job = jobs[static_cast<size_t>(i)];
    const std::string stored = list[i].size() >= prefix ? list[i].substr(prefix) : list[i];
    if (!plan_add(state, options, stored, list[i], claimed, &job.plan, &job.reason)) return false;
    if (job.plan.unchanged) return false;
    claimed.push_back(job.plan.name);
    claimed_by.push_back(i);
    return true;
  };
  hooks.work = [&](int i, int) {
    Job& job = jobs[static_cast<size_t>(i)];
    job.output = work_file_name(state.work_stem);
    const std::string verify = work_file_name(state.work_stem);
    job.conversion = convert_for_add(*commands.methods, job.plan, job.output, verify);
    remove_work_file(verify);
    const int64_t coded = static_cast<int64_t>(job.conversion.coded.size());
    if (coded == 0) return;
    if (budget.take(coded)) {
      job.held = coded;
    } else {
      keep_coded_in_file(&job.conversion, job.output);
    }
  };
  hooks.weight = [&](int i) { return jobs[static_cast<size_t>(i)].plan.size; };
  auto release = [&](Job& job) {
    job.conversion.coded.reset();
    budget.give_back(job.held);
    job.held = 0;
  };
  hooks.finish = [&](int i) {
    Job& job = jobs[static_cast<size_t>(i)];
    bool carry_on = true;
    if (job.plan.unchanged) {
      counts->note(AddOutcome::unchanged);
    } else if (job.reason.empty()) {
      int64_t position;
      unclaim(i);
      if (!locate_pending_end(state, &position, &job.reason)) {
        remove_work_file(job.output);
        carry_on = false;
      } else if (write_added_entry(state, job.plan, job.conversion, position, job.output, &job.reason)) {
        counts->note(job.plan.replaced >= 0 ? AddOutcome::replaced : AddOutcome::added);
      }
      release(job);
    }
    if (!job.reason.empty()) failures->push_back({list[i], job.reason});
    if (i + 1 < n) print_progress(options, i + 2, n);
    return carry_on;
  };
  hooks.discard = [&](int i) {
    remove_work_file(jobs[static_cast<size_t>(i)].output);
    release(jobs[static_cast<size_t>(i)]);
  };
  print_progress(options, 1, n);
  return run_ordered_jobs(n, workers, window, hooks);
}

bool run_add(ArchiveState& state, const std::vector<std::string>& files, const ArchiveOptions& options,
             const CommandSet& commands, std::vector<FileFailure>* failures) {
  const std::string shown = printable_name(base_name(state.path));
  std::string reason;
  if (options.make_sfx) {
    if (!toggle_form(state, commands.sfx_stub, commands.sfx_stub_size, &reason)) {
      std::fprintf(stderr, "error writing SFX stub to archive \"%s\"!\n", shown.c_str());
      close_archive(state);
      return false;
    }
    announce(options, "adding files to SFX archive \"%s\"...\n", shown.c_str());
  } else {
    announce(options, "adding files to OXA archive \"%s\"...\n", shown.c_str());
  }
  const std::vector<std::string> list = drop_own_files(state, build_file_list(files));
  const size_t prefix = common_prefix(files).size();
  const int n = static_cast<int>(list.size());
  AddCounts counts;
  int first = 0;
  const int workers = worker_count(options, n);
  if (workers > 1) first = add_side_by_side(state, list, prefix, workers, options, commands, &counts, failures);
  for (int i = first; i < n; ++i) {
    // A side-by-side run that stopped has shown the line of this file.
    if (i == 0 || i != first) print_progress(options, i + 1, n);
    const std::string stored = list[i].size() >= prefix ? list[i].substr(prefix) : list[i];
    const AddOutcome outcome = add_file(state, *commands.methods, options, stored, list[i], &reason);
    counts.note(outcome);
    if (outcome == AddOutcome::failed) failures->push_back({list[i], reason});
  }
  print_progress_done(options, n);
  // A new archive to which nothing could be added is never created, not
  // even as a bare self-extractor. An update that found nothing changed
  // leaves the archive as it was: the commit writes nothing then.
  const bool create_nothing = counts.added + counts.replaced == 0 && state.file == nullptr;
  if (create_nothing) close_archive(state);
  if (!create_nothing && !commit_archive(state, &reason)) {
    std::fprintf(stderr, "-> ERROR updating archive (%s)\n", printable_name(reason).c_str());
    return false;
  }
  if (options.update) {
    announce(options, "-> added %i new, replaced %i changed, kept %i unchanged of %i files\n", counts.added,
             counts.replaced, counts.unchanged, n);
  } else {
    announce(options, "-> added %i of %i files to the archive\n", counts.added + counts.replaced, n);
  }
  return true;
}

bool run_delete(ArchiveState& state, const std::vector<std::string>& files, const ArchiveOptions& options,
                std::vector<FileFailure>* failures) {
  announce(options, "deleting files from OXA archive \"%s\"...\n", printable_name(base_name(state.path)).c_str());
  const std::vector<ChosenEntry> chosen = choose_entries(state, files);
  const int n = static_cast<int>(chosen.size());
  int deleted = 0;
  std::string reason;
  for (int i = 0; i < n; ++i) {
    print_progress(options, i + 1, n);
    if (chosen[static_cast<size_t>(i)].index >= 0) {
      delete_entry_at(state, chosen[static_cast<size_t>(i)].index);
      ++deleted;
    } else {
      failures->push_back({chosen[static_cast<size_t>(i)].name, kReasonNotFound});
    }
  }
  print_progress_done(options, n);
  if (!commit_archive(state, &reason)) {
    std::fprintf(stderr, "-> ERROR updating archive! (%s)\n", printable_name(reason).c_str());
    return false;
  }
  announce(options, "-> deleted %i of %i files from the archive\n", deleted, n);
  return true;
}

// The bar of the conversion's stages, redrawn in place, so only on a
// terminal; the last stage ends the line.
void print_convert_stage(const ArchiveOptions& options, const char* stage, int filled) {
  const bool last = filled == kFullBar;
  if (options.quiet || (!last && !options.progress_bars)) return;
  std::fputs(stage, stderr);
  print_bar(stderr, filled);
  std::fputc(last ? '\n' : '\r', stderr);
}

bool run_convert(ArchiveState& state, const ArchiveOptions& options, const CommandSet& commands) {
  const bool self_extracting = state.start_offset > 0;
  announce(options, "converting %s archive \"%s\" to %s...\n", self_extracting ? "SFX" : "OXA",
           printable_name(base_name(state.path)).c_str(), self_extracting ? "OXA" : "SFX");
  print_convert_stage(options, "converting archive ", 0);
  std::string reason;
  if (!toggle_form(state, commands.sfx_stub, commands.sfx_stub_size, &reason)) {
    std::fprintf(stderr, "-> ERROR updating archive! (%s)\n", printable_name(reason).c_str());
    close_archive(state);
    return false;
  }
  print_convert_stage(options, "updating archive   ", kHalfBar);
  if (!commit_archive(state, &reason)) {
    std::fprintf(stderr, "-> ERROR updating archive! (%s)\n", printable_name(reason).c_str());
    return false;
  }
  print_convert_stage(options, "converted archive  ", kFullBar);
  announce(options, "-> archive successfully converted\n");
  return true;
}

}  // namespace

bool run_write_command(char command, ArchiveState& state, const std::vector<std::string>& files,
                       const ArchiveOptions& options, const CommandSet& commands, std::vector<FileFailure>* failures) {
  switch (command) {
    case 'a':
      return run_add(state, files, options, commands, failures);
    case 'd':
      return run_delete(state, files, options, failures);
    default:
      return run_convert(state, options, commands);
  }
}

}  // namespace orrisk
