// A process found in the table and held by a pidfd opened as it was found:
// whatever is signalled through it is that process or nothing, never one that
// took its pid after it ended (a wait of seconds between finding a program
// and killing it is long enough for a busy machine to hand a pid out again).
#pragma once

#include <vector>

#include "utils/unique_fd.h"

namespace zolt::proc {

struct held_process {
  long pid = 0;
  // -1 where the kernel has no pidfd_open (before Linux 5.3): then the pid
  // alone, as kill(2) has always been used
  unique_fd pidfd;

  // pidfd_send_signal(2), or kill(2) without a pidfd: 0, or -1 with errno
  // (ESRCH once it has ended).
  int signal(int sig) const;
  // True until it has ended (a zombie has ended).
  bool alive() const;
};

// Holds the process `pid`: its pidfd, opened now.
held_process hold_process(long pid);

// Every process sSystem::FindAllProcesses(name, args, exe) accepts, each held
// from the moment the scan found it.
std::vector<held_process> hold_all_processes(const char* name, const char* args, const char* exe);

}  // namespace zolt::proc
