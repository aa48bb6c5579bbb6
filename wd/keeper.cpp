// The keeper loop shared by the plain rows of the table of programs.
#include "wd/keeper.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/paths.h"
#include "utils/proc/check_execute.h"
#include "utils/proc/shell.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"

namespace zolt {

u_string keeper_path(const keeper_row& row, const char* bin_dir) {
  if (row.path) return u_string(row.path);
  switch (row.dir) {
    case keeper_dir::zolt_cs:
      return ZOLT::Files::ZOLTCS_BinPath(row.file_name);
    case keeper_dir::update:
      return ZOLT::Files::UPDATE_BinPath(row.file_name);
    case keeper_dir::app_bin:
      break;
  }
  // the full path is held in 256 bytes, as every program of the suite does
  char path[256];
  std::snprintf(path, sizeof path, "%s%s", bin_dir, row.file_name);
  return u_string(path);
}

#ifdef ZOLT_WEDGED_KEEPER
// A test build's keeper that wedges the way a keeper once did: it starts its
// program and then waits on something that never ends instead of on the
// program, so the watch sees the program end and the keeper not come back.
// Never in the shipped daemon.
void wedged_pass(proc::keeper& k) {
  const long pid = shell().spawn(k.path(), spawn_output::inherit);
  k.started(pid);
  waits::wait_scope waiting("program", -1, pid);
  for (;;) ::pause();
}
#endif

void keeper_pass(const keeper_row& row, proc::keeper& k) {
#ifdef ZOLT_WEDGED_KEEPER
  if (std::strcmp(row.service, ZOLT_WEDGED_KEEPER) == 0) wedged_pass(k);
#endif
  if (row.before) ZLOG_FN(sev_info, row.function_text, row.before_line, row.before, k.path());
  proc::check_execute(k);
  if (row.after) ZLOG_FN(sev_info, row.function_text, row.after_line, row.after, k.path());
  if (row.pause_ms > 0) u_sleep_ms(row.pause_ms);
}

void keeper_loop(const keeper_row& row) { keeper_loop(row, keeper_path(row, u_AppPathBin()).str()); }

void keeper_loop(const keeper_row& row, const std::string& path) {
  ZOLT::sSystem::SetThreadName(row.thread_name);
  proc::keeper k({row.file_name, ""}, path);
  for (;;) keeper_pass(row, k);
}

void write_start_trace(const char* service, start_trace trace) {
  if (trace == start_trace::debug) {
    ZTRACE(service, __LINE__, "...");
    return;
  }
  char function_text[96];
  std::snprintf(function_text, sizeof function_text, "void ZOLT::ZOLTWd::%s()", service);
  ZLOG_FN(sev_info, function_text, __LINE__, "...");
}

void start_keeper(const keeper_row& row) {
  write_start_trace(row.service, row.trace);
  start_thread_retrying(row.service, [&row] { keeper_loop(row); });
}

}  // namespace zolt
