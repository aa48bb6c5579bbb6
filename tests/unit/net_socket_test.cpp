// The socket layer's error classes: which codes end a connect, a receive or a
// send, and which are tried again. The three tables differ on purpose.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "utils/file.h"
#include "utils/log/debug_trace.h"
#include "utils/net/socket.h"
#include "utils/system.h"

namespace {

using zolt::net::connect_action;
using zolt::net::send_action;

// Connect codes that end the attempt. EBADF is left out because the loop tests it first and
// expects a new socket instead, and every code in no table is retried.
const std::set<int> kConnectGiveUp = {EPERM,        EACCES,     ETIME,      ECOMM,        EPROTO,
                                      ENOTSOCK,     EADDRINUSE, EADDRNOTAVAIL, ENETUNREACH, ENETRESET,
                                      ECONNABORTED, ECONNRESET, ENOTCONN,   ETIMEDOUT,    ECONNREFUSED,
                                      EHOSTDOWN,    EHOSTUNREACH, EREMOTEIO};
// Receive codes that end the read: the connect set plus EBADF, EPIPE and ESHUTDOWN.
const std::set<int> kRecvGiveUp = {EPERM,       EBADF,       EACCES,       EPIPE,      ETIME,
                                   ECOMM,       EPROTO,      ENOTSOCK,     EADDRINUSE, EADDRNOTAVAIL,
                                   ENETUNREACH, ENETRESET,   ECONNABORTED, ECONNRESET, ENOTCONN,
                                   ESHUTDOWN,   ETIMEDOUT,   ECONNREFUSED, EHOSTDOWN,  EHOSTUNREACH,
                                   EREMOTEIO};
// Send gives up only on these five. EINTR and EAGAIN are retried without a trace, and every other
// code is retried with one.
const std::set<int> kSendGiveUp = {EPIPE, ECONNABORTED, ENOTCONN, ESHUTDOWN, ECONNREFUSED};

TEST(NetSocketErrors, EveryCodeFallsInItsClass) {
  // Every code from 0 to 139 is checked, so code 0 and any code named in no table must land in the
  // retry class.
  for (int code = 0; code < 140; ++code) {
    const connect_action c = zolt::net::connect_error_action(code);
    if (code == EBADF) EXPECT_EQ(c, connect_action::replace_socket);
    else if (kConnectGiveUp.count(code)) EXPECT_EQ(c, connect_action::give_up) << code;
    else EXPECT_EQ(c, connect_action::retry) << code;

    // A set's count is 0 or 1, so comparing it with 1 turns membership into a bool.
    EXPECT_EQ(zolt::read_error_gives_up(code), kRecvGiveUp.count(code) == 1) << code;

    const send_action s = zolt::net::send_error_action(code);
    if (code == EINTR || code == EAGAIN) EXPECT_EQ(s, send_action::retry_silently) << code;
    else if (kSendGiveUp.count(code)) EXPECT_EQ(s, send_action::give_up) << code;
    else EXPECT_EQ(s, send_action::retry_traced) << code;
  }
}

// With "-tcp-debug" and debug mode on, a new code is traced once per loop,
// a repeated one not again, EAGAIN never.
TEST(NetSocketErrors, CheckErrnoTracesEachNewCodeOnceAndNeverEagain) {
  // Trace output goes to a temporary file so it can be read back after the calls. It is unset
  // again before reading.
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  zolt::set_debug_trace_output(out);
  // The debug level and TcpDebug are restored afterwards, so later tests run with the settings as
  // they found them.
  const int debug_before = zolt::debug_general();
  zolt::set_debug_general(1);
  System.TcpDebug = true;

  // last_seen carries the previous code from call to call. Starting at -1 makes the first code
  // count as new.
  int last_seen = -1;
  const struct {
    int code;
    int result;
  } calls[] = {{0, 0}, {EAGAIN, 0}, {EAGAIN, 0}, {EINTR, 0}, {EINTR, 0}, {ECONNRESET, -1}, {ESHUTDOWN, -1}};
  for (const auto& c : calls) EXPECT_EQ(u_tcp_recv_check_errno(&last_seen, c.code), c.result) << c.code;

  System.TcpDebug = false;
  zolt::set_debug_general(debug_before);
  zolt::set_debug_trace_output(nullptr);
  std::string text;
  std::rewind(out);
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
  std::fclose(out);

  std::vector<std::string> traced;
  // Each "errno: " is followed by a code's digits, and find_first_not_of ends the number, so
  // "errno: 104 LINE" yields "104".
  for (size_t at = text.find("errno: "); at != std::string::npos; at = text.find("errno: ", at + 1))
    traced.push_back(text.substr(at + 7, text.find_first_not_of("0123456789", at + 7) - at - 7));
  // Of the seven calls only three trace: the first EINTR but not its repeat, then ECONNRESET and
  // ESHUTDOWN. Code 0 and both EAGAINs leave nothing.
  EXPECT_EQ(traced, (std::vector<std::string>{std::to_string(EINTR), std::to_string(ECONNRESET),
                                              std::to_string(ESHUTDOWN)}));
  EXPECT_NE(text.find("u_tcp_recv_check_errno LINE: "), std::string::npos) << text;
}

}  // namespace
