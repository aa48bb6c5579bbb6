// Fuzz target: u_string number conversion. Never crashes; the integer
// reading agrees with the strict hexadecimal reading on "0x" text and with
// the C library on short plain decimal text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/string.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Blanks, an optional sign and 1 to 18 digits: short enough for strtoll.
bool short_decimal(const std::string& s, size_t* start) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  *start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  return digits >= 1 && digits <= 18;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const u_string text(reinterpret_cast<const char*>(data), size);
  const long long as_int64 = text.to_int64();
  check(text.to_int() == static_cast<int>(as_int64));
  (void)text.to_double();
  uint64_t hex = 0;
  const bool hex_ok = text.parse_hex(&hex);

  // the conversions drop group separators ("," under the C locale) first
  const bool grouped = text.str().find(',') != std::string::npos;
  if (grouped) return 0;
  if (text.contains_nocase("0x")) {
    if (hex_ok) check(as_int64 == static_cast<long long>(hex));
  } else {
    size_t start = 0;
    if (short_decimal(text.str(), &start) && text.str().find('\0') == std::string::npos) {
      check(as_int64 == strtoll(text.c_str() + start, nullptr, 10));
    }
  }
  return 0;
}
