// The socket layer: thin IPv4 TCP calls with bounded retries (open, connect,
// send, receive, mode switches, close) and the error classes that decide
// whether a failed call is tried again.
//
// Every wait is a 1 ms sleep between attempts (u_delay_ms), so each bound is a
// count of attempts. Results are plain integers; nothing throws. Traces go
// through the debug trace only when "-tcp-debug" (System.TcpDebug) is set.
#pragma once

// Error text buffers handed to u_tcp_connect hold this many bytes.
constexpr int u_tcp_error_text_size = 1024;

// Descriptor of a new blocking IPv4 stream socket (SYN retries 2), or -1 with
// the reason in `error_text` (optional, u_tcp_error_text_size bytes).
int u_tcp_open_socket(char* error_text);
// Connected blocking descriptor, or -1 (socket closed, reason in error_text).
// `host` is a dotted IPv4 text; attempts below 100 count as 100.
int u_tcp_connect(const char* host, int port, int attempts, char* error_text);
// Bytes sent (== length), -1 on a fatal error, -2 after 2000 attempts in a
// row without progress. Never raises SIGPIPE.
int u_tcp_send(int fd, const char* data, int length);
// Blocking receive loop: bytes (>0), or after `attempts` (<=0: 1000) empty
// tries 0 when allow_zero is set, else -1; -1 when the error gives up.
int u_tcp_recv(int fd, char* buffer, int length, int attempts, bool allow_zero);
// Non-blocking receive loop: bytes (>0), 0 when nothing arrived within
// `attempts` (exactly 0: 1000; negative: no try), -1 when the peer closed or
// the error gives up.
int u_tcp_recv_nb(int fd, char* buffer, int length, int attempts);
// 0: retry, -1: give up. Traces a new code (not EAGAIN) once per loop.
int u_tcp_recv_check_errno(int* last_seen, int code);
// O_NONBLOCK on or off, then TCP_NODELAY and TCP_QUICKACK; failures ignored.
int u_tcp_set_nonblock(int fd, int on);
// Shuts both directions down and closes.
int u_tcp_close(int fd);

namespace zolt {
namespace net {

// What the connect loop does with a failed connect's error code.
enum class connect_action { retry, replace_socket, give_up };
connect_action connect_error_action(int code);
// What the send loop does with a failed send's error code.
enum class send_action { retry_silently, retry_traced, give_up };
send_action send_error_action(int code);

}  // namespace net
}  // namespace zolt
