// The log size guard: every fifteen minutes or so, the web server's, the PHP
// engine's and the telephony server's log files that grew past 2 MiB are
// emptied. The supervisor's own log rolls by itself.
#include <unistd.h>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
#include "wd/services.h"
#include "wd/supervisor.h"

namespace zolt {

const char* const kGuardedLogs[5] = {
    "/opt/BraskTecnologia/app/asterisk/var/log/asterisk/messages",
    "/var/zolt/log/asterisk/var/log/asterisk/messages",
    "/var/zolt/log/zolt-php7.4-fpm.log",
    "/var/zolt/log/nginx/access.log",
    "/var/zolt/log/nginx/error.log",
};

int erase_large_logs(const char* const* files, size_t count) {
  int erased = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!log_over_limit(u_file_size(files[i]))) continue;
    // Emptied in place rather than removed: the writers keep the file open
    // (appending), so a removed file would keep its blocks until they reopen
    // it and the new one would stay empty. truncate creates nothing, so a
    // file that vanished meanwhile stays away. A failure waits for the next
    // pass.
    if (truncate(files[i], 0) == 0) ++erased;
  }
  return erased;
}

log_guard::log_guard() : timer_(u_timer::kind_seconds, "LogClean") { timer_ = kLogGuardPeriodS; }

bool log_guard::step(const char* const* files, size_t count) {
  u_sleep_ms(kLogGuardCheckMs);
  if (!timer_.Stopped()) return false;
  timer_ = kLogGuardPeriodS;
  ZTRACE("LogClean", __LINE__, "Apagando logs\n");
  erase_large_logs(files, count);
  return true;
}

}  // namespace zolt

// (The thread keeps the name of the thread that starts it.)
void LogClean() {
  zolt::start_thread_retrying("LogClean", [] {
    zolt::log_guard guard;
    for (;;) guard.step();
  });
}

namespace ZOLT {

void ZOLTWd::LogClean() { ::LogClean(); }

}  // namespace ZOLT
