// u_string: construction, formatting, comparison and search, white-space
// editing, number conversion and the UTF-8 / ISO-8859-1 handling shared with
// the console and the debug trace.
#include "utils/string.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "utils/system.h"

namespace {

// Only ASCII letters fold; bytes 0x80 and above are unchanged, so accented Latin-1 or UTF-8
// letters still compare case-sensitively.
inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Only space and tab: trim and to_int64 leave newlines and carriage returns in place.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The marker may appear anywhere in the text, not only at its start, and any match sends the
// number conversions down the hexadecimal path.
bool has_hex_marker(const std::string& text) {
  for (size_t pos = text.find('0'); pos != std::string::npos; pos = text.find('0', pos + 1)) {
    if (pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) return true;
  }
  return false;
}

// Thousands separators: the conversions drop the group separator that goes
// with System's decimal separator ("," when it is ".", "." when it is ",")
// before reading the number. Any other value means System was never
// constructed (a conversion running before it, during static start-up).
void strip_group_separators(std::string& text) {
  const u_string& separator = System.DecimalSeparator();
  char group;
  if (separator == ".")
    group = ',';
  else if (separator == ",")
    group = '.';
  else
    throw std::runtime_error(
        "O sistema parece que n\xEF\xBF\xBDo foi inicializado. Verifique se voc\xEF\xBF\xBD "
        "chamou System.Initialize na sua rotina main");
  // With "." as the decimal separator, "1,234" becomes "1234", and "1,5" also becomes "15".
  text.erase(std::remove(text.begin(), text.end(), group), text.end());
}

struct hex_reading {
  uint64_t value = 0;   // low 64 bits of the digits read
  bool digits = false;  // at least one hex digit after the optional prefix
  bool overflow = false;
};

// Leading white space, an optional "0x"/"0X", then hex digits up to the first
// character that is not one.
hex_reading read_hex(const std::string& text) {
  hex_reading r;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && is_space(text[i])) ++i;
  // "0x" is skipped even when no digit follows, so "0x" alone yields digits false and value 0.
  if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  for (; i < n; ++i) {
    const int d = hex_value(text[i]);
    if (d < 0) break;
    r.digits = true;
    // The flag is set when the top nibble is already in use before the next shift, that is, on the
    // 17th significant digit; leading zeros keep the value 0 and never count.
    if (r.value >> 60) r.overflow = true;
    r.value = (r.value << 4) | static_cast<uint64_t>(d);
  }
  return r;
}

}  // namespace

// ---- construction and editing ---------------------------------------------

u_string::u_string(const char* text) : text_(text ? text : "") {}

// Null data gives an empty string, and length is ignored.
u_string::u_string(const char* data, size_t length) {
  if (data) text_.assign(data, length);
}

u_string::u_string(std::string text) : text_(std::move(text)) {}

u_string& u_string::assign(const char* text) {
  if (text) {
    text_.assign(text);
  } else {
    text_.clear();
  }
  return *this;
}

u_string& u_string::append(const char* text) {
  if (text) text_.append(text);
  return *this;
}

u_string& u_string::append(const char* data, size_t length) {
  if (data) text_.append(data, length);
  return *this;
}

u_string& u_string::append(const u_string& other) {
  text_.append(other.text_);
  return *this;
}

u_string& u_string::operator+=(char c) {
  text_.push_back(c);
  return *this;
}

// ---- formatting ----------------------------------------------------------

namespace {

std::string vformat(const char* fmt, va_list args) {
  if (!fmt) return std::string();
  char small[256];
  va_list again;
  // The copy is needed because the first vsnprintf uses up args, and the second pass must read the
  // same arguments again.
  va_copy(again, args);
  const int needed = vsnprintf(small, sizeof small, fmt, args);
  std::string out;
  if (needed < 0) {
    va_end(again);
    return out;
  }
  // needed leaves out the terminator, so output of up to 255 characters fits the stack buffer,
  // while 256 or more takes the second pass.
  if (static_cast<size_t>(needed) < sizeof small) {
    out.assign(small, static_cast<size_t>(needed));
  } else {
    // One extra byte for the terminator that vsnprintf writes; the resize after it drops that byte
    // again.
    out.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(&out[0], out.size(), fmt, again);
    out.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  return out;
}

}  // namespace

u_string u_string::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  u_string result(vformat(fmt, args));
  va_end(args);
  return result;
}

