// Who listens on the messaging server's local port. The start-session
// request carries the connector's credentials, and any local user can listen
// on a free port of 127.0.0.1 (the server keeper kills every Node process
// before each start, so the port is free for seconds): the request goes only
// to a listener of root's or one the server the daemon started holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

// A listening socket as /proc/net/tcp and /proc/net/tcp6 show it.
struct tcp_listener {
  unsigned long inode = 0;
  unsigned uid = 0;
};

// Pure: the listening sockets (state 0A) in a /proc/net/tcp or tcp6 text that
// take a connection to 127.0.0.1:`port`: bound to 127.0.0.1 or to every
// address (0.0.0.0, ::, ::ffff:127.0.0.1). Lines that do not parse are skipped.
std::vector<tcp_listener> loopback_listeners(std::string_view text, uint16_t port);

// Pure: the parent pid in a /proc/PID/stat text (the field after the
// command's closing parenthesis), or -1.
long parent_in_stat(std::string_view stat);

// Who holds the socket `inode`: up to `max` pids whose descriptors (under
// `proc_root`/PID/fd) include "socket:[inode]". The scan is bounded (so many
// processes, so many descriptors each) and reads no process's memory.
std::vector<long> socket_holders(const char* proc_root, unsigned long inode, size_t max);

// True when `pid` is `ancestor` or descends from it (parents read from
// `proc_root`/PID/stat, at most 64 generations).
bool descends_from(const char* proc_root, long pid, long ancestor);

// What stands on the port, judged.
struct peer_judgement {
  bool listening = false;  // some listener takes the connection
  bool trusted = false;    // every one is root's or held by the started server
  std::vector<unsigned long> inodes;  // the listeners, in the order found
  std::string owner;  // the first untrusted one: "uid 65534, pid 812" ("pid ?" when not found)
};
// Looks at `proc_root`/net/tcp and tcp6 (each read up to 1 MiB: listeners
// come first in them) for the listeners of 127.0.0.1:`port`, and at who holds
// each that is not root's. `server_pid` is the process the daemon started for
// the server (0: none running).
peer_judgement judge_local_peer(const char* proc_root, uint16_t port, long server_pid);

}  // namespace zolt
