// Conversions side by side: worker threads that run the per-file work of a
// command while the calling thread takes the results strictly in list
// order.
#ifndef ARCHIVE_ARCHIVE_PARALLEL_H_
#define ARCHIVE_ARCHIVE_PARALLEL_H_

#include <functional>
#include <string>
#include <vector>

#include "archive/archive_options.h"

namespace orrisk {

// The number of processors online, at least 1.
int online_processors();

// The worker count for `count` files: the -j setting (all processors when
// unset), never more than there are files.
int worker_count(const ArchiveOptions& options, int count);

struct OrderedJobs {
  // Calling thread, in list order: true hands job i to a worker, false
  // means it failed at once and goes straight to `finish`.
  std::function<bool(int index)> prepare;
  // A worker thread; `worker` (0-based) picks what the worker has of its own.
  std::function<void(int index, int worker)> work;
  // Calling thread, strictly in list order, once job i is done; false
  // stops the run after this job.
  std::function<bool(int index)> finish;
  // Calling thread, after a stop, for every job prepared but not finished
  // (its work, if it ever started, is over).
  std::function<void(int index)> discard;
  // How long job i takes, roughly (its bytes); of the jobs prepared, the
  // workers take the heaviest first, so that a large file does not start
  // late and finish alone. Unset: list order.
  std::function<int64_t(int index)> weight;
};

// Runs jobs 0..count-1 on `workers` threads with at most `window` jobs
// prepared and not yet finished. Returns the number of jobs finished.
int run_ordered_jobs(int count, int workers, int window, const OrderedJobs& jobs);

}  // namespace orrisk

#endif  // ARCHIVE_ARCHIVE_PARALLEL_H_
