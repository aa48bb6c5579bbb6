// A log record: what one log call hands to the logger and its sinks.
//
// Severities use the numbering the log file shows (1 fatal .. 6 verbose);
// 0 and anything outside 1..6 print as "NONE".
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt {

enum log_severity : int {
  sev_none = 0,
  sev_fatal = 1,
  sev_error = 2,
  sev_warning = 3,
  sev_info = 4,
  sev_debug = 5,
  sev_verbose = 6,
};

struct log_record {
  int severity = sev_none;
  int64_t time_s = 0;       // wall clock, whole seconds since the epoch
  int millis = 0;           // 0..999, from the microsecond wall clock
  long tid = 0;             // kernel thread id (gettid)
  const char* function = "";  // full signature, as __PRETTY_FUNCTION__ renders it
  int line = 0;
  const char* message = "";   // not necessarily NUL-terminated: use message_len
  size_t message_len = 0;
};

// Fills time_s/millis from the clock seam (zolt::clock().wall_us()) and tid
// from gettid(), the rest from the arguments.
log_record make_log_record(int severity, const char* function, int line, const char* message,
                           size_t message_len);

}  // namespace zolt
