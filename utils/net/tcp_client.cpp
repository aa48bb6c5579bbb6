// ZOLT::TcpClient and its controller: connect, TLS set-up, timed reads and
// pieced writes over the socket layer.
#include "utils/net/tcp_client.h"

#include <cstring>

#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/net/socket.h"
#include "utils/net/tls.h"

namespace ZOLT {

TcpClientController::TcpClientController(TcpClient* owner)
    : buffer_(new char[kBufferSize]), owner_(owner) {}

TcpClientController::~TcpClientController() = default;

void TcpClientController::apply_mode(int on) {
  if (socket_ >= 0) u_tcp_set_nonblock(socket_, on);
}

// What a read gives is as long as its result says: the buffer is not
// cleared before it (a whole buffer of zeros a read would cost more than the
// read), and nobody reads past the length.
int TcpClientController::attempt(char* buffer, int length) {
  error_ = false;
  int result;
  if (tls_) {
    // "Not now" and a close notification are not errors: the timer decides.
    result = tls_context_->Read(buffer, length);
    owner_->lastRecvLen = result;
    if (result <= 0) u_delay_ms(1);  // a closed or idle peer must not spin the loop
    return result;
  }
  // each receive polls for up to `timeout` attempts of a millisecond, never
  // past the exchange's deadline
  int attempts = timeout;
  if (deadline_ms_ >= 0) {
    const int64_t left = deadline_ms_ - zolt::clock().monotonic_ms();
    if (left < attempts) attempts = left > 1 ? static_cast<int>(left) : 1;
  }
  result = non_blocking_ != 0 ? u_tcp_recv_nb(socket_, buffer, length, attempts)
                              : u_tcp_recv(socket_, buffer, length, attempts, false);
  owner_->lastRecvLen = result;
  if (result < 0) error_ = true;
  return result;
}

int TcpClientController::Read(char* buffer, int length, int timeout) {
  if (deadline_ms_ >= 0 && zolt::clock().monotonic_ms() >= deadline_ms_) {
    // the whole exchange has had its time: a peer that trickles its reply a
    // byte at a time, each within the read's own bound, ends here
    ZLOG_FN(zolt::sev_error, "int ZOLT::TcpClientController::Read(char*, int, int)", __LINE__,
            "Request timeout");
    owner_->lastError = "Request timeout";
    owner_->lastRecvLen = 0;
    error_ = true;
    return 0;
  }
  if (timeout < 1) return attempt(buffer, length);
  // a millisecond deadline on the monotonic clock, never past the exchange's
  int64_t deadline = zolt::clock().monotonic_ms() + timeout;
  const bool request_ends_first = deadline_ms_ >= 0 && deadline_ms_ < deadline;
  if (request_ends_first) deadline = deadline_ms_;
  const char* const expiry = request_ends_first ? "Request timeout" : "Read timeout";
  auto stopped = [deadline] { return zolt::clock().monotonic_ms() >= deadline; };
  int result = 0;
  bool expired = false;
  while (true) {
    result = attempt(buffer, length);
    if (error_ || result > 0) break;
    if (result == 0 && stop_on_empty_read_) break;
    if (stopped()) {
      expired = true;
      break;
    }
  }
  if (expired || stopped()) {
    ZLOG_FN(zolt::sev_error, "int ZOLT::TcpClientController::Read(char*, int, int)", __LINE__, "%s",
            expiry);
    owner_->lastError = expiry;
    error_ = true;
  }
  return result;
}

TcpClient::TcpClient() : controller_(new TcpClientController(this)) {}

TcpClient::~TcpClient() {
  Close();
  controller_->tls_context_.reset();
}

int TcpClient::Connect(const char* host, int port, int attempts) {
  return Connect(u_string(host), port, attempts);
}

int TcpClient::Connect(const u_string& host, int port, int attempts) {
  TcpClientController& c = *controller_;
  lastError = "";
  c.host_ = host;
  c.port_ = port;
  char error_text[u_tcp_error_text_size];
  error_text[0] = '\0';
  c.socket_ = u_tcp_connect(host.c_str(), port, attempts, error_text);
  if (c.socket_ < 0) {
    c.socket_ = -1;
    lastError = error_text;
    c.error_ = true;
    return 1;
  }
  u_tcp_set_nonblock(c.socket_, c.connect_mode_);
  if (c.tls_) {
    if (c.tls_host_name_) {
      c.tls_context_->SetHost(host.c_str());
      c.tls_context_->SetServerName(c.tls_server_name_);
    }
    SetNonBlocking(0);  // the handshake runs on a blocking socket
    if (c.tls_context_->Start(c.socket_, c.timeout) != 0) {
      lastError = u_string("Erro criando instancia SSL: ") + c.tls_context_->ErrorText();
      c.error_ = true;
      Close();
      return 1;
    }
  }
  SetNonBlocking(c.non_blocking_);
  c.error_ = false;
  return 0;
}

void TcpClient::Close() {
  TcpClientController& c = *controller_;
  if (c.socket_ >= 0) {
    u_tcp_close(c.socket_);
    c.socket_ = -1;
  }
}

int TcpClient::Write(const char* data, int length) {
  TcpClientController& c = *controller_;
  constexpr int piece = TcpClientController::kWritePiece;
  if (c.tls_) {
    for (int offset = 0; offset < length || (length == 0 && offset == 0); offset += piece) {
      const int n = length - offset < piece ? length - offset : piece;
      const int rc = c.tls_context_->Write(data + offset, n);
      if (rc < 0) {
        c.error_ = true;
        return rc;
      }
      if (length == 0) break;
    }
    return length;
  }
  c.error_ = false;
  for (int offset = 0; offset < length || (length == 0 && offset == 0); offset += piece) {
    const int n = length - offset < piece ? length - offset : piece;
    const int rc = u_tcp_send(c.socket_, data + offset, n);
    if (rc < 0) {
      c.error_ = true;
      return rc;
    }
    if (length == 0) break;
  }
  return length;
}

int TcpClient::WriteString(const u_string& text) {
  return Write(text.c_str(), static_cast<int>(text.length()));
}

int TcpClient::WriteText(const char* text) {
  return Write(text, text != nullptr ? static_cast<int>(std::strlen(text)) : 0);
}

void TcpClient::SetDeadline(int64_t deadline_ms) { controller_->deadline_ms_ = deadline_ms; }

int TcpClient::Read(char* buffer, int length, int timeout) {
  return controller_->Read(buffer, length, timeout);
}

u_string TcpClient::ReadText() {
  TcpClientController& c = *controller_;
  const int n = Read(c.buffer_.get(), TcpClientController::kBufferSize - 1, c.timeout);
  if (n < 1) return u_string();
  return u_string(c.buffer_.get(), static_cast<size_t>(n));
}

bool TcpClient::HasError() const { return controller_->error_; }
void TcpClient::SetTimeout(int timeout) { controller_->timeout = timeout; }
int TcpClient::GetTimeout() const { return controller_->timeout; }

void TcpClient::EnableTls() {
  if (!controller_->tls_context_) controller_->tls_context_.reset(new TcpTlsContext(this));
  controller_->tls_ = true;
}

void TcpClient::SetTlsHostName() { controller_->tls_host_name_ = true; }
void TcpClient::SetTlsServerName(const u_string& name) { controller_->tls_server_name_ = name; }
void TcpClient::SetStopOnEmptyRead() { controller_->stop_on_empty_read_ = true; }

void TcpClient::SetConnectMode(int mode) {
  controller_->connect_mode_ = mode;
  controller_->apply_mode(mode);
}

void TcpClient::SetNonBlocking(int on) {
  controller_->non_blocking_ = on;
  controller_->apply_mode(on);
}

int TcpClient::Socket() const { return controller_->socket_; }

}  // namespace ZOLT
