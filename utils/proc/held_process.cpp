// Processes held by a pidfd: signals and liveness through it.
#include "utils/proc/held_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace zolt::proc {

held_process hold_process(long pid) {
  held_process p;
  p.pid = pid;
#ifdef SYS_pidfd_open
  if (pid > 0) p.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
#endif
  return p;
}

int held_process::signal(int sig) const {
  // pid 0 or below would reach a whole group
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
#ifdef SYS_pidfd_send_signal
  if (pidfd) return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0));
#endif
  return ::kill(static_cast<pid_t>(pid), sig);
}

bool held_process::alive() const {
  if (pidfd) {
    // readable once the process has ended
    pollfd p{pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  return signal(0) == 0 || errno == EPERM;
}

}  // namespace zolt::proc
