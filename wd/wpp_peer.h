// Who listens on the messaging server's local port. The start-session
// request carries the connector's credentials, and any local user can listen
// on a free port of 127.0.0.1 (the server keeper kills every Node process
// before each start, so the port is free for seconds): the request goes only
// to a listener of root's or one the server the daemon started holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/net/tcp_listeners.h"

namespace zolt {

namespace proc {
struct cgroup_trust;
}  // namespace proc

// Pure: the parent pid in a /proc/PID/stat text (the field after the
// command's closing parenthesis), or -1.
long parent_in_stat(std::string_view stat);

// True when `pid` is `ancestor` or descends from it (parents read from
// `proc_root`/PID/stat, at most 64 generations).
bool descends_from(const char* proc_root, long pid, long ancestor);

// The whole search for the holders of the port's listeners may take this
// long: a user with many processes and descriptors makes the check fail
// (and be tried again), never makes it run on.
constexpr int kHolderSearchBudgetMs = 1000;

// Who holds the socket `inode`, looked for only among the processes that
// could be trusted: root's (real and effective user), those of the groups
// `trust` holds (utils/proc/table.h, cgroup_trusted) and, where no group is
// trusted (`trust` null), those that descend from `server_pid`. Up to `max`
// pids; the walk stops at `deadline`. Reads no process's memory.
struct holder_search {
  std::vector<long> pids;
  bool over_budget = false;
  size_t processes = 0;    // whose descriptors were listed
  size_t descriptors = 0;  // read
};
holder_search socket_holders(const char* proc_root, unsigned long inode, long server_pid,
                             const proc::cgroup_trust* trust,
                             std::chrono::steady_clock::time_point deadline, size_t max);

// What stands on the port, judged.
struct peer_judgement {
  bool listening = false;  // some listener takes the connection
  bool trusted = false;    // every one is root's or held by the started server
  std::vector<unsigned long> inodes;  // the listeners, in the order found
  std::string owner;  // the first untrusted one: "uid 65534, pid 812" ("pid ?": no
                      // holder among the processes looked at)
  std::string unchecked;  // why the check could not be made (then not trusted)
};

// The judgement of `listeners` (the kernel's) on the holders found under
// `proc_root` by `deadline`. `server_pid` is the process the daemon started
// for the server (0: none running).
peer_judgement judge_listeners(const char* proc_root, const std::vector<tcp_listener>& listeners,
                               long server_pid, const proc::cgroup_trust* trust,
                               std::chrono::steady_clock::time_point deadline);

// The listeners of 127.0.0.1:`port` from the kernel (utils/net/tcp_listeners.h)
// judged on the processes under `proc_root`, with the look-ups' trust and a
// holder search of kHolderSearchBudgetMs.
peer_judgement judge_local_peer(const char* proc_root, uint16_t port, long server_pid);

}  // namespace zolt
