// JSON string literals written by hand.
#include "utils/json_string.h"

#include <cstddef>

namespace zolt {

namespace {

bool continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return c >= low && c <= high;
}

// How many bytes of `text` from `at` form a whole UTF-8 sequence (at least 2),
// or, when they do not, 0 with `prefix` set to how many bytes were still a
// possible start of one (at least 1): those are taken as the broken sequence
// and the byte that broke it is read again on its own.
size_t utf8_sequence(std::string_view text, size_t at, size_t* prefix) {
  const auto c = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  }
  *prefix = 1;
  if (length == 0) return 0;
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return 0;
    const auto next = static_cast<unsigned char>(text[at + i]);
    if (i == 1 ? !continuation(next, low, high) : !continuation(next)) return 0;
    *prefix = i + 1;
  }
  return length;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, utf8_faults faults) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 && faults == utf8_faults::replace) {
      size_t prefix = 1;
      const size_t length = utf8_sequence(text, i, &prefix);
      if (length != 0) {
        out.append(text.data() + i, length);
        i += length;
      } else {
        out += "\xEF\xBF\xBD";
        i += prefix;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          out.append(escaped, sizeof escaped);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace zolt
