// Reading the daemon's log file in tests: each line split into its fields, so
// tests compare what operators match on and mask time and thread id.
#pragma once

#include <string>
#include <vector>

namespace zolt_test {

constexpr const char* kDaemonLog = "/var/zolt/log//zolt-wd.log";

struct log_line {
  long long time_ms = 0;  // local time of day in milliseconds
  std::string severity;   // "INFO", "ERROR", ...
  long tid = 0;
  std::string function;   // the reduced function text
  int line = 0;
  std::string message;
};

// The lines of a log file that have the daemon's format (others are skipped).
std::vector<log_line> read_log(const std::string& path = kDaemonLog);
// "function@line message" for each line, the form most tests compare.
std::vector<std::string> log_events(const std::string& path = kDaemonLog);
// How many lines have exactly this message.
int count_messages(const std::vector<log_line>& lines, const std::string& message);

}  // namespace zolt_test
