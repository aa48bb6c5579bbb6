// The log: logger instance 0, the sink interface and the logging macros.
//
// Every record goes to logger instance 0, which exists from log_init() on;
// before that, log calls do nothing. The logger checks the severity first and
// formats nothing for a severity it does not accept, then hands the record to
// each sink in the order they were added (file sink first, console second).
// The sink list is built at start-up, before any other thread exists, so the
// logger takes no lock: each sink serialises its own output.
//
//   ZLOGI(120, "Start: %s", path);                 // severity info, line 120
//   ZLOG(zolt::sev_error, 88, "falha %d", rc);     // any severity
//   ZLOGS(zolt::sev_info, 40) << "Stopped: " << path;   // stream form
//
// The function text is __PRETTY_FUNCTION__ of the caller; the line is passed
// explicitly because records keep fixed line numbers operators match on.
// ZLOG_FN takes the function text too, for records whose text is fixed.
#pragma once

#include <atomic>
#include <cstdarg>
#include <vector>

#include "utils/log/record.h"

namespace zolt {

// Something that writes records somewhere. write() is called from any thread.
class log_sink {
 public:
  virtual ~log_sink() = default;
  virtual void write(const log_record& rec) = 0;
};

class logger {
 public:
  explicit logger(int max_severity = sev_verbose) : max_severity_(max_severity) {}
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  // Start-up only (no lock): the sink must outlive the logger's use.
  void add_sink(log_sink* sink) { sinks_.push_back(sink); }
  void set_max_severity(int severity) { max_severity_.store(severity, std::memory_order_relaxed); }
  int max_severity() const { return max_severity_.load(std::memory_order_relaxed); }
  // A severity is accepted when its value is not above the maximum.
  bool accepts(int severity) const { return severity <= max_severity(); }

  // Hands the record to every sink, in order.
  void write(const log_record& rec) const {
    for (log_sink* s : sinks_) s->write(rec);
  }
  // Formats the message printf-style and writes a record stamped now. The
  // caller has already checked accepts().
  void write_printf(int severity, const char* function, int line, const char* fmt, ...) const
      __attribute__((format(printf, 5, 6)));
  void write_vprintf(int severity, const char* function, int line, const char* fmt,
                     va_list args) const __attribute__((format(printf, 5, 0)));
  // Writes a record stamped now with a ready message.
  void write_message(int severity, const char* function, int line, const char* message,
                     size_t length) const;

 private:
  std::atomic<int> max_severity_;
  std::vector<log_sink*> sinks_;
};

namespace detail {
extern std::atomic<logger*> g_log_instance;
}

// Logger instance 0, or nullptr before log_init().
inline logger* log_instance() { return detail::g_log_instance.load(std::memory_order_acquire); }
// Makes `l` instance 0 (nullptr: none) and returns the previous one. Called by
// log_init(), and by tests that attach a recording sink (see log_test_sink.h).
logger* install_log_instance(logger* l);

}  // namespace zolt

// Sets up the log for the daemon: the rolling file "zolt-wd.log" in the log
// directory, and the console copy when started with "-debug" or "-console".
void log_init();

#define ZLOG_FN(severity, function, line, ...)                                      \
  do {                                                                              \
    const ::zolt::logger* zlog_logger_ = ::zolt::log_instance();                    \
    if (zlog_logger_ != nullptr && zlog_logger_->accepts(severity))                 \
      zlog_logger_->write_printf((severity), (function), (line), __VA_ARGS__);      \
  } while (0)

#define ZLOG(severity, line, ...) ZLOG_FN(severity, __PRETTY_FUNCTION__, line, __VA_ARGS__)
#define ZLOGF(line, ...) ZLOG(::zolt::sev_fatal, line, __VA_ARGS__)
#define ZLOGE(line, ...) ZLOG(::zolt::sev_error, line, __VA_ARGS__)
#define ZLOGW(line, ...) ZLOG(::zolt::sev_warning, line, __VA_ARGS__)
#define ZLOGI(line, ...) ZLOG(::zolt::sev_info, line, __VA_ARGS__)
#define ZLOGD(line, ...) ZLOG(::zolt::sev_debug, line, __VA_ARGS__)
#define ZLOGV(line, ...) ZLOG(::zolt::sev_verbose, line, __VA_ARGS__)
// The same with the source line of the call itself.
#define ZLOG_HERE(severity, ...) ZLOG(severity, __LINE__, __VA_ARGS__)

#include "utils/log/stream.h"  // ZLOGS, the stream form
