// The media and video keepers: lumar and its cloud executable's keeper
// tkLUMARs_CS, lumar2 under wine, okalo with its one-way switch to the cloud
// executable, and okalolpr.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/proc/check_execute.h"
#include "utils/proc/keeper_step.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
#include "wd/keeper.h"
#include "wd/plan.h"
#include "wd/program_table.h"
#include "wd/media.h"
#include "wd/supervisor.h"

namespace zolt {

const ladder_rung kLumarRungs[4] = {{0, 59002, "-port %d"},
                                    {4 * kGiB, 59003, "-port %d -only-detect"},
                                    {8 * kGiB, 59004, "-port %d -only-detect"},
                                    {16 * kGiB, 59005, "-port %d -only-detect"}};

u_string lumar2_start_command(const char* wine) {
  return u_string(wine) + " \"c:/zolt/app/vindel/bin/lumar2.exe\"";
}

void lumar2_pass(proc::keeper& k, const char* program) {
  const char* wine = k.path();
  if (!u_file_exists(wine)) {
    ZTRACE("lumar2", 34, "WINE n\xe3o existe");
    k.note(keeper_state::phase::missing, 0, 30000);
    u_sleep_ms(30000);
    return;
  }
  // an empty program is a copy that has not finished, not a program
  if (u_file_size(program) <= 0) {
    ZTRACE("lumar2", 40, "lumar2 n\xe3o existe");
    k.note(keeper_state::phase::missing, 0, 30000);
    u_sleep_ms(30000);
    return;
  }
  // Set in the supervisor's own environment on purpose: wine reads them from
  // there, and every program started from now on, by any keeper, inherits
  // them too.
  // Set once: other threads read the environment whenever they start a shell.
  static std::once_flag wine_environment;
  std::call_once(wine_environment, [] {
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEPREFIX", "/zolt/app/win", 1);
  });
  const u_string command = lumar2_start_command(wine);
  ZTRACE("lumar2", 54, "EXECUTANDO: %s\r\n", command.c_str());
  k.pace().started();
  const int status = proc::run_program(k, command.c_str());
  proc::after_run(k, nullptr, status, errno, 100, proc::sleep_kind::sleep);
}

}  // namespace zolt

void tkLUMARs_CS() {
  ZOLT::sSystem::SetThreadName("zolt-lumar-cs");
  constexpr const zolt::program_row& row =
      zolt::row_of<&ZOLT::ZOLTWd::lumar>(zolt::program_choice::lumar_cloud);
  ZOLT::sSystem::SetThreadName("LUMARCS");
  // (the flag polled every 5 s: a file that did not change is not read again)
  zolt::deployment_settings_poll settings;
  if (!settings.current().cloud_lumar) {
    while (!settings.current().cloud_lumar) u_sleep_ms(5000);
    zolt::replan();
  }
  // the plan's instance: one, or in haproxy mode a ladder of one rung
  const std::vector<zolt::kept_instance> plan = zolt::plan_of_row(row);
  const u_string path(plan.empty() ? zolt::keeper_path(row, u_AppPathBin()).str() : plan[0].path);
  if (!plan.empty() && plan[0].port != 0) {
    zolt::run_instance_ladder(path, row.file_name, zolt::kLumarRungs, 1, 0);
    return;
  }
  // No running test: a new copy starts each time the previous one ends.
  char command[512];
  std::snprintf(command, sizeof command, "%s  > /dev/null 2>&1", path.c_str());
  zolt::proc::keeper k({row.file_name, row.args, &row}, path.str());
  for (;;) {
    ZTRACE("tkLUMARs_CS", 77, "EXECUTANDO:\r\n%s", command);
    k.pace().started();
    const int status = zolt::proc::run_program(k, command);
    zolt::proc::after_run(k, nullptr, status, errno, 500, zolt::proc::sleep_kind::sleep);
  }
}

namespace ZOLT {

// The media program: nothing when the deployment runs it in the cloud (the
// flag is read once, here), one instance, or behind haproxy one per port.
void ZOLTWd::lumar() {
  sSystem::SetThreadName("lumar");
  constexpr const zolt::program_row& row =
      zolt::row_of<&ZOLTWd::lumar>(zolt::program_choice::lumar_local);
  zolt::start_thread_retrying("tkLUMARs_CS", ::tkLUMARs_CS);
  // what the plan keeps of the local program: nothing in the cloud, one
  // instance, or in haproxy mode the rungs of its ladder
  const std::vector<zolt::kept_instance> plan = zolt::plan_of_row(row);
  if (plan.empty() || plan[0].off) return;
  const std::string& path = plan[0].path;
  if (plan[0].port == 0) {
    ZTRACE("lumar", 94, "...");
    const auto k = std::make_unique<zolt::proc::keeper>(zolt::key_of(plan[0]), path);
    for (;;) {
      zolt::proc::check_execute(*k);
      u_sleep_ms(500);
    }
  }
  zolt::run_instance_ladder(u_string(path), row.file_name, zolt::kLumarRungs, 4, 5);
}

void ZOLTWd::tkLUMARs_CS() { zolt::start_thread_retrying("tkLUMARs_CS", ::tkLUMARs_CS); }

void ZOLTWd::lumar2() {
  zolt::start_thread_retrying("lumar2", [] {
    sSystem::SetThreadName("lumar2");
    constexpr const zolt::program_row& row = zolt::row_of<&ZOLTWd::lumar2>();
    zolt::proc::keeper k({row.file_name, row.args, &row}, row.path);
    for (;;) zolt::lumar2_pass(k);
  });
}

// The video program, until the deployment moves it to the cloud; then only
// the cloud executable, for good.
void ZOLTWd::okalo() {
  zolt::write_start_trace("okalo", zolt::start_trace::info);
  zolt::start_thread_retrying("okalo", [] {
    constexpr const zolt::program_row& local =
        zolt::row_of<&ZOLTWd::okalo>(zolt::program_choice::okalo_local);
    constexpr const zolt::program_row& cloud =
        zolt::row_of<&ZOLTWd::okalo>(zolt::program_choice::okalo_cloud);
    const std::string cloud_function = zolt::function_text(cloud);
    sSystem::SetThreadName("okalo");
    {
      const zolt::kept_instance locally = zolt::plan_entry_of(local);
      const auto k = std::make_unique<zolt::proc::keeper>(zolt::key_of(locally), locally.path);
      zolt::deployment_settings_poll settings;
      for (;;) {
        ZLOG_FN(zolt::sev_info, cloud_function.c_str(), 124, "...");
        if (settings.current().cloud_okalo) break;
        zolt::proc::check_execute(*k);
      }
    }
    // from now on the plan keeps the cloud executable
    zolt::replan();
    zolt::keeper_loop(zolt::plan_entry_of(cloud));
  });
}

void ZOLTWd::okalolpr() { zolt::start_keeper(zolt::row_of<&ZOLTWd::okalolpr>()); }

}  // namespace ZOLT
