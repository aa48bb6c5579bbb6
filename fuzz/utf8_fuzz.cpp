// Fuzz target: UTF-8 validity and the ISO-8859-1 conversion. The fast check
// agrees with a byte-at-a-time reading of the rule, converted text is always
// valid, valid text is left alone, and the conversion decodes back exactly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/string.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool valid_slow(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    size_t follow = 0;
    if (b < 0x80) follow = 0;
    else if (b >= 0xC0 && b <= 0xDF) follow = 1;
    else if (b >= 0xE0 && b <= 0xEF) follow = 2;
    else if (b >= 0xF0 && b <= 0xF7) follow = 3;
    else return false;
    for (size_t k = 1; k <= follow; ++k) {
      if (i + k >= n || p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += follow + 1;
  }
  return true;
}

// Inverse of the ISO-8859-1 to UTF-8 conversion on its own output.
std::string to_latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      check(b == 0xC2 || b == 0xC3);
      check(i + 1 < utf8.size());
      const unsigned char c = static_cast<unsigned char>(utf8[++i]);
      out.push_back(static_cast<char>(((b & 0x03) << 6) | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const bool valid = u_utf8_valid(bytes, size);
  check(valid == valid_slow(data, size));

  const u_string text(bytes, size);
  check(text.is_valid_utf8() == valid);
  const u_string out = text.to_utf8();
  check(out.is_valid_utf8());
  if (valid) {
    check(out == text);
  } else {
    size_t high = 0;
    for (size_t i = 0; i < size; ++i) high += data[i] >= 0x80;
    check(out.length() == size + high);
  }

  const std::string converted = u_latin1_to_utf8(bytes, size);
  check(u_utf8_valid(converted.data(), converted.size()));
  check(to_latin1(converted) == std::string(bytes, size));
  return 0;
}
