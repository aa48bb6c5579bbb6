// Matching a certificate against a host given as an IP address: the address
// must be one of the certificate's subjectAltName iPAddress entries (a name
// entry or the common name holding the address text does not count).
#pragma once

#include <mbedtls/x509_crt.h>

#include <cstddef>

namespace zolt {
namespace tls {

// An IPv4 or IPv6 address in network byte order; length 0: none.
struct address {
  unsigned char bytes[16] = {};
  size_t length = 0;
};

// The address a host text spells ("192.0.2.1", "::1" or "[::1]"); length 0
// when the text is a name.
address ip_literal(const char* host);

// True when the certificate's subjectAltName extension lists the address
// among its iPAddress entries. Read from the certificate's raw extensions.
bool names_ip(const mbedtls_x509_crt& crt, const address& ip);

}  // namespace tls
}  // namespace zolt
