// The socket layer: open, connect, send, receive, mode switches and close over
// IPv4 TCP, with the error classes that decide retries.
#include "utils/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/system.h"
#include "utils/log/trace.h"

namespace zolt {
namespace net {

// EBADF means the descriptor itself is unusable, so the loop opens a new socket; the listed codes
// end the attempt; every other code, EINTR included, is retried on the same socket.
connect_action connect_error_action(int code) {
  switch (code) {
    case EBADF:
      return connect_action::replace_socket;
    case EPERM: case EACCES: case ETIME: case ECOMM: case EPROTO: case ENOTSOCK:
    case EADDRINUSE: case EADDRNOTAVAIL: case ENETUNREACH: case ENETRESET:
    case ECONNABORTED: case ECONNRESET: case ENOTCONN: case ETIMEDOUT:
    case ECONNREFUSED: case EHOSTDOWN: case EHOSTUNREACH: case EREMOTEIO:
      return connect_action::give_up;
    default:
      return connect_action::retry;
  }
}

// EINTR and EAGAIN are retried without a trace; codes that mean the connection or peer is gone end
// the send; anything else is retried and traced.
send_action send_error_action(int code) {
  switch (code) {
    case EINTR: case EAGAIN:
      return send_action::retry_silently;
    case EPIPE: case ECONNABORTED: case ENOTCONN: case ESHUTDOWN: case ECONNREFUSED:
      return send_action::give_up;
    default:
      return send_action::retry_traced;
  }
}

}  // namespace net
}  // namespace zolt

namespace {

bool tcp_debug() { return System.TcpDebug; }

void put_error(char* error_text, const char* fmt, const char* arg) {
  // A null error_text is skipped; longer messages are cut to u_tcp_error_text_size bytes,
  // terminator included.
  if (error_text != nullptr) std::snprintf(error_text, u_tcp_error_text_size, fmt, arg);
}

// Closes without disturbing the errno a caller may still want.
void close_keep_errno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

}  // namespace

int u_tcp_open_socket(char* error_text) {
  const protoent* proto = getprotobyname("tcp");
  if (proto == nullptr) {
    put_error(error_text, "Erro getprotobyname: %s", std::strerror(errno));
    return -1;
  }
  // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, proto->p_proto);
  if (fd < 0) {
    put_error(error_text, "NAO FOI POSSIVEL CONECTAR INVALID SOCKET: %s", std::strerror(errno));
    return -1;
  }
  // Two SYN retransmissions: an unanswered connect gives up after a few seconds.
  const int syn_count = 2;
  setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &syn_count, sizeof syn_count);
  return fd;
}

int u_tcp_connect(const char* host, int port, int attempts, char* error_text) {
  // SIGPIPE is ignored for the whole process, not just this socket, so a write to a closed peer
  // anywhere returns EPIPE instead of ending the program.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ignore.sa_flags = SA_RESTART;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  if (error_text != nullptr) error_text[0] = '\0';
  // Example: attempts 5 becomes 100, so up to 100 socket opens and then up to 100 connect calls,
  // each failed one followed by a 1 ms sleep.
  if (attempts < 100) attempts = 100;

  int fd = -1;
  for (int i = 0; i < attempts && fd < 0; ++i) {
    fd = u_tcp_open_socket(error_text);
    if (fd < 0) u_delay_ms(1);
  }
  if (fd < 0) return -1;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // inet_addr gives 255.255.255.255 for a text that is not an address; the
  // connect then fails with a give-up code.
  addr.sin_addr.s_addr = inet_addr(host != nullptr ? host : "");
  addr.sin_port = htons(static_cast<uint16_t>(port));

  int last_seen = -1;
  for (int budget = attempts; budget > 0; --budget) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int code = errno;
    if (code != 0) {
      // Only a code that differs from the previous one is traced and written to error_text, so a
      // repeating error is reported once.
      if (code != last_seen) {
        last_seen = code;
        if (tcp_debug()) ZTRACE_LINE("u_tcp_connect", __LINE__, "errno: %d %s", code, std::strerror(code));
        put_error(error_text, "%s", std::strerror(code));
      }
      const zolt::net::connect_action action = zolt::net::connect_error_action(code);
      // The new socket takes the old one's place, and the same budget keeps counting down.
      if (action == zolt::net::connect_action::replace_socket) {
        close(fd);
        fd = u_tcp_open_socket(error_text);
        if (fd < 0) return -1;
      } else if (action == zolt::net::connect_action::give_up) {
        close_keep_errno(fd);
        return -1;
      }
    }
    u_delay_ms(1);
  }
  // Reached when the budget runs out with neither a connect nor a give-up code; this message
  // replaces the last errno text.
  put_error(error_text, "NAO FOI POSSIVEL CONECTAR. FECHANDO SOCKET: %s", host != nullptr ? host : "");
  close_keep_errno(fd);
  return -1;
}

