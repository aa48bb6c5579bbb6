// Fuzzes the readers that decide who listens on the messaging server's port:
// a datagram of the kernel's socket diagnostics and a /proc/PID/stat text.
// Any bytes, no crash, and every listener found takes a message of the
// datagram of its own.
//
// Input: byte 0 and 1 = the port (big-endian), byte 2 = the sequence, then
// the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "utils/net/tcp_listeners.h"
#include "wd/wpp_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint16_t port = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const uint32_t seq = data[2];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);
  std::vector<zolt::tcp_listener> listeners;
  const zolt::diag_reply r = zolt::read_diag_reply(bytes, seq, port, &listeners);
  // a listener's message is a header (16 bytes) and its body (72 bytes)
  if (listeners.size() * 88 > bytes.size()) std::abort();
  if (r != zolt::diag_reply::more && r != zolt::diag_reply::done && r != zolt::diag_reply::failed)
    std::abort();
  const long parent = zolt::parent_in_stat(bytes);
  if (parent < -1) std::abort();
  return 0;
}
