// The stream form of a log call: ZLOGS(severity, line) << "text" << 42;
//
// Texts and numbers are appended as they would print on a C++ stream; a null
// C string shows as "(null)". The record is written when the statement ends.
// Nothing is evaluated when the logger is missing or refuses the severity.
#pragma once

#include <cstdio>
#include <string>
#include <type_traits>

#include "utils/log/logger.h"
#include "utils/string.h"

namespace zolt {

class log_stream {
 public:
  log_stream(const logger& l, int severity, const char* function, int line)
      : logger_(l), severity_(severity), function_(function), line_(line) {}
  log_stream(const log_stream&) = delete;
  log_stream& operator=(const log_stream&) = delete;
  ~log_stream() { logger_.write_message(severity_, function_, line_, text_.data(), text_.size()); }

  log_stream& operator<<(const char* s) {
    text_.append(s != nullptr ? s : "(null)");
    return *this;
  }
  log_stream& operator<<(char* s) { return *this << static_cast<const char*>(s); }
  log_stream& operator<<(const std::string& s) {
    text_.append(s);
    return *this;
  }
  log_stream& operator<<(const u_string& s) {
    text_.append(s.str());
    return *this;
  }
  log_stream& operator<<(char c) {
    text_.push_back(c);
    return *this;
  }
  log_stream& operator<<(signed char c) { return *this << static_cast<char>(c); }
  log_stream& operator<<(unsigned char c) { return *this << static_cast<char>(c); }
  log_stream& operator<<(bool b) { return *this << (b ? 1 : 0); }
  log_stream& operator<<(double d) { return append_printf("%g", d); }
  log_stream& operator<<(const void* p) { return append_printf("%p", p); }
  template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
  log_stream& operator<<(T v) {
    if (std::is_signed<T>::value) return append_printf("%lld", static_cast<long long>(v));
    return append_printf("%llu", static_cast<unsigned long long>(v));
  }

 private:
  log_stream& append_printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  const logger& logger_;
  int severity_;
  const char* function_;
  int line_;
  std::string text_;
};

}  // namespace zolt

#define ZLOGS(severity, line)                                                          \
  if (const ::zolt::logger* zlog_logger_ = ::zolt::log_instance();                     \
      zlog_logger_ == nullptr || !zlog_logger_->accepts(severity)) {                   \
  } else                                                                               \
    ::zolt::log_stream(*zlog_logger_, (severity), __PRETTY_FUNCTION__, (line))
