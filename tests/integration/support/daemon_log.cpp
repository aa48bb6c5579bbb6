// Parsing the daemon's log lines.
#include "support/daemon_log.h"

#include <cstdio>
#include <cstring>

#include "support/sandbox.h"

namespace zolt_test {

// Keeps only lines whose prefix (date, time with milliseconds, a severity of up to seven
// characters, a bracketed thread id and an opening bracket) parses in full, and skips every other
// line.
std::vector<log_line> read_log(const std::string& path) {
  std::vector<log_line> lines;
  for (const std::string& text : split_lines(read_file(path))) {
    int y, mo, d, h, mi, s, ms, consumed = 0;
    char severity[8] = {0};
    long tid = 0;
    // sscanf counts nine conversions but not %n, so a line can return 9 and still stop before the
    // closing "] ["; consumed staying 0 catches that case.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d %7s [%ld] [%n", &y, &mo, &d, &h, &mi, &s,
                    &ms, severity, &tid, &consumed) != 9 || consumed == 0)
      continue;
    const std::string rest = text.substr(static_cast<size_t>(consumed));
    size_t close = rest.find("] ");
    // Takes the last '@' before the first "] ", so a function text that itself holds '@' still
    // splits at the line number.
    size_t at = rest.rfind('@', close);
    if (close == std::string::npos || at == std::string::npos) continue;
    log_line l;
    // The date is dropped: for example, 13:05:07.250 gives ((13*60+5)*60+7)*1000+250 = 47107250.
    l.time_ms = ((h * 60LL + mi) * 60 + s) * 1000 + ms;
    l.severity = severity;
    l.tid = tid;
    l.function = rest.substr(0, at);
    // atoi stops at the first non-digit, so "main@42] ..." gives 42.
    l.line = std::atoi(rest.c_str() + at + 1);
    l.message = rest.substr(close + 2);
    lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> log_events(const std::string& path) {
  std::vector<std::string> events;
  for (const log_line& l : read_log(path))
    events.push_back(l.function + "@" + std::to_string(l.line) + " " + l.message);
  return events;
}

int count_messages(const std::vector<log_line>& lines, const std::string& message) {
  int n = 0;
  for (const log_line& l : lines) n += l.message == message;
  return n;
}

}  // namespace zolt_test