int u_tcp_send(int fd, const char* data, int length) {
  int remaining = length;
  int sent = 0;
  int last_seen = -1;
  // budget counts attempts since the last progress: each send that moves bytes resets it to 2000,
  // so a slow peer may take any time, while a stalled one ends after about 2000 sleeps of 1 ms.
  int budget = 2000;
  while (true) {
    const ssize_t n = send(fd, data + sent, static_cast<size_t>(remaining), MSG_NOSIGNAL);
    if (n > remaining) {
      if (tcp_debug()) ZTRACE_LINE("u_tcp_send", __LINE__, "Algo muito errado aconteceu");
      return -1;
    }
    if (n > 0) {
      sent += static_cast<int>(n);
      remaining -= static_cast<int>(n);
      budget = 2000;
      if (remaining == 0) return sent;
    } else if (n < 0) {
      const int code = errno;
      const zolt::net::send_action action = zolt::net::send_error_action(code);
      if (action != zolt::net::send_action::retry_silently && code != last_seen) {
        last_seen = code;
        if (tcp_debug()) ZTRACE_LINE("u_tcp_send", __LINE__, "errno: %d", code);
      }
      if (action == zolt::net::send_action::give_up) return -1;
    } else if (remaining == 0) {
      return sent;  // nothing was asked for
    }
    if (--budget <= 0) return -2;
    u_delay_ms(1);
  }
}

int u_tcp_recv_check_errno(int* last_seen, int code) {
  if (code == 0) return 0;
  // EAGAIN, the usual result of an empty non-blocking read, is never traced.
  if (code != *last_seen && code != EAGAIN) {
    *last_seen = code;
    if (tcp_debug()) ZTRACE_LINE("u_tcp_recv_check_errno", __LINE__, "errno: %d", code);
  }
  return zolt::read_error_gives_up(code) ? -1 : 0;
}

int u_tcp_recv(int fd, char* buffer, int length, int attempts, bool allow_zero) {
  if (attempts <= 0) attempts = 1000;
  int last_seen = -1;
  for (; attempts > 0; --attempts) {
    // A 0 return, which on a stream means the peer closed, is not a result here: it is retried
    // like an empty try until the attempts run out.
    const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && u_tcp_recv_check_errno(&last_seen, errno) == -1) return -1;
    u_delay_ms(1);
  }
  return allow_zero ? 0 : -1;
}

int u_tcp_recv_nb(int fd, char* buffer, int length, int attempts) {
  if (attempts == 0) attempts = 1000;
  int last_seen = -1;
  for (; attempts > 0; --attempts) {
    const ssize_t n = recv(fd, buffer, static_cast<size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;  // the peer closed the connection
    if (u_tcp_recv_check_errno(&last_seen, errno) == -1) return -1;
    u_delay_ms(1);
  }
  return 0;
}

int u_tcp_set_nonblock(int fd, int on) {
  // A failed F_GETFL skips only the mode change; the TCP options are set regardless.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags != -1) {
    flags = on != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    fcntl(fd, F_SETFL, flags);
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  return 0;
}

int u_tcp_close(int fd) {
  // shutdown acts on the connection itself, so the peer sees it closed even if another descriptor
  // still refers to the socket.
  shutdown(fd, SHUT_RDWR);
  close(fd);
  return 0;
}
