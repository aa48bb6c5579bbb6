// The log size guard: its limits, the single pass behind its loop (the loop
// only repeats a pass, so tests drive the passes one at a time) and its
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "hal/timer.h"

// Starts the log size guard's thread and returns at once.
void LogClean();

namespace zolt {

constexpr int64_t kLogSizeLimit = 2 * 1024 * 1024;
#ifdef ZOLT_LOG_GUARD_QUICK
// a test build of the daemon (zolt-wd-quick-guard): a pass about every 3 s
constexpr int kLogGuardPeriodS = 2;
constexpr int kLogGuardCheckMs = 1000;
#else
constexpr int kLogGuardPeriodS = 900;
constexpr int kLogGuardCheckMs = 30000;
#endif
// The guarded files, in the order they are looked at.
extern const char* const kGuardedLogs[5];

// A file is erased when its size is strictly above the limit; a file that
// does not open (size -1) never is.
constexpr bool log_over_limit(int64_t size) { return size > kLogSizeLimit; }

// The folders the guard passes over (not root's, writable by others, a link
// on the way), each with why, as last said in a record.
using passed_over_folders = std::map<std::string, std::string>;
// Empties each file over the limit in place; returns how many were emptied.
// With `said`, a folder passed over is one warning record, once until why
// changes (`said` keeps what was said).
int erase_large_logs(const char* const* files, size_t count, passed_over_folders* said = nullptr);

// The guard's loop state: its named timer, armed at construction.
class log_guard {
 public:
  log_guard();
  // One check: waits 30 s; when the timer has run out, re-arms it, writes the
  // "Apagando logs" trace and erases what is over the limit. True when a
  // pass ran.
  bool step(const char* const* files = kGuardedLogs, size_t count = 5);

 private:
  u_timer timer_;
  passed_over_folders passed_over_;
};

}  // namespace zolt
