// The helpers behind bounded_read and bounded_stat.
#include "utils/proc/bounded_read.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "utils/proc/process_path.h"
#include "utils/proc/table.h"
#include "utils/thread.h"
#include "utils/unique_fd.h"

namespace zolt::proc {
namespace {

// A helper needs little: a read or a stat.
constexpr size_t kHelperStack = 64 * 1024;
constexpr size_t kPathMax = 256;

std::atomic<int> g_bound_ms{kCmdlineBoundMs};
std::atomic<size_t> g_jobs{0};

enum class job_kind : uint8_t { read, stat, readlink, read_each };

// One helper and its one job; everything but the work itself is guarded by
// the pool's mutex. The helper works into its own buffer, so a caller that
// has gone leaves nothing behind for it to write into.
struct helper {
  std::condition_variable wake;  // a job came (for the helper)
  std::condition_variable done_cv;  // the job is done (for its caller)
  bool has_job = false;    // handed over, not yet finished
  bool done = false;       // finished, its caller still to take it
  bool abandoned = false;  // its caller stopped waiting
  job_kind kind = job_kind::read;
  char path[kPathMax];  // the file at work (of a batch: the read at work)
  char data[kBatchReads][kReadSize];  // a single read's bytes in the first
  size_t cap = 0;
  ssize_t result = 0;
  int error = 0;
  struct stat st {};
  // a batch (read_each): "<root>/<pid>/<leaf>" for each pid, one after the
  // other; `at` is the read at work (or past the last), begun at `started`
  char root[kPathMax];
  const char* leaf = nullptr;  // a literal
  long pids[kBatchReads] = {};
  ssize_t results[kBatchReads] = {};
  size_t count = 0, at = 0;
  std::chrono::steady_clock::time_point started;
};

struct pool {
  std::mutex m;
  std::condition_variable idle_cv;
  helper* helpers[kMaxHelpers] = {};
  bool busy[kMaxHelpers] = {};
  size_t count = 0;
  size_t abandoned = 0;
  // a batch's paths while it is sorted out, under `m` (here rather than on
  // the stack of a keeper, whose deepest page stays resident)
  char sorting_path[kPathMax] = {};
};

pool& the_pool() {
  static pool* const p = new pool;  // never destroyed: helpers outlive main
  return *p;
}

// One open, one read of at most `cap` bytes into `out` (zero-filled first),
// one close.
ssize_t read_once(const char* path, char* out, size_t cap) {
  std::memset(out, 0, kReadSize);
  unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  return fd.get() < 0 ? -1 : ::read(fd.get(), out, cap);
}

void work(helper& h) {
  if (h.kind == job_kind::stat) {
    h.result = ::stat(h.path, &h.st) == 0 ? 0 : -1;
  } else if (h.kind == job_kind::readlink) {
    std::memset(h.data[0], 0, kReadSize);
    h.result = ::readlink(h.path, h.data[0], h.cap);
  } else {
    h.result = read_once(h.path, h.data[0], h.cap);
  }
  h.error = h.result < 0 ? errno : 0;
}

// A batch's reads, one after the other, until the last or until its caller
// stops waiting: each read's file is named in `path` while it is at work, so
// that a read of the same file is refused while it is stuck. Called and
// returns with the pool's mutex held.
void work_batch(helper& h, std::unique_lock<std::mutex>& held) {
  for (h.at = 0; h.at < h.count && !h.abandoned; ++h.at) {
    // fits: the caller checked
    format_path_under(h.root, h.pids[h.at], h.leaf, h.path, kPathMax);
    h.started = std::chrono::steady_clock::now();
    held.unlock();
    const ssize_t n = read_once(h.path, h.data[h.at], h.cap);
    held.lock();
    h.results[h.at] = n;
  }
}

void helper_loop(pool& p, size_t slot) {
  // its own name, not that of the keeper whose look-up started it
  prctl(PR_SET_NAME, "proc-read");
  helper& h = *p.helpers[slot];
  std::unique_lock<std::mutex> held(p.m);
  for (;;) {
    h.wake.wait(held, [&h] { return h.has_job && !h.done; });
    if (h.kind == job_kind::read_each) {
      work_batch(h, held);
    } else {
      held.unlock();
      work(h);
      held.lock();
    }
    h.has_job = false;
    if (h.abandoned) {
      // back from a wait its caller gave up on: free again
      h.abandoned = false;
      --p.abandoned;
      p.busy[slot] = false;
      p.idle_cv.notify_one();
    } else {
      h.done = true;
      h.done_cv.notify_all();
    }
  }
}

// A new helper in the next slot: 0, or the errno value of start_thread.
int add_helper(pool& p) {
  const size_t slot = p.count;
  if (!p.helpers[slot]) p.helpers[slot] = new helper;  // kept for good, like its thread
  const int rc = start_thread([&p, slot] { helper_loop(p, slot); }, kHelperStack);
  if (rc == 0) ++p.count;
  return rc;
}

// An idle helper's slot, a new helper's, or -1: none free within `deadline`
// (or a helper thread could not be started).
long take_helper(pool& p, std::unique_lock<std::mutex>& held,
                 std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    for (size_t i = 0; i < p.count; ++i)
      if (!p.busy[i]) return static_cast<long>(i);
    if (p.count < kMaxHelpers) {
      const size_t slot = p.count;
      return add_helper(p) == 0 ? static_cast<long>(slot) : -1;
    }
    if (p.idle_cv.wait_until(held, deadline) == std::cv_status::timeout) return -1;
  }
}

// Whether `path` still holds an abandoned helper (its read stuck): a read of
// it would wait on it too.
bool held_by_stuck_read(const pool& p, const char* path) {
  for (size_t i = 0; i < p.count; ++i)
    if (p.helpers[i]->abandoned && std::strcmp(p.helpers[i]->path, path) == 0) return true;
  return false;
}

// The job on a helper, waited for at most the bound. The helper's result, or
// kNotInTime.
ssize_t on_helper(const char* path, job_kind kind, char* out, size_t cap, struct stat* st,
                  int* error) {
  pool& p = the_pool();
  if (std::strlen(path) >= kPathMax) {
    *error = ENAMETOOLONG;
    return -1;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_bound_ms.load());
  std::unique_lock<std::mutex> held(p.m);
  // the same file still holds a helper: it would hold this one too
  if (held_by_stuck_read(p, path)) return kNotInTime;
  // every helper out on a stuck file: none comes back within the bound
  if (p.abandoned >= kMaxHelpers) return kNotInTime;
  const long slot = take_helper(p, held, deadline);
  if (slot < 0) return kNotInTime;
  helper& h = *p.helpers[slot];
  p.busy[slot] = true;
  std::strcpy(h.path, path);
  h.kind = kind;
  h.cap = cap < kReadSize ? cap : kReadSize;
  h.done = false;
  h.abandoned = false;
  h.has_job = true;
  g_jobs.fetch_add(1, std::memory_order_relaxed);
  h.wake.notify_one();
  if (!h.done_cv.wait_until(held, deadline, [&h] { return h.done; })) {
    h.abandoned = true;
    ++p.abandoned;
    return kNotInTime;
  }
  const ssize_t result = h.result;
  *error = h.error;
  if (kind == job_kind::stat) {
    *st = h.st;
  } else {
    std::memset(out, 0, cap);
    if (result > 0) std::memcpy(out, h.data[0], static_cast<size_t>(result));
  }
  h.done = false;
  p.busy[slot] = false;
  p.idle_cv.notify_one();
  return result;
}

// The reads of a batch that its helper finished, judged (on the caller's
// thread, while the helper's buffers are still the batch's).
void take_results(const helper& h, size_t reached, const size_t* index, const read_judge& judge,
                  batch_read* out) {
  for (size_t j = 0; j < reached; ++j) {
    const ssize_t n = h.results[j];
    out[index[j]] = {n, n > 0 && judge.accepts(judge.ctx, h.data[j], static_cast<size_t>(n))};
  }
}

// The reads of a batch that may be handed over, their places in `pids` into
// `index`: how many. The others are settled in `out` at once: a path that
// does not fit, a file whose read is stuck, every helper out on one. Called
// under the pool's lock, whose path buffer it uses.
size_t sort_out_batch(pool& p, const char* root, const long* pids, size_t count, const char* leaf,
                      batch_read* out, size_t* index) {
  char* const path = p.sorting_path;
  size_t todo = 0;
  for (size_t i = 0; i < count; ++i) {
    out[i] = {-1, false};
    if (!format_path_under(root, pids[i], leaf, path, kPathMax)) continue;
    if (held_by_stuck_read(p, path) || p.abandoned >= kMaxHelpers)
      out[i].n = kNotInTime;
    else
      index[todo++] = i;
  }
  return todo;
}

void hand_over_batch(helper& h, const char* root, const char* leaf, const long* pids,
                     const size_t* index, size_t todo) {
  h.kind = job_kind::read_each;
  std::strcpy(h.root, root);  // fits: its paths did
  h.leaf = leaf;
  for (size_t j = 0; j < todo; ++j) h.pids[j] = pids[index[j]];
  format_path_under(root, h.pids[0], leaf, h.path, kPathMax);  // at work from the hand-over
  h.count = todo;
  h.at = 0;
  h.cap = kReadSize;
  h.started = std::chrono::steady_clock::now();
  h.done = false;
  h.abandoned = false;
  h.has_job = true;
  g_jobs.fetch_add(todo, std::memory_order_relaxed);
  h.wake.notify_one();
}

// Waits for the batch, each read the bound from its own start: the number
// of reads finished, all of them, or the place of the read that is stuck
// (its helper then abandoned).
size_t wait_for_batch(pool& p, helper& h, std::unique_lock<std::mutex>& held,
                      std::chrono::milliseconds bound,
                      std::chrono::steady_clock::time_point deadline) {
  while (!h.done_cv.wait_until(held, deadline, [&h] { return h.done; })) {
    const auto its_end = h.started + bound;
    if (its_end <= std::chrono::steady_clock::now()) {
      h.abandoned = true;
      ++p.abandoned;
      return h.at;
    }
    deadline = its_end;
  }
  return h.count;
}

// The reads of a batch from `first` on, each on a helper of its own. (Out of
// line: its path buffer is off the stack of the wait.)
__attribute__((noinline)) void read_one_by_one(const char* root, const long* pids, const char* leaf,
                                               const size_t* index, size_t first, size_t todo,
                                               const read_judge& judge, char* scratch,
                                               batch_read* out) {
  char path[kPathMax];
  for (size_t j = first; j < todo; ++j) {
    const size_t i = index[j];
    format_path_under(root, pids[i], leaf, path, kPathMax);  // fits: sorted out before
    const ssize_t n = bounded_read(path, scratch, kReadSize);
    out[i] = {n, n > 0 && judge.accepts(judge.ctx, scratch, static_cast<size_t>(n))};
  }
}

}  // namespace

