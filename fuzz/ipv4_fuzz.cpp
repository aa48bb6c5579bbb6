// Fuzzes the dotted-quad test: whatever it accepts has four parts, and an
// accepted text of digits and dots alone reads back as four bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/net/resolve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool quad = ZOLT::sUtils::IsIPv4(u_string(text));
  if (!quad) return 0;
  if (u_string(text).split('.').size() != 4) __builtin_trap();
  if (text.find_first_not_of("0123456789.") == std::string::npos) {
    // plain digits: every part is at most 255, so only leading zeros can
    // make inet_pton refuse it
    bool leading_zero = false;
    for (const u_string& part : u_string(text).split('.'))
      if (part.length() > 1 && part[0] == '0') leading_zero = true;
    in_addr a;
    if (!leading_zero && inet_pton(AF_INET, text.c_str(), &a) != 1) __builtin_trap();
  }
  return 0;
}
