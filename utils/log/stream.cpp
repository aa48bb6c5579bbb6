// The stream form's number formatting.
#include "utils/log/stream.h"

#include <cstdarg>

namespace zolt {

log_stream& log_stream::append_printf(const char* fmt, ...) {
  char buf[64];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  // vsnprintf reports the full length it wanted, so longer output is cut to its first 63
  // characters, and an error or empty output appends nothing.
  if (n > 0) text_.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
  return *this;
}

}  // namespace zolt
