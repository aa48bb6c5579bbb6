// Record to line: the formatter shared by the file and the console sinks.
#include "utils/log/format.h"

#include <atomic>
#include <cstring>
#include <ctime>

namespace zolt {
namespace {

// Severity names already padded to the six columns a line gives them.
const char kPaddedNames[7][7] = {"NONE  ", "FATAL ", "ERROR ", "WARN  ",
                                 "INFO  ", "DEBUG ", "VERB  "};

// Any value outside 1..6 becomes 0, so both name tables fall back to "NONE". For example, 9 or -2
// gives 0.
int clamp_severity(int severity) { return severity >= 1 && severity <= 6 ? severity : 0; }

// Decimal digits of a value, most significant first; returns the count.
size_t put_unsigned(char* out, unsigned long long v) {
  // Twenty-four bytes hold the twenty digits of the largest unsigned long long.
  char tmp[24];
  size_t n = 0;
  // A do-while loop, so that 0 still yields one digit, "0".
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // The digits were collected least significant first, so they are copied in reverse. For example,
  // 305 sits in tmp as "503" and lands in out as "305".
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

size_t put_signed(char* out, long long v) {
  if (v >= 0) return put_unsigned(out, static_cast<unsigned long long>(v));
  out[0] = '-';
  // Negating in unsigned arithmetic gives the magnitude even for the most negative long long,
  // where -v would overflow. For example, -42 gives "-" then "42".
  return 1 + put_unsigned(out + 1, 0ULL - static_cast<unsigned long long>(v));
}

void put2(char* out, int v) {
  // Writes exactly two digits with a leading zero, so month 3 becomes "03".
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// reset_log_time_cache() bumps this value; a thread whose cached epoch differs formats the time
// again.
std::atomic<unsigned> g_time_epoch{0};

// "YYYY-MM-DD HH:MM:SS" of the last second this thread formatted.
struct time_cache {
  // No real second equals INT64_MIN, so a thread's first call always formats.
  int64_t second = INT64_MIN;
  unsigned epoch = 0;
  size_t length = 0;
  char text[40];
};
thread_local time_cache t_time;

const time_cache& local_time_text(int64_t second) {
  time_cache& c = t_time;
  unsigned epoch = g_time_epoch.load(std::memory_order_relaxed);
  // The cached text is reused only for the same second under the same epoch.
  if (c.second == second && c.epoch == epoch) return c;
  std::time_t t = static_cast<std::time_t>(second);
  std::tm tm{};
  localtime_r(&t, &tm);
  char* p = c.text;
  // Signed and of any width, because tm_year + 1900 need not have four digits.
  p += put_signed(p, static_cast<long long>(tm.tm_year) + 1900);
  *p++ = '-';
  put2(p, tm.tm_mon + 1), p += 2;
  *p++ = '-';
  put2(p, tm.tm_mday), p += 2;
  *p++ = ' ';
  put2(p, tm.tm_hour), p += 2;
  *p++ = ':';
  put2(p, tm.tm_min), p += 2;
  *p++ = ':';
  put2(p, tm.tm_sec), p += 2;
  c.length = static_cast<size_t>(p - c.text);
  c.second = second;
  c.epoch = epoch;
  return c;
}

}  // namespace

const char* log_severity_name(int severity) {
  static const char* const names[7] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB"};
  return names[clamp_severity(severity)];
}

const char* reduce_function_text(const char* signature, size_t* length) {
  if (signature == nullptr) signature = "";
  const char* paren = std::strchr(signature, '(');
  if (paren == nullptr) {
    *length = std::strlen(signature);
    return signature;
  }
  const char* start = signature;
  // Walks back from "(" to the nearest blank. For "void log_init()", "(" is at 13 and the blank at
  // 4, so start is 5 and length 8 ("log_init"). Without a blank the whole prefix is used.
  for (const char* p = paren; p > signature; --p) {
    if (p[-1] == ' ') {
      start = p;
      break;
    }
  }
  *length = static_cast<size_t>(paren - start);
  return start;
}

// time (<= 40) + ".mmm " + severity (6) + "[tid] " (<= 24) + "[" "@line" "] " (<= 16) + "\n"
constexpr size_t kFixedPartBound = 96;

size_t format_line_bound(const log_record& rec) {
  size_t fn_len = 0;
  reduce_function_text(rec.function, &fn_len);
  // Uses the same arithmetic as the log_line constructor.
  return kFixedPartBound + fn_len + rec.message_len;
}

namespace {

size_t format_with_function(const log_record& rec, const char* fn, size_t fn_len, char* out) {
  char* p = out;
  const time_cache& tc = local_time_text(rec.time_s);
  std::memcpy(p, tc.text, tc.length);
  p += tc.length;
  // A negative value becomes 0 and values above 999 wrap. For example, 42 prints ".042".
  int ms = rec.millis < 0 ? 0 : rec.millis % 1000;
  p[0] = '.';
  p[1] = static_cast<char>('0' + ms / 100);
  p[2] = static_cast<char>('0' + ms / 10 % 10);
  p[3] = static_cast<char>('0' + ms % 10);
  p[4] = ' ';
  p += 5;
  // Copies only the six padded characters, no NUL.
  std::memcpy(p, kPaddedNames[clamp_severity(rec.severity)], 6);
  p += 6;
  *p++ = '[';
  p += put_signed(p, rec.tid);
  *p++ = ']';
  *p++ = ' ';
  *p++ = '[';
  std::memcpy(p, fn, fn_len);
  p += fn_len;
  *p++ = '@';
  p += put_signed(p, rec.line);
  *p++ = ']';
  *p++ = ' ';
  // The message is copied by length because it need not be NUL-terminated.
  if (rec.message_len != 0) std::memcpy(p, rec.message, rec.message_len);
  p += rec.message_len;
  *p++ = '\n';
  return static_cast<size_t>(p - out);
}

}  // namespace

size_t format_line_into(const log_record& rec, char* out) {
  size_t fn_len = 0;
  const char* fn = reduce_function_text(rec.function, &fn_len);
  return format_with_function(rec, fn, fn_len, out);
}

std::string format_line(const log_record& rec) {
  log_line line(rec);
  return std::string(line.data(), line.size());
}

void reset_log_time_cache() { g_time_epoch.fetch_add(1, std::memory_order_relaxed); }

log_line::log_line(const log_record& rec) {
  size_t fn_len = 0;
  const char* fn = reduce_function_text(rec.function, &fn_len);
  // For example, a function of 8 and a message of 40 give 144 and fit stack_. A message of 400
  // gives 504 and goes to the heap.
  size_t bound = kFixedPartBound + fn_len + rec.message_len;
  char* out = stack_;
  if (bound > sizeof stack_) {
    heap_.reset(new char[bound]);
    out = heap_.get();
  }
  size_ = format_with_function(rec, fn, fn_len, out);
  // When the line is short, data_ points into this object's own stack_, which is why copying is
  // deleted.
  data_ = out;
}

}  // namespace zolt