void bounded_read_each(const char* root, const long* pids, size_t count, const char* leaf,
                       const read_judge& judge, char* scratch, batch_read* out) {
  if (count > kBatchReads) count = kBatchReads;
  pool& p = the_pool();
  const auto bound = std::chrono::milliseconds(g_bound_ms.load());
  size_t index[kBatchReads];  // the reads handed over: their places in `pids`
  std::unique_lock<std::mutex> held(p.m);
  const size_t todo = sort_out_batch(p, root, pids, count, leaf, out, index);
  if (todo == 0) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const long slot = take_helper(p, held, deadline);
  if (slot < 0) {
    for (size_t j = 0; j < todo; ++j) out[index[j]].n = kNotInTime;
    return;
  }
  helper& h = *p.helpers[slot];
  p.busy[slot] = true;
  hand_over_batch(h, root, leaf, pids, index, todo);
  const size_t finished = wait_for_batch(p, h, held, bound, deadline);
  take_results(h, finished, index, judge, out);
  if (finished == todo) {
    h.done = false;
    p.busy[slot] = false;
    p.idle_cv.notify_one();
    return;
  }
  // one read stuck: the ones after it made one by one
  out[index[finished]].n = kNotInTime;
  held.unlock();
  read_one_by_one(root, pids, leaf, index, finished + 1, todo, judge, scratch, out);
}

