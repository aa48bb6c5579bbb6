// Waits with a deadline on a child and on its output: poll(2) on a pidfd or
// on the pipe, so a waiting keeper sleeps in the kernel until something
// happens or the deadline comes.
#include "utils/proc/child_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

namespace zolt::proc {

namespace {

constexpr size_t kReadPiece = 32768;
constexpr int64_t kLongestNapMs = 50;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // always close-on-exec
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// poll(2) on one descriptor until it is ready or `deadline_ms`: true when ready.
bool ready_by(int fd, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - monotonic_now_ms();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

void nap_ms(int64_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  ::nanosleep(&t, nullptr);
}

}  // namespace

int64_t monotonic_now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

child_wait::child_wait(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}

bool child_wait::ended_by(int64_t deadline_ms) {
  // The pidfd turns readable once the child has ended; whether it can be
  // reaped is the kernel's answer to a wait that does not reap. A traced
  // child's end is its tracer's to report first: while the tracer holds it,
  // the pidfd stays readable and the child is looked at after naps instead.
  for (int64_t nap = 1;; nap = std::min(nap * 2, kLongestNapMs)) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // no such child: nothing left to wait for
    }
    if (info.si_pid == pid_) return true;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) {
        if (!ready_by(pidfd_.get(), deadline_ms)) return false;
        continue;
      }
    }
    const int64_t left = deadline_ms - monotonic_now_ms();
    if (left <= 0) return false;
    nap_ms(std::min(nap, left));
  }
}

int child_wait::reap() {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) return status;
    if (got == 0) {
      errno = EAGAIN;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

namespace {

std::mutex g_kept_lock;
// Bounded by the processes that exist: each is a live child or a zombie of
// the daemon's, holding its pid.
std::vector<pid_t> g_kept;

}  // namespace

void reap_later(pid_t pid) {
  std::lock_guard<std::mutex> held(g_kept_lock);
  g_kept.push_back(pid);
}

size_t reap_ended_commands() {
  std::lock_guard<std::mutex> held(g_kept_lock);
  if (g_kept.empty()) return 0;
  g_kept.erase(std::remove_if(g_kept.begin(), g_kept.end(),
                              [](pid_t pid) {
                                int status = 0;
                                pid_t got;
                                do got = ::waitpid(pid, &status, WNOHANG);
                                while (got < 0 && errno == EINTR);
                                // reaped now, or no longer ours to reap
                                return got == pid || (got < 0 && errno == ECHILD);
                              }),
               g_kept.end());
  return g_kept.size();
}

bool read_until(int fd, int64_t deadline_ms, command_output& output) {
  std::unique_ptr<char[]> buffer(new char[kReadPiece]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kReadPiece);
    if (n > 0) {
      output.take(buffer.get(), static_cast<size_t>(n));
      // a command that writes without end ends at its deadline all the same
      if (monotonic_now_ms() >= deadline_ms) return false;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return true;  // a read error ends the output
    if (!ready_by(fd, deadline_ms)) return monotonic_now_ms() < deadline_ms;
  }
}

}  // namespace zolt::proc
