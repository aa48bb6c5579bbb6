// Who listens on the messaging server's port: the kernel's socket diagnostics
// replies that hold a listener taking a connection to 127.0.0.1:21466,
// parents from /proc/PID/stat, and the judgement over a fake /proc tree
// (descriptors, users, groups, parents), with the holder search's budget.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wd/wpp_peer.h"

namespace {

using steady = std::chrono::steady_clock;

// One netlink message of a dump reply.
std::string message(uint16_t type, uint32_t seq, const std::string& body, uint16_t flags = NLM_F_MULTI) {
  // The length counts the header and the unpadded body, as netlink requires; the padding comes
  // after. For the 5-byte body "short" it is 16 + 5 = 21, and the message is then padded to 24
  // bytes.
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out += body;
  // Padding to NLMSG_ALIGN lets messages be joined with + into one datagram, each starting on the
  // 4-byte boundary that a reader stepping with NLMSG_NEXT expects.
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

// A listener's message: family, state, port, address (4 or 16 bytes, in
// network order), user, inode, and the IPv6-only flag (-1: no attribute).
std::string socket_message(uint8_t family, uint8_t state, uint16_t port, const std::string& address,
                           unsigned uid, unsigned inode, int v6only = -1, uint32_t seq = 1) {
  // Zero-initialised, so the fields the tests never set (remote end, cookie, interface) read as
  // zero.
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = state;
  // The port goes in network order, as the kernel reports it. A reader that compares it without
  // ntohs would miss every row.
  m.id.idiag_sport = htons(port);
  // Only address.size() bytes are copied into the 16-byte idiag_src. A v4 address fills the first
  // 4 bytes and leaves the rest zero.
  std::memcpy(m.id.idiag_src, address.data(), address.size());
  m.idiag_uid = uid;
  m.idiag_inode = inode;
  std::string body(reinterpret_cast<const char*>(&m), sizeof m);
  // With -1 the INET_DIAG_SKV6ONLY attribute is left out, so the tests also cover a reply that
  // never says whether the socket takes IPv6 alone.
  if (v6only >= 0) {
    rtattr a{};
    // The attribute is 4 bytes of rtattr header plus 1 byte of flag, which makes 5. RTA_ALIGN
    // below pads it to 8.
    a.rta_len = RTA_LENGTH(1);
    a.rta_type = INET_DIAG_SKV6ONLY;
    std::string attr(reinterpret_cast<const char*>(&a), sizeof a);
    attr += static_cast<char>(v6only);
    attr.resize(RTA_ALIGN(attr.size()), '\0');
    body += attr;
  }
  // The default sequence 1 matches the one the tests pass to read_diag_reply. Another value makes
  // the message belong to some other request.
  return message(SOCK_DIAG_BY_FAMILY, seq, body);
}

// Gives the raw 4 network-order bytes that socket_message copies into the source address.
std::string v4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}
std::string v6(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

// A dump's end carries a 4-byte error field. Zero here marks an end without error, in contrast
// with the -ENOENT body used in DumpEndsAndFailures.
const std::string kDone = message(NLMSG_DONE, 1, std::string(4, '\0'));

// Reduces the found listeners to their inodes, so one EXPECT_EQ checks both which listeners were
// found and their order.
std::vector<unsigned long> inodes(const std::vector<zolt::tcp_listener>& ls) {
  std::vector<unsigned long> out;
  for (const zolt::tcp_listener& l : ls) out.push_back(l.inode);
  return out;
}

TEST(WppPeer, ListenersThatTakeAConnectionToLoopbackOnThePort) {
  // These are the kernel's TCP_LISTEN and TCP_ESTABLISHED state numbers as they appear in
  // idiag_state.
  constexpr uint8_t kListen = 10, kEstablished = 1;
  struct row {
    const char* what;
    std::string datagram;
    std::vector<unsigned long> found;
  };
  const row rows[] = {
      {"127.0.0.1:21466 listening", socket_message(AF_INET, kListen, 21466, v4("127.0.0.1"), 65534, 11), {11}},
      {"every address", socket_message(AF_INET, kListen, 21466, v4("0.0.0.0"), 0, 12), {12}},
      {"another port", socket_message(AF_INET, kListen, 21467, v4("127.0.0.1"), 65534, 13), {}},
      {"another address", socket_message(AF_INET, kListen, 21466, v4("127.0.0.2"), 65534, 14), {}},
      {"an established connection",
       socket_message(AF_INET, kEstablished, 21466, v4("127.0.0.1"), 65534, 15), {}},
      {"v6 any", socket_message(AF_INET6, kListen, 21466, v6("::"), 1000, 16, 0), {16}},
      {"v6 any, IPv6 only", socket_message(AF_INET6, kListen, 21466, v6("::"), 65534, 17, 1), {}},
      {"v6 any, no flag told (judged)", socket_message(AF_INET6, kListen, 21466, v6("::"), 1000, 18), {18}},
      {"v4-mapped loopback", socket_message(AF_INET6, kListen, 21466, v6("::ffff:127.0.0.1"), 1000, 19, 0), {19}},
      {"v6 loopback (no v4 connection reaches it)",
       socket_message(AF_INET6, kListen, 21466, v6("::1"), 1000, 20, 0), {}},
      {"another request's message", socket_message(AF_INET, kListen, 21466, v4("127.0.0.1"), 65534, 21, -1, 9), {}},
      {"two in one datagram",
       socket_message(AF_INET6, kListen, 21466, v6("::"), 65534, 22, 1) +
           socket_message(AF_INET, kListen, 21466, v4("127.0.0.1"), 65534, 23),
       {23}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<zolt::tcp_listener> found;
    // No datagram here holds NLMSG_DONE, so each row expects `more`: the reader keeps the
    // listeners it found and waits for the rest of the dump.
    EXPECT_EQ(zolt::read_diag_reply(r.datagram, 1, 21466, &found), zolt::diag_reply::more);
    EXPECT_EQ(inodes(found), r.found);
  }
  // A separate check that the listener's uid is carried into the result along with its inode.
  std::vector<zolt::tcp_listener> found;
  zolt::read_diag_reply(socket_message(AF_INET, kListen, 21466, v4("127.0.0.1"), 65534, 11), 1,
                        21466, &found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].uid, 65534u);
}

TEST(WppPeer, DumpEndsAndFailures) {
  const std::string listener = socket_message(AF_INET, 10, 21466, v4("127.0.0.1"), 0, 11);
  // Netlink reports errors as a negative errno in the body's first int.
  int negative = -ENOENT;
  const std::string error_body(reinterpret_cast<const char*>(&negative), sizeof negative);
  struct row {
    const char* what;
    std::string datagram;
    zolt::diag_reply reply;
  };
  // A dump ends well only on NLMSG_DONE with a zero error and the request's own sequence. Any
  // malformed framing fails the whole reply: a length beyond the datagram, a body smaller than
  // inet_diag_msg, or trailing bytes too short for a header. A DONE of another sequence is skipped
  // and reading goes on.
  const row rows[] = {
      {"the end", listener + kDone, zolt::diag_reply::done},
      {"the end with an error", message(NLMSG_DONE, 1, error_body), zolt::diag_reply::failed},
      {"an error (no inet_diag)", message(NLMSG_ERROR, 1, error_body + std::string(16, '\0')),
       zolt::diag_reply::failed},
      {"a dump the kernel restarted",
       message(SOCK_DIAG_BY_FAMILY, 1, listener.substr(NLMSG_HDRLEN), NLM_F_MULTI | NLM_F_DUMP_INTR),
       zolt::diag_reply::failed},
      {"a length past the datagram", listener.substr(0, listener.size() - 8), zolt::diag_reply::failed},
      {"a body shorter than a socket's", message(SOCK_DIAG_BY_FAMILY, 1, "short"),
       zolt::diag_reply::failed},
      {"bytes after the last message", listener + "xy", zolt::diag_reply::failed},
      {"another request's end", message(NLMSG_DONE, 7, std::string(4, '\0')), zolt::diag_reply::more},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<zolt::tcp_listener> found;
    EXPECT_EQ(zolt::read_diag_reply(r.datagram, 1, 21466, &found), r.reply);
  }
}

// The kernel's own answer: a listener of this test's on 127.0.0.1 of a free
// port is found with its user and inode; one on [::] that takes IPv6 alone
// is not.
TEST(WppPeer, TheKernelTellsTheListeners) {
  // Opens a listener with a backlog of 1 and returns its descriptor, or -1 after closing it when
  // bind or listen fails.
  auto listen_on = [](int family, bool v6only, uint16_t port) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // IPV6_V6ONLY must be set before bind to take effect.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(int));
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      // The zeroed sockaddr_in6 leaves the address at [::].
      len = sizeof *in6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 1) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  // a free port: the kernel's pick for a v4 listener, then [::] beside it
  const int own = listen_on(AF_INET, false, 0);
  ASSERT_GE(own, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(own, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const uint16_t port = ntohs(bound.sin_port);
  // Being IPv6-only lets this bind to the same port beside the v4 listener. It must then be left
  // out of the answer, because a v4 connection never reaches it.
  const int v6_only = listen_on(AF_INET6, true, port);
  ASSERT_GE(v6_only, 0);
  struct stat st {};
  // A socket's fstat inode is the number the kernel reports as idiag_inode, so st_ino identifies
  // this listener in the reply.
  ASSERT_EQ(fstat(own, &st), 0);

  std::vector<zolt::tcp_listener> found;
  std::string why;
  ASSERT_TRUE(zolt::loopback_listeners(port, &found, &why)) << why;
  // Only the v4 listener is expected: the IPv6-only one on the same port is excluded.
  ASSERT_EQ(inodes(found), std::vector<unsigned long>{static_cast<unsigned long>(st.st_ino)});
  // The kernel reports the uid of the process that created the socket, here this test's effective
  // uid.
  EXPECT_EQ(found[0].uid, geteuid());
  close(own);
  close(v6_only);
}

TEST(WppPeer, ParentFromStat) {
  // The parent is the second field after the command name: "S" is the state, then 77.
  EXPECT_EQ(zolt::parent_in_stat("812 (node) S 77 812 812 0 -1"), 77);
  // a command name with blanks and parentheses of its own
  EXPECT_EQ(zolt::parent_in_stat("812 (a) b (c) R 90 812"), 90);
  // Without a closing parenthesis the line cannot be split, and -1 marks it as unreadable, the
  // same as an empty line.
  EXPECT_EQ(zolt::parent_in_stat("812 (node"), -1);
  EXPECT_EQ(zolt::parent_in_stat(""), -1);
}

// A fake /proc: processes with their parents, users, groups and descriptors.
const char* const kOwnGroup = "/system.slice/zolt-wd.service";
const char* const kUserGroup = "/user.slice/user-65534.slice/session-3.scope";

class WppFakeProc : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in tmpl, so every test gets a fresh tree under its own name.
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-wpp-proc-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Builds /proc/PID: stat with the parent, status with the uid in all four Uid columns, a
  // cgroup-v2 "0::" line, and under fd first other_fds links to /dev/null, then one
  // "socket:[inode]" link per socket, numbered from 0.
  void process(long pid, long parent, unsigned uid, const char* group,
               const std::vector<unsigned long>& sockets, int other_fds = 1) {
    const std::string dir = root_ + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir + "/fd");
    std::ofstream(dir + "/stat") << pid << " (p) S " << parent << " 1 1 0 -1\n";
    std::ofstream(dir + "/status") << "Name:\tp\nUid:\t" << uid << "\t" << uid << "\t" << uid
                                   << "\t" << uid << "\n";
    std::ofstream(dir + "/cgroup") << "0::" << group << "\n";
    int fd = 0;
    for (int i = 0; i < other_fds; ++i)
      EXPECT_EQ(symlink("/dev/null", (dir + "/fd/" + std::to_string(fd++)).c_str()), 0);
    for (unsigned long inode : sockets)
      EXPECT_EQ(symlink(("socket:[" + std::to_string(inode) + "]").c_str(),
                        (dir + "/fd/" + std::to_string(fd++)).c_str()),
                0);
  }
  // The deadline is now plus the budget, so a zero budget gives a search that is already late.
  zolt::peer_judgement judge(const std::vector<zolt::tcp_listener>& listeners, long server,
                             const zolt::proc::cgroup_trust* trust,
                             std::chrono::milliseconds budget = std::chrono::seconds(5)) {
    return zolt::judge_listeners(root_.c_str(), listeners, server, trust, steady::now() + budget);
  }
  // The daemon's own cgroup path with its length. Processes in it are looked into, and those in a
  // user's group are not.
  const zolt::proc::cgroup_trust trust_{kOwnGroup, std::strlen(kOwnGroup)};
  std::string root_;
};

TEST_F(WppFakeProc, OnlyRootOrTheStartedServerAndItsChildrenAreTrusted) {
  process(1, 0, 0, "/init.scope", {});
  process(100, 1, 0, kOwnGroup, {});          // the start script the keeper started
  process(101, 100, 1000, kOwnGroup, {501});  // node, its child, dropped to a user
  process(200, 1, 65534, kUserGroup, {502});  // a user's, never looked into
  process(300, 1, 0, kOwnGroup, {});
  process(400, 1, 0, "/init.scope", {503});   // root's, holding a user's socket

  struct row {
    const char* what;
    std::vector<zolt::tcp_listener> listeners;
    long server;
    bool listening, trusted;
    std::string owner;
  };
  // Each listener is {inode, uid}. A uid-0 listener is trusted without looking for its holder. Any
  // untrusted listener makes the whole judgement untrusted. The owner text gives the untrusted
  // one's uid, and the holder's pid when it was found or "?" when it was not. Socket 502 sits in a
  // user's process that is never read, while 503's root holder (pid 400) is found.
  const row rows[] = {
      {"nobody listens", {}, 100, false, false, ""},
      {"root's listener", {{999, 0}}, 0, true, true, ""},
      {"the started server's child", {{501, 1000}}, 100, true, true, ""},
      {"the started server itself", {{501, 1000}}, 101, true, true, ""},
      {"another user's", {{502, 65534}}, 100, true, false, "uid 65534, pid ?"},
      {"another user's, held by root's process", {{503, 65534}}, 100, true, false,
       "uid 65534, pid 400"},
      {"the server's, but the keeper runs another", {{501, 1000}}, 300, true, false,
       "uid 1000, pid 101"},
      {"the server's and, on every address, someone else's", {{501, 1000}, {502, 65534}}, 100,
       true, false, "uid 65534, pid ?"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const zolt::peer_judgement j = judge(r.listeners, r.server, &trust_);
    EXPECT_EQ(j.listening, r.listening);
    EXPECT_EQ(j.trusted, r.trusted);
    EXPECT_EQ(j.owner, r.owner);
    // unchecked stays empty whenever the search ended within its budget.
    EXPECT_EQ(j.unchecked, "");
  }
}

// Where the daemon has no group of its own, a user's process is looked into
// only when it descends from the server the daemon started.
TEST_F(WppFakeProc, WithoutAGroupTheServersDescendantsAreLookedInto) {
  process(1, 0, 0, "/", {});
  process(100, 1, 0, "/", {});
  process(101, 100, 65534, "/", {501});
  process(200, 1, 65534, "/", {502});
  // With a null trust, the descendants of server 100 are read, so 101 is found as the holder of
  // 501.
  const zolt::holder_search ours = zolt::socket_holders(root_.c_str(), 501, 100, nullptr,
                                                        steady::now() + std::chrono::seconds(5), 8);
  EXPECT_EQ(ours.pids, std::vector<long>{101});
  const zolt::holder_search stranger = zolt::socket_holders(
      root_.c_str(), 502, 100, nullptr, steady::now() + std::chrono::seconds(5), 8);
  EXPECT_TRUE(stranger.pids.empty());
  // 200 belongs to uid 65534 and does not descend from 100, so its descriptors are never read and
  // 502 is not found.
  EXPECT_EQ(stranger.processes, 3u);  // 1, 100 and 101: not 200
}

// A user with many processes and descriptors costs the search no descriptor
// read, and a search past its budget judges nothing.
TEST_F(WppFakeProc, AUsersProcessesAreNotWalkedAndTheBudgetEndsTheSearch) {
  process(1, 0, 0, "/init.scope", {});
  process(100, 1, 0, kOwnGroup, {});
  // 200 user processes, each with 50 /dev/null links and a socket. None of them is read, as the
  // counts below show.
  for (long pid = 1000; pid < 1200; ++pid) process(pid, 1, 65534, kUserGroup, {502}, 50);
  process(5000, 100, 1000, kOwnGroup, {501});

  const zolt::holder_search h = zolt::socket_holders(root_.c_str(), 501, 100, &trust_,
                                                     steady::now() + std::chrono::seconds(5), 8);
  EXPECT_EQ(h.pids, std::vector<long>{5000});
  EXPECT_FALSE(h.over_budget);
  // 1, 100 and 5000 are read: the root process, the server and its child in the daemon's group.
  EXPECT_EQ(h.processes, 3u);
  EXPECT_EQ(h.descriptors, 4u);  // each one's /dev/null, and the server's socket
  EXPECT_TRUE(judge({{501, 1000}}, 100, &trust_).trusted);

  // A zero budget: the listener is still reported, but it is neither trusted nor given an owner,
  // and unchecked carries a text naming its uid.
  const zolt::peer_judgement late = judge({{501, 1000}}, 100, &trust_, std::chrono::milliseconds(0));
  EXPECT_TRUE(late.listening);
  EXPECT_FALSE(late.trusted);
  EXPECT_EQ(late.owner, "");
  EXPECT_EQ(late.unchecked, "donos do ouvinte de uid 1000 nao achados em 1000 ms");
}

TEST_F(WppFakeProc, AncestryEndsAtTheRootAndAtALoop) {
  process(1, 0, 0, "/", {});
  process(10, 1, 0, "/", {});
  process(11, 10, 0, "/", {});
  // Two processes that name each other as parent. The walk must stop rather than loop forever.
  process(20, 21, 0, "/", {});  // a loop no real table has
  process(21, 20, 0, "/", {});
  EXPECT_TRUE(zolt::descends_from(root_.c_str(), 11, 10));
  EXPECT_TRUE(zolt::descends_from(root_.c_str(), 11, 11));
  EXPECT_FALSE(zolt::descends_from(root_.c_str(), 10, 11));
  EXPECT_FALSE(zolt::descends_from(root_.c_str(), 20, 10));
  // 11 → 10 → 1 → 0: parent 0 ends the walk and is never itself taken as an ancestor.
  EXPECT_FALSE(zolt::descends_from(root_.c_str(), 11, 0));
}

}  // namespace
