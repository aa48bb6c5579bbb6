// Logger instance 0 and the building of records: time stamp, thread id,
// printf-style message.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "utils/clock.h"
#include "utils/log/logger.h"

namespace zolt {

namespace detail {
std::atomic<logger*> g_log_instance{nullptr};
}

logger* install_log_instance(logger* l) {
  return detail::g_log_instance.exchange(l, std::memory_order_acq_rel);
}

namespace {

// gettid costs a system call; keep it per thread. A forked child's thread has
// a new id, so the child forgets the cached one.
thread_local long t_tid = 0;
void forget_tid_in_child() { t_tid = 0; }
const int g_atfork_registered = pthread_atfork(nullptr, nullptr, forget_tid_in_child);

long current_tid() {
  if (t_tid == 0) t_tid = static_cast<long>(::syscall(SYS_gettid));
  return t_tid;
}

}  // namespace

log_record make_log_record(int severity, const char* function, int line, const char* message,
                           size_t message_len) {
  (void)g_atfork_registered;
  log_record rec;
  int64_t us = clock().wall_us();
  rec.severity = severity;
  rec.time_s = us / 1000000;
  rec.millis = static_cast<int>(us % 1000000 / 1000);
  rec.tid = current_tid();
  rec.function = function != nullptr ? function : "";
  rec.line = line;
  rec.message = message != nullptr ? message : "";
  rec.message_len = message != nullptr ? message_len : 0;
  return rec;
}

void logger::write_message(int severity, const char* function, int line, const char* message,
                           size_t length) const {
  write(make_log_record(severity, function, line, message, length));
}

void logger::write_vprintf(int severity, const char* function, int line, const char* fmt,
                           va_list args) const {
  // Stamped before the message is built, as the record's creation time.
  log_record rec = make_log_record(severity, function, line, nullptr, 0);
  // Most messages fit the stack buffer; a longer one is formatted again on
  // the heap at its full length. (Small: about forty threads log, and each
  // keeps every page of stack its deepest call has reached.)
  char small[256];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  std::unique_ptr<char[]> big;
  if (n >= 0 && static_cast<size_t>(n) >= sizeof small) {
    big.reset(new char[static_cast<size_t>(n) + 1]);
    std::vsnprintf(big.get(), static_cast<size_t>(n) + 1, fmt, again);
  }
  va_end(again);
  if (n < 0) return;
  rec.message = big ? big.get() : small;
  rec.message_len = static_cast<size_t>(n);
  write(rec);
}

void logger::write_printf(int severity, const char* function, int line, const char* fmt,
                          ...) const {
  va_list args;
  va_start(args, fmt);
  write_vprintf(severity, function, line, fmt, args);
  va_end(args);
}

}  // namespace zolt
