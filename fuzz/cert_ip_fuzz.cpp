// Fuzz target: the subjectAltName iPAddress match on arbitrary bytes as a
// certificate's raw extensions. It reads only inside them (the address
// sanitizer sees the exact buffer), and a match is never made up: the
// address's bytes are in the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/net/cert_ip.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> extensions(data, data + size);
  mbedtls_x509_crt crt;
  std::memset(&crt, 0, sizeof crt);  // what the library's init does
  crt.v3_ext.p = extensions.empty() ? nullptr : extensions.data();
  crt.v3_ext.len = extensions.size();
  for (const char* host : {"127.0.0.1", "::1", "[2001:db8::7]"}) {
    const zolt::tls::address ip = zolt::tls::ip_literal(host);
    check(ip.length == 4 || ip.length == 16);
    if (zolt::tls::names_ip(crt, ip))
      check(std::search(extensions.begin(), extensions.end(), ip.bytes, ip.bytes + ip.length) !=
            extensions.end());
  }
  check(zolt::tls::ip_literal("zolt-test.local").length == 0);
  return 0;
}