ssize_t bounded_read(const char* path, char* out, size_t cap) {
  int error = 0;
  const ssize_t n = on_helper(path, job_kind::read, out, cap, nullptr, &error);
  if (n == -1) errno = error;
  return n;
}

ssize_t bounded_readlink(const char* path, char* out, size_t cap) {
  int error = 0;
  const ssize_t n = on_helper(path, job_kind::readlink, out, cap, nullptr, &error);
  if (n == -1) errno = error;
  return n;
}

int bounded_stat(const char* path, struct stat* st) {
  int error = 0;
  const ssize_t rc = on_helper(path, job_kind::stat, nullptr, 0, st, &error);
  if (rc == -1) errno = error;
  return static_cast<int>(rc);
}

int ready_a_helper() {
  pool& p = the_pool();
  std::lock_guard<std::mutex> held(p.m);
  return p.count > 0 ? 0 : add_helper(p);
}

void set_bounded_read_ms(int ms) { g_bound_ms.store(ms > 0 ? ms : kCmdlineBoundMs); }

size_t helper_jobs() { return g_jobs.load(std::memory_order_relaxed); }

size_t abandoned_helpers() {
  pool& p = the_pool();
  std::lock_guard<std::mutex> held(p.m);
  return p.abandoned;
}

}  // namespace zolt::proc
