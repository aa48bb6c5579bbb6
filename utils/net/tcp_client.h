// ZOLT::TcpClient: one client connection to an IPv4 address and port, plain
// or TLS, with reads under a time-out, whole-buffer writes in 4096-byte
// pieces and a last-error text callers copy into their own messages.
//
// The handle owns a ZOLT::TcpClientController (the connection's state and a
// 256 KiB receive buffer), which owns the TLS context once TLS is enabled.
// Results are integers; nothing is thrown. One thread at a time.
//
// Calling order: construct; SetStopOnEmptyRead, SetTimeout, SetTlsHostName,
// then EnableTls or SetNonBlocking(1); Connect; writes; reads; Close.
#pragma once

#include <cstdint>
#include <memory>

#include "utils/string.h"

namespace ZOLT {

class TcpClient;
class TcpTlsContext;

class TcpClientController {
 public:
  static constexpr int kBufferSize = 0x40000;
  static constexpr int kWritePiece = 4096;

  explicit TcpClientController(TcpClient* owner);
  ~TcpClientController();
  TcpClientController(const TcpClientController&) = delete;
  TcpClientController& operator=(const TcpClientController&) = delete;

  // Attempts until data, an error, an empty result with stop-on-empty-read,
  // or the "Read" timer of `timeout` ms expiring ("Read timeout"). A time-out
  // below 1 makes one attempt. With a deadline set (TcpClient::SetDeadline),
  // no read waits past it: the read then fails ("Request timeout").
  int Read(char* buffer, int length, int timeout);

 private:
  friend class TcpClient;
  int attempt(char* buffer, int length);
  void apply_mode(int on);

  std::unique_ptr<char[]> buffer_;
  int socket_ = -1;
  TcpClient* owner_;
  u_string host_;
  int port_ = 0;
  int connect_mode_ = 0;
  bool tls_host_name_ = false;
  bool tls_ = false;
  bool error_ = false;
  int non_blocking_ = 0;
  int timeout = 5000;
  int64_t deadline_ms_ = -1;  // monotonic; -1: none
  bool stop_on_empty_read_ = false;
  std::unique_ptr<TcpTlsContext> tls_context_;
  u_string tls_server_name_;
};

class TcpClient {
 public:
  TcpClient();
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // 0 connected, 1 failed (lastError says why, socket closed).
  int Connect(const u_string& host, int port, int attempts);
  int Connect(const char* host, int port, int attempts);
  void Close();

  // `length` on success, negative on failure (error flag set).
  int Write(const char* data, int length);
  int WriteString(const u_string& text);
  int WriteText(const char* text);

  int Read(char* buffer, int length, int timeout);
  // Up to 262143 bytes as text (to the first zero byte); empty when nothing
  // came.
  u_string ReadText();

  bool HasError() const;
  void SetTimeout(int timeout);
  int GetTimeout() const;
  void EnableTls();
  void SetTlsHostName();
  // The name the server's certificate must carry (and the SNI name); without
  // it the address text given to Connect is used.
  void SetTlsServerName(const u_string& name);
  void SetStopOnEmptyRead();
  void SetConnectMode(int mode);
  void SetNonBlocking(int on);
  // The end of the whole exchange, in monotonic milliseconds (-1: none):
  // every read after it fails at once, and no read waits beyond it.
  void SetDeadline(int64_t deadline_ms);
  // The descriptor, -1 when closed.
  int Socket() const;

  int lastRecvLen = 0;
  u_string lastError;

 private:
  std::unique_ptr<TcpClientController> controller_;
};

}  // namespace ZOLT
