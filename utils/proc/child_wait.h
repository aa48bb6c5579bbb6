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

  // True once the child has ended and can be reaped (it stays unreaped, so
  // its pid and its group id stay its own), by `deadline_ms` at the latest.
  // An ended child that another process traces is the tracer's to release
  // first: until then it has not ended here.
  bool ended_by(int64_t deadline_ms);
  // Reaps the ended child, without waiting: its wait status, or -1 with
  // errno (EAGAIN: it has not ended yet).
  int reap();

 private:
  pid_t pid_;
  unique_fd pidfd_;
};

// Reads `fd` (non-blocking) until the end of what it gives or `deadline_ms`,
// handing every piece to `output`. True at the end (or a read error), false
// at the deadline.
bool read_until(int fd, int64_t deadline_ms, command_output& output);

// A command that SIGKILL has not ended within its reap bound (a process in
// an uninterruptible sleep ends only when that sleep does): its pid is kept,
// still the daemon's unreaped child and so never handed to another process,
// and it is reaped once it has ended, by the next command or by the watch,
// whichever comes first. No zombie stays.
void reap_later(pid_t pid);
// Reaps every kept command that has ended since; returns how many are still
// kept. Cheap when none is: the watch calls it on every look.
size_t reap_ended_commands();

// The machine's monotonic clock, in ms.
int64_t monotonic_now_ms();

}  // namespace zolt::proc
