// The free keepers of the web stack and of the media services, the log size
// guard, and the single passes behind their loops (the loops only repeat a
// pass, so tests drive the passes one at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "hal/timer.h"
#include "utils/proc/keeper_step.h"
#include "utils/string.h"
#include "wd/ladder.h"
#include "wd/suite_files.h"

// Thread bodies. tknginx and tkphp_fpm never return; tkLUMARs_CS returns
// after its hand-over to the looping executor in haproxy mode.
[[noreturn]] void tknginx();
[[noreturn]] void tkphp_fpm();
void tkLUMARs_CS();

// Starts the log size guard's thread and returns at once.
void LogClean();

namespace zolt {

// ---- web stack -------------------------------------------------------------

// The nginx keeper's steps at thread start: the temp and logs directories in
// AppTempPath, then the system's nginx units stopped and disabled.
void nginx_prepare();
// "#!/bin/sh\ncd <nginx sbin>/\n" followed by `exe`, no newline at the end.
u_string nginx_start_script(const char* exe);
// One pass of the nginx keeper `k` (kNginxName at kNginxExe, or a stand-in
// in tests), its waits included: absent (10 s), running (5 s) or cleaned up
// and started; then 3 s.
void nginx_pass(proc::keeper& k);

// `exe` + " -y " + the php-fpm configuration.
u_string php_fpm_start_command(const char* exe);
// One pass of the php-fpm keeper `k` (kPhpFpmName at kPhpFpmExe): absent
// (30 s), running (5 s) or started, or, when its last start was less than
// the floor ago (it died at once), the rest of the floor; then 500 ms.
void php_fpm_pass(proc::keeper& k);

// ---- media and video -------------------------------------------------------

// The media program's instances behind haproxy: ports 59002 to 59005, every
// rung but the first "-only-detect".
extern const ladder_rung kLumarRungs[4];

// The wine executable, a blank, and the program's Windows path in quotes.
u_string lumar2_start_command(const char* wine);
// One pass of the lumar2 keeper `k` (its file is wine): wine absent or
// program absent/empty (trace, 30 s; the keeper's state "missing"), or the
// wine environment set for the whole process and the program run until it
// ends, then 100 ms.
void lumar2_pass(proc::keeper& k, const char* program = kLumar2Program);

// ---- log size guard --------------------------------------------------------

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