u_string& u_string::printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // formatted into a new buffer first: the arguments may point into text_
  std::string result = vformat(fmt, args);
  va_end(args);
  text_.swap(result);
  return *this;
}

// ---- comparison and search -------------------------------------------------

int u_string::compare(const u_string& other) const {
  const int r = text_.compare(other.text_);
  // The result is reduced to -1, 0 or 1, whatever magnitude std::string returns.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int u_string::compare_nocase(const u_string& other) const {
  const size_t n = std::min(text_.size(), other.text_.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = fold(static_cast<unsigned char>(text_[i]));
    const unsigned char b = fold(static_cast<unsigned char>(other.text_[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (text_.size() == other.text_.size()) return 0;
  // When one string is a prefix of the other, the shorter sorts first: "ab" against "ABc" gives
  // -1.
  return text_.size() < other.text_.size() ? -1 : 1;
}

bool u_string::equals_nocase(const u_string& other) const {
  return text_.size() == other.text_.size() && compare_nocase(other) == 0;
}

size_t u_string::find(const u_string& needle, size_t from) const {
  return text_.find(needle.text_, from);
}

size_t u_string::find_nocase(const u_string& needle, size_t from) const {
  const size_t n = text_.size();
  const size_t m = needle.text_.size();
  // The check is written as m > n - from so that from + m cannot overflow; an empty needle at from
  // == size returns size.
  if (from > n || m > n - from) return npos;
  if (m == 0) return from;
  const unsigned char first = fold(static_cast<unsigned char>(needle.text_[0]));
  const unsigned char* hay = reinterpret_cast<const unsigned char*>(text_.data());
  const unsigned char* pat = reinterpret_cast<const unsigned char*>(needle.text_.data());
  for (size_t i = from; i + m <= n; ++i) {
    // Only positions whose first byte matches are compared further.
    if (fold(hay[i]) != first) continue;
    size_t j = 1;
    while (j < m && fold(hay[i + j]) == fold(pat[j])) ++j;
    if (j == m) return i;
  }
  return npos;
}

// ---- white space and pieces -----------------------------------------------

u_string& u_string::trim() {
  size_t begin = 0;
  size_t end = text_.size();
  while (begin < end && is_blank(text_[begin])) ++begin;
  while (end > begin && is_blank(text_[end - 1])) --end;
  // The string is rebuilt only when something was trimmed.
  if (begin != 0 || end != text_.size()) text_ = text_.substr(begin, end - begin);
  return *this;
}

// Runs of space, tab and CR become one space, with leading and trailing runs dropped; a newline is
// kept as it is, so " a \t b\r\n" becomes "a b \n".
u_string& u_string::collapse_whitespace() {
  std::string out;
  out.reserve(text_.size());
  bool pending_blank = false;
  for (char c : text_) {
    if (c == ' ' || c == '\t' || c == '\r') {
      pending_blank = true;
      continue;
    }
    if (pending_blank && !out.empty()) out.push_back(' ');
    pending_blank = false;
    out.push_back(c);
  }
  text_.swap(out);
  return *this;
}

u_string& u_string::replace_all(const u_string& from, const u_string& to) {
  // An empty pattern would match everywhere, so the text is left unchanged.
  if (from.text_.empty()) return *this;
  size_t pos = text_.find(from.text_);
  if (pos == std::string::npos) return *this;
  std::string out;
  out.reserve(text_.size());
  size_t start = 0;
  // Matches do not overlap and inserted text is not scanned again: "aaa" with "aa" replaced by "b"
  // becomes "ba".
  while (pos != std::string::npos) {
    out.append(text_, start, pos - start);
    out.append(to.text_);
    start = pos + from.text_.size();
    pos = text_.find(from.text_, start);
  }
  out.append(text_, start, std::string::npos);
  text_.swap(out);
  return *this;
}

// There is always at least one piece: "" gives one empty piece, and "a,,b" split on ',' gives "a",
// "" and "b".
std::vector<u_string> u_string::split(char delimiter) const {
  std::vector<u_string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t pos = text_.find(delimiter, start);
    if (pos == std::string::npos) {
      pieces.emplace_back(text_.substr(start));
      return pieces;
    }
    pieces.emplace_back(text_.substr(start, pos - start));
    start = pos + 1;
  }
}

u_string u_string::upper() const {
  std::string out(text_);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return u_string(std::move(out));
}

// ---- numbers ---------------------------------------------------------------
//
// Decimal text wraps around modulo 2^64 in to_int64 (and so modulo 2^32 in
// to_int); hexadecimal text keeps the low 64 bits of its digits.

long long u_string::to_int64() const {
  // The copy is edited, so the separators are never removed from text_ itself.
  std::string text(text_);
  strip_group_separators(text);
  // The hexadecimal path ignores any sign: "-0x10" reads no digit after the '-' and returns 0.
  if (has_hex_marker(text)) return static_cast<long long>(read_hex(text).value);
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  // Reading stops at the first non-digit, so "12ab" gives 12; the digits wrap modulo 2^64 without
  // a check.
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint64_t>(text[i] - '0');
  }
  // The negation is unsigned and wraps: "-5" becomes 2^64 - 5, which the cast turns back into -5.
  if (negative) value = 0u - value;
  return static_cast<long long>(value);
}

double u_string::to_double() const {
  std::string text(text_);
  strip_group_separators(text);
  if (has_hex_marker(text)) return static_cast<double>(read_hex(text).value);
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && is_blank(text[i])) ++i;
  size_t j = i;
  if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
  // Only a digit, or a radix point followed by one, starts a number: no
  // "inf", "nan" or hexadecimal floats. The radix point is the locale's.
  const bool digit_first = j < n && text[j] >= '0' && text[j] <= '9';
  const bool point_first = j + 1 < n && (text[j] == '.' || text[j] == ',') &&
                           text[j + 1] >= '0' && text[j + 1] <= '9';
  if (!digit_first && !point_first) return 0.0;
  // strtod starts after the blanks, so it also reads the sign, any exponent and the locale's radix
  // point.
  return strtod(text.c_str() + i, nullptr);
}

bool u_string::parse_hex(uint64_t* value) const {
  std::string text(text_);
  strip_group_separators(text);
  const hex_reading r = read_hex(text);
  // Fails when there is no digit or more than 16 significant digits; *value is then left
  // unchanged, and a null value only checks the text.
  if (!r.digits || r.overflow) return false;
  if (value) *value = r.value;
  return true;
}

// ---- UTF-8 ------------------------------------------------------------------

bool u_string::is_valid_utf8() const { return u_utf8_valid(text_.data(), text_.size()); }

u_string u_string::to_utf8() const {
  // Valid text is returned as it is; otherwise every byte is converted as Latin-1, including any
  // parts that were already valid UTF-8.
  if (is_valid_utf8()) return *this;
  return u_string(u_latin1_to_utf8(text_.data(), text_.size()));
}

namespace {

// Length of the run of ASCII bytes at the start of [p, end), eight at a time.
size_t ascii_run(const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
  while (end - p >= 8) {
    uint64_t word;
    // memcpy reads the eight bytes without needing alignment, and the mask tests the high bit of
    // each of them.
    memcpy(&word, p, 8);
    if (word & 0x8080808080808080ull) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return static_cast<size_t>(p - start);
}

}  // namespace

// Null data counts as valid. Only the lead byte's range and the top two bits of each following
// byte are checked.
bool u_utf8_valid(const char* data, size_t length) {
  if (!data) return true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + length;
  while (p < end) {
    p += ascii_run(p, end);
    if (p == end) break;
    const unsigned char lead = *p;
    size_t follow;
    if (lead >= 0xC0 && lead <= 0xDF) {
      follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      follow = 3;
    } else {
      return false;  // 0x80-0xBF or 0xF8-0xFF cannot start a sequence
    }
    // The sequence needs follow + 1 bytes: a lead byte 0xE2 with only two bytes left returns
    // false.
    if (static_cast<size_t>(end - p) <= follow) return false;  // cut short at the end
    for (size_t k = 1; k <= follow; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += follow + 1;
  }
  return true;
}

std::string u_latin1_to_utf8(const char* data, size_t length) {
  std::string out;
  if (!data) return out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* end = p + length;
  out.reserve(length + length / 8 + 8);
  while (p < end) {
    const size_t run = ascii_run(p, end);
    out.append(reinterpret_cast<const char*>(p), run);
    p += run;
    if (p == end) break;
    // Each byte of 0x80 or above becomes two bytes, so 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29
    // = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (*p >> 6)));
    out.push_back(static_cast<char>(0x80 | (*p & 0x3F)));
    ++p;
  }
  return out;
}
