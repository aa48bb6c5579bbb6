// The supervisor's keeper operations: the plain rows of the table of programs
// (wd/programs.cpp) and the few with logic of their own.
#include "wd/supervisor.h"

#include <memory>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
#include "utils/proc/check_execute.h"
#include "wd/keeper.h"
#include "wd/program_table.h"
#include "wd/ladder.h"
#include "wd/plan.h"

namespace ZOLT {

namespace {
// A plain row's operation: its row, found when the code is compiled.
template <zolt::operation_fn operation>
void start_plain() {
  zolt::start_keeper(zolt::row_of<operation>());
}
}  // namespace

bool HaproxyInstalled() {
  return u_file_exists("/var/zolt/.etc/haproxy/haproxy-gatrel.conf") &&
         u_file_exists(zolt::row_of<&ZOLTWd::Run>(zolt::program_choice::haproxy).path);
}

void ZOLTWd::devices() { start_plain<&ZOLTWd::devices>(); }
void ZOLTWd::devices2() { start_plain<&ZOLTWd::devices2>(); }
void ZOLTWd::gatrel_messenger() { start_plain<&ZOLTWd::gatrel_messenger>(); }
void ZOLTWd::bridge() { start_plain<&ZOLTWd::bridge>(); }
void ZOLTWd::braskmonitor() { start_plain<&ZOLTWd::braskmonitor>(); }
void ZOLTWd::tocsa_cloud() { start_plain<&ZOLTWd::tocsa_cloud>(); }
void ZOLTWd::zolt_messenger() { start_plain<&ZOLTWd::zolt_messenger>(); }
void ZOLTWd::braskinternet() { start_plain<&ZOLTWd::braskinternet>(); }
void ZOLTWd::quelo_bridge() { start_plain<&ZOLTWd::quelo_bridge>(); }
void ZOLTWd::tocsa() { start_plain<&ZOLTWd::tocsa>(); }
void ZOLTWd::rinda() { start_plain<&ZOLTWd::rinda>(); }
void ZOLTWd::halvo() { start_plain<&ZOLTWd::halvo>(); }

void ZOLTWd::braskcs() {
  constexpr const zolt::program_row& row = zolt::row_of<&ZOLTWd::braskcs>();
  zolt::write_start_trace(row.service, row.trace);
  zolt::keeper_loop(row);
}

// The updater is checked for existence by the keeper itself and restarted at
// most every 15 s.
void ZOLTWd::update() {
  zolt::write_start_trace("update", zolt::start_trace::info);
  zolt::start_thread_retrying("update", [] {
    sSystem::SetThreadName("zolt-queloup");
    constexpr const zolt::program_row& row = zolt::row_of<&ZOLTWd::update>();
    // (the keeper value on the heap: a keeper's thread keeps every page of
    // stack its deepest call reached)
    const auto k = std::make_unique<zolt::proc::keeper>(
        zolt::proc::program_key{row.file_name, "", &row}, zolt::keeper_path(row, u_AppPathBin()).str());
    for (;;) {
      if (!u_file_exists(k->path())) {
        ZLOG_FN(zolt::sev_warning, "ZOLT::ZOLTWd::update()::<lambda()>", 108, "Nao existe: %s",
                k->path());
        k->note(zolt::keeper_state::phase::missing, 0, 30000);
        u_sleep_ms(30000);
        continue;
      }
      ZLOG_FN(zolt::sev_info, "ZOLT::ZOLTWd::update()::<lambda()>", 112, "Start: %s", k->path());
      zolt::proc::check_execute(*k);
      ZLOG_FN(zolt::sev_info, "ZOLT::ZOLTWd::update()::<lambda()>", 114, "Stoped: %s", k->path());
      u_sleep_ms(15000);
    }
  });
}

// The access server runs locally, or as its cloud executable when the
// installation says so: whichever the plan keeps when the keeper starts.
void ZOLTWd::gatrel() {
  zolt::write_start_trace("gatrel", zolt::start_trace::info);
  zolt::start_thread_retrying("gatrel", [] {
    constexpr const zolt::program_row& local =
        zolt::row_of<&ZOLTWd::gatrel>(zolt::program_choice::gatrel_local);
    constexpr const zolt::program_row& cloud =
        zolt::row_of<&ZOLTWd::gatrel>(zolt::program_choice::gatrel_cloud);
    const std::vector<zolt::kept_instance> locally = zolt::plan_of_row(local);
    if (!locally.empty() && !locally[0].off) zolt::keeper_loop(locally[0]);
    sSystem::SetThreadName(cloud.thread_name);
    ZLOG_FN(zolt::sev_info, zolt::function_text(cloud).c_str(), 140, "GATREL SERVER CLOUD");
    sSystem::KillAll(cloud.file_name);
    zolt::keeper_loop(zolt::plan_entry_of(cloud));
  });
}

// The access web server: one instance, or in haproxy mode one per port, as
// the plan says when the keeper starts.
void ZOLTWd::gatrel_fcgi() {
  sSystem::SetThreadName("gfcgi");
  constexpr const zolt::program_row& row = zolt::row_of<&ZOLTWd::gatrel_fcgi>(zolt::program_choice::fcgi);
  const std::vector<zolt::kept_instance> plan = zolt::plan_of_row(row);
  const std::string path = plan.empty() ? zolt::keeper_path(row, u_AppPathBin()).str() : plan[0].path;
  if (!plan.empty() && plan[0].port != 0) {
    // the rungs the memory allows, each looked at afresh as it comes
    zolt::run_instance_ladder(u_string(path), row.file_name, zolt::kGatrelFcgiRungs, 4, 2000);
    return;
  }
  ZTRACE("gatrel_fcgi", 98, "...");
  const auto k = std::make_unique<zolt::proc::keeper>(zolt::proc::program_key{row.file_name, "", &row}, path);
  for (;;) {
    zolt::proc::check_execute(*k);
    u_sleep_ms(500);
  }
}

void ZOLTWd::brasknetwork() {
  ZLOG(zolt::sev_info, 106, "...");
  sSystem::SetThreadName("bnetwork");
  constexpr const zolt::program_row& row = zolt::row_of<&ZOLTWd::brasknetwork>();
  sSystem::StartLooping(zolt::keeper_path(row, u_AppPathBin()), row.file_name, row.args, "");
}

}  // namespace ZOLT
