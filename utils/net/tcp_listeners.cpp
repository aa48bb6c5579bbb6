// The listeners of a loopback port from the kernel's socket diagnostics: the
// dump request, the bounded read of its reply, and the reply's reader.
#include "utils/net/tcp_listeners.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "utils/unique_fd.h"

namespace zolt {

namespace {

// Serves both as the state compared in each reply message and as the bit position in the request's
// state mask, so 1u << 10 asks for listeners alone.
constexpr uint8_t kTcpListen = 10;  // TCP_LISTEN in the kernel's states

// Copying into a local reads a struct at any offset of the datagram without an alignment
// requirement; the caller must make sure sizeof(T) bytes remain.
template <typename T>
T read_as(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The IPv6-only flag among the attributes that follow the message: 1 set,
// 0 not set, -1 not there.
int v6only_flag(std::string_view attrs) {
  // Each attribute's length is checked against its header size and the bytes left before it is
  // used; a bad one ends the search as "not there".
  while (attrs.size() >= sizeof(rtattr)) {
    const auto a = read_as<rtattr>(attrs.data());
    if (a.rta_len < sizeof(rtattr) || a.rta_len > attrs.size()) return -1;
    // RTA_LENGTH(0) is the aligned attribute header, so the flag is the first payload byte, and
    // RTA_LENGTH(1) guarantees that byte exists.
    if (a.rta_type == INET_DIAG_SKV6ONLY && a.rta_len >= RTA_LENGTH(1))
      return attrs[RTA_LENGTH(0)] != 0 ? 1 : 0;
    // Clamped so the padding of the last attribute, which may be absent, cannot step past the
    // view.
    attrs.remove_prefix(std::min<size_t>(RTA_ALIGN(a.rta_len), attrs.size()));
  }
  return -1;
}

// Addresses are compared in network byte order; IPv4 uses only the first of the four words, and 0
// is the wildcard, which also takes 127.0.0.1.
bool takes_loopback(const inet_diag_msg& m, std::string_view attrs) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  const uint32_t* a = m.id.idiag_src;
  if (m.idiag_family == AF_INET) return a[0] == loopback || a[0] == 0;
  if (m.idiag_family != AF_INET6) return false;
  if (a[0] != 0 || a[1] != 0) return false;
  // ::ffff:a.b.c.d is stored as the words 0, 0, 0x0000ffff and the IPv4 address.
  if (a[2] == htonl(0xffff)) return a[3] == loopback || a[3] == 0;  // v4-mapped
  // The :: wildcard takes IPv4 unless IPv6-only is set; -1 (flag absent) counts as not set.
  return a[2] == 0 && a[3] == 0 && v6only_flag(attrs) != 1;
}

}  // namespace

diag_reply read_diag_reply(std::string_view datagram, uint32_t seq, uint16_t port,
                           std::vector<tcp_listener>* out) {
  while (datagram.size() >= sizeof(nlmsghdr)) {
    const auto h = read_as<nlmsghdr>(datagram.data());
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > datagram.size()) return diag_reply::failed;
    // Safe to slice: nlmsg_len was just checked to lie between the header size and the bytes left.
    const std::string_view body = datagram.substr(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // The view moves on before any continue below, so a skipped message never stalls the loop.
    datagram.remove_prefix(std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), datagram.size()));
    // Stray messages of the other family's dump, which share the socket, carry another number and
    // are passed over here.
    if (h.nlmsg_seq != seq) continue;
    // a dump the kernel had to restart is not the whole table
    if (h.nlmsg_flags & NLM_F_DUMP_INTR) return diag_reply::failed;
    if (h.nlmsg_type == NLMSG_ERROR) return diag_reply::failed;
    if (h.nlmsg_type == NLMSG_DONE) {
      // NLMSG_DONE carries an int status; a negative one means the dump ended in error.
      if (body.size() >= sizeof(int) && read_as<int>(body.data()) < 0) return diag_reply::failed;
      return diag_reply::done;
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    // A listing message too short for its fixed part fails the whole reply rather than being
    // skipped.
    if (body.size() < sizeof(inet_diag_msg)) return diag_reply::failed;
    const auto m = read_as<inet_diag_msg>(body.data());
    const std::string_view attrs =
        body.substr(std::min<size_t>(NLMSG_ALIGN(sizeof(inet_diag_msg)), body.size()));
    // State and port are checked again so the result rests on the reply's own contents.
    if (m.idiag_state != kTcpListen || ntohs(m.id.idiag_sport) != port) continue;
    if (takes_loopback(m, attrs)) out->push_back({m.idiag_inode, m.idiag_uid});
  }
  // bytes left over that hold no header: a damaged datagram
  return datagram.empty() ? diag_reply::more : diag_reply::failed;
}

namespace {

using steady = std::chrono::steady_clock;

// One family's dump, read until its end, the deadline or the cap.
bool dump_family(int fd, uint8_t family, uint32_t seq, uint16_t port,
                 steady::time_point deadline, std::vector<char>& buffer,
                 std::vector<tcp_listener>* out, std::string* why) {
  // Zero-initialised, so the address fields and extension bits not set below stay zero.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << kTcpListen;
  // the kernel passes over listeners of other ports itself
  message.request.id.idiag_sport = htons(port);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A send that is short or would block counts as refused.
  if (sendto(fd, &message, sizeof message, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    *why = std::string("pedido ao kernel recusado: ") + std::strerror(errno);
    return false;
  }
  // Counts the bytes of every datagram of this family, the kernel's or not, against kDiagReplyCap.
  size_t total = 0;
  for (;;) {
    // Recomputed on each pass from the deadline shared by both families; truncation makes under 1
    // ms left count as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      *why = "sem resposta completa do kernel em " + std::to_string(kDiagReplyTimeoutMs) + " ms";
      return false;
    }
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    // With MSG_TRUNC the result is the datagram's full length, so one larger than the buffer shows
    // as n > size and is refused instead of parsed cut short.
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0 || static_cast<size_t>(n) > buffer.size()) {
      *why = "resposta do kernel ilegivel";
      return false;
    }
    total += static_cast<size_t>(n);
    if (total > kDiagReplyCap) {
      *why = "resposta do kernel maior que " + std::to_string(kDiagReplyCap) + " bytes";
      return false;
    }
    // only the kernel speaks for the kernel
    if (from_len != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    switch (read_diag_reply(std::string_view(buffer.data(), static_cast<size_t>(n)), seq, port, out)) {
      case diag_reply::more:
        break;
      case diag_reply::done:
        return true;
      case diag_reply::failed:
        *why = family == AF_INET ? "resposta do kernel com erro (IPv4)"
                                 : "resposta do kernel com erro (IPv6)";
        return false;
    }
  }
}

}  // namespace

// The list is cleared on entry and again on any failure, so the caller never sees a partial list.
bool loopback_listeners(uint16_t port, std::vector<tcp_listener>* out, std::string* why) {
  out->clear();
  const unique_fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) {
    *why = std::string("diagnostico de sockets do kernel indisponivel: ") + std::strerror(errno);
    return false;
  }
  // the kernel's dump datagrams are at most 32 KiB
  std::vector<char> buffer(65536);
  const steady::time_point deadline =
      steady::now() + std::chrono::milliseconds(kDiagReplyTimeoutMs);
  // ++seq numbers the IPv4 dump 1 and the IPv6 dump 2, which is how read_diag_reply tells their
  // datagrams apart.
  uint32_t seq = 0;
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    if (!dump_family(fd.get(), family, ++seq, port, deadline, buffer, out, why)) {
      out->clear();
      return false;
    }
  }
  return true;
}

}  // namespace zolt
