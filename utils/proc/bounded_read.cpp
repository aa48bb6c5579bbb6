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

enum class job_kind : uint8_t { read, stat, readlink };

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
  char path[kPathMax];
  char data[kReadSize];
  size_t cap = 0;
  ssize_t result = 0;
  int error = 0;
  struct stat st {};
};

struct pool {
  std::mutex m;
  std::condition_variable idle_cv;
  helper* helpers[kMaxHelpers] = {};
  bool busy[kMaxHelpers] = {};
  size_t count = 0;
  size_t abandoned = 0;
};

pool& the_pool() {
  static pool* const p = new pool;  // never destroyed: helpers outlive main
  return *p;
}

void work(helper& h) {
  if (h.kind == job_kind::stat) {
    h.result = ::stat(h.path, &h.st) == 0 ? 0 : -1;
  } else if (h.kind == job_kind::readlink) {
    std::memset(h.data, 0, sizeof h.data);
    h.result = ::readlink(h.path, h.data, h.cap);
  } else {
    std::memset(h.data, 0, sizeof h.data);
    unique_fd fd(::open(h.path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    h.result = fd.get() < 0 ? -1 : ::read(fd.get(), h.data, h.cap);
  }
  h.error = h.result < 0 ? errno : 0;
}

void helper_loop(pool& p, size_t slot) {
  // its own name, not that of the keeper whose look-up started it
  prctl(PR_SET_NAME, "proc-read");
  helper& h = *p.helpers[slot];
  std::unique_lock<std::mutex> held(p.m);
  for (;;) {
    h.wake.wait(held, [&h] { return h.has_job && !h.done; });
    held.unlock();
    work(h);
    held.lock();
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
  for (size_t i = 0; i < p.count; ++i)
    if (p.helpers[i]->abandoned && std::strcmp(p.helpers[i]->path, path) == 0) return kNotInTime;
  // every helper out on a stuck file: none comes back within the bound
  if (p.abandoned >= kMaxHelpers) return kNotInTime;
  const long slot = take_helper(p, held, deadline);
  if (slot < 0) return kNotInTime;
  helper& h = *p.helpers[slot];
  p.busy[slot] = true;
  std::strcpy(h.path, path);
  h.kind = kind;
  h.cap = cap < sizeof h.data ? cap : sizeof h.data;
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
    if (result > 0) std::memcpy(out, h.data, static_cast<size_t>(result));
  }
  h.done = false;
  p.busy[slot] = false;
  p.idle_cv.notify_one();
  return result;
}

}  // namespace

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
