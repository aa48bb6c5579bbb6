// TcpTlsContext: the TLS client state of one connection (mbed TLS), owned by
// its ZOLT::TcpClientController once TLS is enabled.
//
// The peer is verified: its chain must lead to a CA of the system bundle
// (/etc/ssl/certs/ca-certificates.crt) or of the file the provisioning file
// names in "tls_ca_file" (each a regular file of at most 4 MiB), and it must
// be for the server name (the one set with SetServerName, else the address
// text of SetHost): a name must match the certificate's names; an IPv4 or
// IPv6 address must be one of its subjectAltName iPAddress entries (and is
// not sent as SNI). A server that does not verify is refused during Start.
#pragma once

#include <memory>

#include "utils/string.h"

namespace ZOLT {

class TcpClient;

class TcpTlsContext {
 public:
  explicit TcpTlsContext(TcpClient* owner);
  ~TcpTlsContext();  // frees the TLS objects; never closes the socket
  TcpTlsContext(const TcpTlsContext&) = delete;
  TcpTlsContext& operator=(const TcpTlsContext&) = delete;

  // Copies the address text (at most 1023 characters) and marks the host set.
  void SetHost(const char* address);
  // The name the certificate must carry and the server is asked for (SNI);
  // empty: the address text of SetHost.
  void SetServerName(const u_string& name) { server_name_ = name; }
  // Handshake over the connected socket: 0, or 1 (objects freed again, the
  // reason in ErrorText). 1 at once when no host was set.
  int Start(int socket, int timeout_ms);
  // Bytes, or negative: -1 for "not now" (want read/write) and for the peer's
  // close notification, mbed TLS's code otherwise; -1 when no host was set.
  int Read(char* buffer, int length);
  int Write(const char* data, int length);

  const u_string& ErrorText() const { return error_; }
  TcpClient* Owner() const { return owner_; }

  // Where the extra CA file comes from: the provisioning file's
  // "tls_ca_file" (empty when unset).
  static u_string ExtraCaFile();
  static const char* SystemCaBundle() { return "/etc/ssl/certs/ca-certificates.crt"; }

 private:
  struct state;
  void release();

  bool host_set_ = false;
  std::unique_ptr<state> state_;
  u_string server_name_;
  u_string error_;
  TcpClient* owner_;
};

}  // namespace ZOLT
