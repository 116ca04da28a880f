// Worker threads for the per-file work of a, x and t. The libraries keep
// their whole conversion state per call, so calls may overlap; everything
// that touches the archive, the target files or the console stays on the
// calling thread, in list order, which keeps every result and every line of
// output the same as with one thread.
#include "archive/archive_parallel.h"

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <queue>
#include <system_error>
#include <thread>
#include <utility>

namespace orrisk {

int online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

int worker_count(const ArchiveOptions& options, int count) {
  int n = options.jobs > 0 ? options.jobs : online_processors();
  if (n > count) n = count;
  return n < 1 ? 1 : n;
}

namespace {

// Conversions in memory allocate and free buffers of megabytes on every
// worker. From fresh mappings each would change the address space, which
// the workers then wait on each other for; kept in the workers' own heaps
// (up to the largest size the allocator allows for that) they are reused.
void keep_large_buffers_in_heaps() {
#ifdef __GLIBC__
  static const bool once = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return true;
  }();
  (void)once;
#endif
}

}  // namespace

int run_ordered_jobs(int count, int workers, int window, const OrderedJobs& jobs) {
  if (workers > 1) keep_large_buffers_in_heaps();
  if (window < 1) window = 1;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable job_done;
  // Heaviest first, then list order.
  std::priority_queue<std::pair<int64_t, int>> queue;
  std::vector<char> done(static_cast<size_t>(count), 0);
  bool closing = false;
  // A failed allocation stops the run at the first job it struck, whose
  // predecessors still finish; it is thrown again once the workers are
  // joined, so that the program unwinds and reports it.
  std::exception_ptr lost_memory;
  int lost_at = count;

  auto run_job = [&](int index, int worker) {
    std::exception_ptr failure;
    try {
      jobs.work(index, worker);
    } catch (const std::bad_alloc&) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      done[static_cast<size_t>(index)] = 1;
      if (failure && index < lost_at) {
        lost_memory = failure;
        lost_at = index;
      }
    }
    job_done.notify_all();
  };

  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    // Under a tight address-space limit a thread's stack may not fit: the
    // run goes on with the workers it has, or on this thread alone.
    try {
      threads.emplace_back([&, w] {
        for (;;) {
          int index;
          {
            std::unique_lock<std::mutex> lock(mutex);
            work_ready.wait(lock, [&] { return closing || !queue.empty(); });
            if (queue.empty()) return;
            index = -queue.top().second;
            queue.pop();
          }
          run_job(index, w);
        }
      });
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  const bool alone = threads.empty();

  int next_prepare = 0;
  int next_finish = 0;
  bool stopped = false;
  try {
    while (next_finish < count && !stopped) {
      while (next_prepare < count && next_prepare - next_finish < window) {
        const int index = next_prepare++;
        if (jobs.prepare(index)) {
          if (alone) {
            run_job(index, 0);
            continue;
          }
          {
            std::lock_guard<std::mutex> lock(mutex);
            queue.emplace(jobs.weight ? jobs.weight(index) : 0, -index);
          }
          work_ready.notify_one();
        } else {
          std::lock_guard<std::mutex> lock(mutex);
          done[static_cast<size_t>(index)] = 1;
        }
      }
      {
        std::unique_lock<std::mutex> lock(mutex);
        job_done.wait(lock, [&] { return done[static_cast<size_t>(next_finish)] != 0; });
        if (next_finish >= lost_at) break;
      }
      stopped = !jobs.finish(next_finish);
      ++next_finish;
    }
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> lock(mutex);
    lost_memory = std::current_exception();
    lost_at = next_finish;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Work not yet started is dropped; work under way runs to its end.
    queue = {};
    closing = true;
  }
  work_ready.notify_all();
  for (std::thread& t : threads) t.join();
  for (int i = next_finish; i < next_prepare; ++i) jobs.discard(i);
  // A job that failed after the run had stopped before it is only dropped.
  if (lost_memory && next_finish >= lost_at) std::rethrow_exception(lost_memory);
  return next_finish;
}

}  // namespace orrisk
