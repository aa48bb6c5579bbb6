// The text form of a log record: one line per record, the same for the log
// file and the console.
//
//   2024-03-06 12:41:25.042 INFO  [1234] [log_init@71] Init. Log file: /var/zolt/log//zolt-wd.log\n
//
// Local time with milliseconds, the severity name left-aligned in five columns
// plus one blank, the thread id, the reduced function text and line, the
// message as it is, "\n". Everything here is pure apart from the local-time
// conversion, which is cached per second and per thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "utils/log/record.h"

namespace zolt {

// "NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB"; out of range: "NONE".
const char* log_severity_name(int severity);

// The part of a signature a line shows: the text before the first "(", and of
// that only what follows its last blank. A signature without "(" is used whole.
//   "void log_init()"                                     -> "log_init"
//   "int ZOLT::TcpClientController::Read(char*, int, int)" -> "ZOLT::TcpClientController::Read"
//   "ZOLT::ZOLTWd::devices()::<lambda()>"                 -> "ZOLT::ZOLTWd::devices"
// Sets *length and returns a pointer into `signature`.
const char* reduce_function_text(const char* signature, size_t* length);

// The whole line, "\n" included.
std::string format_line(const log_record& rec);

// An upper bound of the line's length for format_line_into.
size_t format_line_bound(const log_record& rec);
// Writes the line into `out`, which holds at least format_line_bound(rec)
// bytes; returns its length. No terminating NUL.
size_t format_line_into(const log_record& rec, char* out);

// Forgets every thread's cached local-time text. Only needed when the time
// zone changes while the process runs (tests that set TZ).
void reset_log_time_cache();

// A formatted line in a stack buffer, on the heap when the line is long.
// (The buffer holds a usual line, no more: every logging thread keeps the
// stack pages its deepest call reached.)
class log_line {
 public:
  explicit log_line(const log_record& rec);
  log_line(const log_line&) = delete;
  log_line& operator=(const log_line&) = delete;
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char stack_[384];
  std::unique_ptr<char[]> heap_;
  const char* data_;
  size_t size_;
};

}  // namespace zolt
