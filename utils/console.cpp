// Console output and input.
#include "utils/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "utils/system.h"

namespace ZOLT {

namespace {

// One write of the whole text, so texts of different threads never mix.
void put_text(const char* data, size_t length) {
  // The whole text goes out in one fwrite call, and fflush pushes it out at once instead of
  // leaving it in stdout's buffer.
  std::fwrite(data, 1, length, stdout);
  std::fflush(stdout);
}

void put_console_text(const char* data, size_t length) {
  // Valid UTF-8 is written as it is. Anything else is read as Latin-1 and converted.
  if (u_utf8_valid(data, length)) {
    put_text(data, length);
  } else {
    std::string converted = u_latin1_to_utf8(data, length);
    put_text(converted.data(), converted.size());
  }
}

std::string vformat(const char* fmt, va_list args) {
  va_list again;
  // The measuring pass consumes a va_list, so it works on a copy and args is left for the real
  // pass.
  va_copy(again, args);
  // With a null buffer and size 0, vsnprintf only returns the length the text needs. A negative
  // value means the format failed, and the result is empty.
  int needed = std::vsnprintf(nullptr, 0, fmt, again);
  va_end(again);
  if (needed < 0) return std::string();
  std::string text(static_cast<size_t>(needed), '\0');
  // size()+1 leaves room for the terminator, which std::string stores just past its last
  // character.
  std::vsnprintf(&text[0], text.size() + 1, fmt, args);
  return text;
}

}  // namespace

void sConsole::DebugPrint(const char* fmt, ...) {
  if (!System.Debug) return;
  char small[256];
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  // One pass into 256 bytes is enough for most texts. n is the full length the text needs, even
  // when it was cut.
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // A text that fit is printed exactly as formatted, with no UTF-8 conversion and no line end.
  if (n < static_cast<int>(sizeof small)) {
    va_end(again);
    put_text(small, static_cast<size_t>(n));
    return;
  }
  // The second pass formats from the copy, because the first one used up args.
  std::string text = vformat(fmt, again);
  va_end(again);
  text = u_utf8_valid(text.data(), text.size()) ? text : u_latin1_to_utf8(text.data(), text.size());
  text += "\r\n";
  put_text(text.data(), text.size());
}

void sConsole::Print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  put_console_text(text.data(), text.size());
}

void sConsole::Write(const u_string& text) { put_console_text(text.c_str(), text.length()); }

u_string sConsole::ReadLine() {
  char line[512];
  // fgets returns null at end of input or on error. A line longer than 511 characters is returned
  // in parts over several calls.
  if (!std::fgets(line, sizeof line, stdin)) return u_string();
  u_string result;
  for (const char* p = line; *p; ++p)
    if (*p != '\n' && *p != '\r' && *p != '\t') result += *p;
  return result;
}

}  // namespace ZOLT
