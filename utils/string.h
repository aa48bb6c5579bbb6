// u_string: the framework's byte string.
//
// Owns its bytes (NULs inside are allowed); a null C string constructs an empty
// string. Comparison and search come case-sensitive and ASCII-case-insensitive
// (only A-Z/a-z fold; bytes above 0x7F compare exactly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class u_string {
 public:
  u_string() = default;
  u_string(const char* text);  // NOLINT: implicit, like the C strings it stands for
  u_string(const char* data, size_t length);
  u_string(std::string text);  // NOLINT

  const char* c_str() const { return text_.c_str(); }
  const std::string& str() const { return text_; }
  size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  char operator[](size_t i) const { return text_[i]; }

  u_string& assign(const char* text);
  u_string& append(const char* text);
  u_string& append(const char* data, size_t length);
  u_string& append(const u_string& other);
  u_string& operator+=(const u_string& other) { return append(other); }
  u_string& operator+=(const char* text) { return append(text); }
  u_string& operator+=(char c);

  // printf-style formatting: `format` builds a new string, `printf` replaces
  // this one's text. No length limit.
  static u_string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  u_string& printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // <0, 0, >0 like strcmp over the bytes (length decides a common prefix).
  int compare(const u_string& other) const;
  int compare_nocase(const u_string& other) const;
  bool equals_nocase(const u_string& other) const;

  // Byte offset of the first match at or after `from`, or npos.
  static constexpr size_t npos = std::string::npos;
  size_t find(const u_string& needle, size_t from = 0) const;
  size_t find_nocase(const u_string& needle, size_t from = 0) const;
  bool contains(const u_string& needle) const { return find(needle) != npos; }
  bool contains_nocase(const u_string& needle) const { return find_nocase(needle) != npos; }

  // Removes leading and trailing blanks and tabs.
  u_string& trim();
  // Every run of blanks, tabs and carriage returns becomes one blank; leading
  // and trailing runs are removed.
  u_string& collapse_whitespace();
  // Replaces every non-overlapping occurrence of `from` (left to right);
  // an empty `from` changes nothing.
  u_string& replace_all(const u_string& from, const u_string& to);
  // Pieces between delimiters, empty pieces kept: "a,,b" gives "a","","b";
  // "" gives one empty piece.
  std::vector<u_string> split(char delimiter) const;
  u_string upper() const;  // ASCII letters only

  // Number conversion. Text containing "0x" (either case) is read as unsigned
  // hexadecimal from its start (leading white space and the prefix allowed);
  // otherwise leading blanks/tabs, one optional sign, decimal digits until the
  // first non-digit. Text that cannot be converted gives 0. Decimal text
  // wraps around modulo 2^64 (so to_int wraps modulo 2^32); hexadecimal text
  // keeps the low 64 bits of its digits. to_double reads the same way, with an
  // optional fraction and exponent (no "inf", "nan" or hexadecimal floats).
  long long to_int64() const;
  int to_int() const { return static_cast<int>(to_int64()); }
  double to_double() const;
  // The strict hexadecimal reading behind to_int64: false when no hex digit
  // follows the optional leading white space and "0x" prefix ("0x", "0xZZ",
  // "-0x1"), or when the digits overflow 64 bits.
  bool parse_hex(uint64_t* value) const;

  // UTF-8 validity as the console judges it, and the ISO-8859-1 to UTF-8
  // conversion applied only when the text is not valid UTF-8.
  bool is_valid_utf8() const;
  u_string to_utf8() const;

  friend bool operator==(const u_string& a, const u_string& b) { return a.text_ == b.text_; }
  friend bool operator!=(const u_string& a, const u_string& b) { return a.text_ != b.text_; }
  friend bool operator<(const u_string& a, const u_string& b) { return a.text_ < b.text_; }
  friend u_string operator+(u_string a, const u_string& b) { return a.append(b); }

 private:
  std::string text_;
};

// The same validity rule and conversion on raw bytes, for callers that hold
// no u_string (the debug trace, the console sink).
bool u_utf8_valid(const char* data, size_t length);
std::string u_latin1_to_utf8(const char* data, size_t length);
