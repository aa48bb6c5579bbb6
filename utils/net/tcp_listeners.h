// The TCP listeners that take a connection to 127.0.0.1 on a port, as the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) report them for
// IPv4 and IPv6: state, bound address, the IPv6-only flag, user and inode.
// The text tables under /proc/net show no IPv6-only flag, so a listener on
// [::] that takes IPv6 alone could not be told from one that takes 127.0.0.1
// too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

// A listening socket that takes the connection.
struct tcp_listener {
  unsigned long inode = 0;
  unsigned uid = 0;
};

// How far one datagram of a dump reply has brought the reader.
enum class diag_reply {
  more,    // listeners taken, the dump goes on
  done,    // the dump's end (NLMSG_DONE with no error)
  failed,  // an error message, an interrupted dump, or a damaged message
};

// Pure: one datagram of the kernel's reply to the dump request numbered
// `seq`. The listeners in it (state LISTEN, local port `port`) that take a
// connection to 127.0.0.1:`port` are appended to `out`: bound to 127.0.0.1 or
// 0.0.0.0; or IPv6 bound to ::ffff:127.0.0.1, ::ffff:0.0.0.0, or :: without
// the IPv6-only flag (a missing flag counts as not set, so the listener is
// judged). Messages of another sequence are passed over.
diag_reply read_diag_reply(std::string_view datagram, uint32_t seq, uint16_t port,
                           std::vector<tcp_listener>* out);

// The replies of both families may take this long together, and each be this
// large.
constexpr int kDiagReplyTimeoutMs = 1000;
constexpr size_t kDiagReplyCap = 4u << 20;

// Asks the kernel for the listeners of 127.0.0.1:`port` (IPv4, then IPv6), on
// a netlink socket of its own that never blocks; only the kernel's datagrams
// are read. True with `out` filled; false with `why` (a short text for a
// record) when the diagnostics are unavailable or the reply did not come
// whole within the bounds.
bool loopback_listeners(uint16_t port, std::vector<tcp_listener>* out, std::string* why);

}  // namespace zolt
