// The keeper loop shared by the plain rows of the table of programs.
#include "wd/keeper.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/paths.h"
#include "utils/proc/check_execute.h"
#include "utils/proc/shell.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"

namespace zolt {

u_string keeper_path(const program_row& row, const char* bin_dir) {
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

std::string function_text(const program_row& row) {
  const char* form = row.function == record_function::operation ? "void ZOLT::ZOLTWd::%s()"
                                                                 : "ZOLT::ZOLTWd::%s()::<lambda()>";
  char text[96];
  std::snprintf(text, sizeof text, form, row.service);
  return text;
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

namespace {

// The row's own program at `path`, as the plan lists a row it does not choose for.
kept_instance at_path(const program_row& row, std::string path) {
  kept_instance k;
  k.row = &row;
  k.path = std::move(path);
  k.args = row.args;
  return k;
}

}  // namespace

kept_instance plan_entry_of(const program_row& row) {
  std::vector<kept_instance> mine = plan_of_row(row);
  if (!mine.empty()) return std::move(mine.front());
  return at_path(row, keeper_path(row, u_AppPathBin()).str());
}

proc::program_key key_of(const kept_instance& k) { return {k.row->file_name, k.args, k.row}; }

proc::keeper keeper_of(const kept_instance& k) {
  return proc::keeper(key_of(k), k.tested_file.empty() ? k.path : k.tested_file, k.path);
}

plain_keeper::plain_keeper(kept_instance plan)
    : plan_(std::move(plan)), function_(function_text(*plan_.row)), keeper_(key_of(plan_), plan_.path) {}

plain_keeper::plain_keeper(const program_row& row, std::string path)
    : plain_keeper(at_path(row, std::move(path))) {}

void plain_keeper::pass() {
#ifdef ZOLT_WEDGED_KEEPER
  if (std::strcmp(row().service, ZOLT_WEDGED_KEEPER) == 0) wedged_pass(keeper_);
#endif
  const program_row& r = row();
  const char* fn = function_.c_str();
  if (r.before) ZLOG_FN(sev_info, fn, r.before_line, r.before, keeper_.path());
  proc::check_execute(keeper_);
  if (r.after) ZLOG_FN(sev_info, fn, r.after_line, r.after, keeper_.path());
  if (r.pause_ms > 0) u_sleep_ms(r.pause_ms);
}

void keeper_loop(const program_row& row) { keeper_loop(plan_entry_of(row)); }

void keeper_loop(const kept_instance& plan) {
  ZOLT::sSystem::SetThreadName(plan.row->thread_name);
  // on the heap: every byte of a keeper's stack that its deepest pass
  // reaches stays resident for the thread's life
  const auto k = std::make_unique<plain_keeper>(plan);
  for (;;) k->pass();
}

void write_start_trace(const char* service, start_trace trace) {
  if (trace == start_trace::debug) {
    ZTRACE(service, __LINE__, "...");
    return;
  }
  char text[96];
  std::snprintf(text, sizeof text, "void ZOLT::ZOLTWd::%s()", service);
  ZLOG_FN(sev_info, text, __LINE__, "...");
}

void start_keeper(const program_row& row) {
  write_start_trace(row.service, row.trace);
  start_thread_retrying(row.service, [&row] { keeper_loop(row); });
}

}  // namespace zolt
