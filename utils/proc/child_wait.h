// Waiting for a child of the daemon up to a deadline, without spinning: a
// command's end, the end of its output, and the end of its process group past
// the deadline. Deadlines are on the machine's monotonic clock (these are
// real processes, whatever clock a test has installed).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "utils/proc/shell.h"
#include "utils/unique_fd.h"

namespace zolt::proc {

// A child the caller started and has not yet reaped. Where the kernel has
// pidfd_open, its end is a descriptor that poll(2) waits on; elsewhere the
// child is looked at after naps that grow from 1 ms to 50 ms.
class child_wait {
 public:
  explicit child_wait(pid_t pid);
  child_wait(const child_wait&) = delete;
  child_wait& operator=(const child_wait&) = delete;

  // True once the child has ended (it stays unreaped, so its pid and its
  // group id stay its own), by `deadline_ms` at the latest.
  bool ended_by(int64_t deadline_ms);
  // Reaps the ended child: its wait status, or -1 with errno.
  int reap();

 private:
  pid_t pid_;
  unique_fd pidfd_;
};

// Reads `fd` (non-blocking) until the end of what it gives or `deadline_ms`,
// handing every piece to `output`. True at the end (or a read error), false
// at the deadline.
bool read_until(int fd, int64_t deadline_ms, command_output& output);

// The machine's monotonic clock, in ms.
int64_t monotonic_now_ms();

}  // namespace zolt::proc
