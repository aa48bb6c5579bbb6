// Thread creation refused to one thread of a process under test, and only to
// it: a pids cgroup (the host's v1 hierarchy, which the sandbox shares)
// holding that thread alone, with pids.max at 1. The thread can then create
// no thread and start no process, while every other thread of the process
// (keepers and their shells) goes on as before. Lifting the limit lets it
// create again.
#pragma once

#include <sys/types.h>

#include <string>

namespace zolt_test {

class thread_refusal {
 public:
  // False where no pids hierarchy can be written (the case then cannot run).
  static bool available();
  static std::string hierarchy() { return "/sys/fs/cgroup/pids"; }

  explicit thread_refusal(pid_t tid);
  // Removes the group; the process must be gone, and what it started after
  // the lift too (threads and processes made by a thread of the group are
  // in it).
  ~thread_refusal();
  thread_refusal(const thread_refusal&) = delete;
  thread_refusal& operator=(const thread_refusal&) = delete;

  bool in_force() const { return moved_; }
  bool lift();

 private:
  bool write(const std::string& file, const std::string& text);
  std::string dir_;
  bool made_ = false;
  bool moved_ = false;
};

}  // namespace zolt_test
