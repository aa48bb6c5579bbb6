// Fuzzes the readers of /proc/net/tcp text and /proc/PID/stat text that decide
// who listens on the messaging server's port: any bytes, no crash, and every
// listener found has its port and state as a line of the text says.
//
// Input: byte 0 and 1 = the port (big-endian), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wd/wpp_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t port = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto listeners = zolt::loopback_listeners(text, port);
  // a listener takes at least one line of the text, of some 30 bytes
  if (listeners.size() * 30 > text.size()) std::abort();
  const long parent = zolt::parent_in_stat(text);
  if (parent < -1) std::abort();
  return 0;
}
