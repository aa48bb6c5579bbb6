// The media and video keepers: lumar and its cloud executable's keeper
// tkLUMARs_CS, lumar2 under wine, okalo with its one-way switch to the cloud
// executable, and okalolpr.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/proc/history.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
#include "wd/keeper.h"
#include "wd/services.h"
#include "wd/supervisor.h"

namespace zolt {

const ladder_rung kLumarRungs[4] = {{0, 59002, "-port %d"},
                                    {4 * kGiB, 59003, "-port %d -only-detect"},
                                    {8 * kGiB, 59004, "-port %d -only-detect"},
                                    {16 * kGiB, 59005, "-port %d -only-detect"}};

u_string lumar2_start_command(const char* wine) {
  return u_string(wine) + " \"c:/zolt/app/vindel/bin/lumar2.exe\"";
}

void lumar2_pass(const char* wine, const char* program) {
  if (!u_file_exists(wine)) {
    ZTRACE("lumar2", __LINE__, "WINE n\xe3o existe");
    u_sleep_ms(30000);
    return;
  }
  // an empty program is a copy that has not finished, not a program
  if (u_file_size(program) <= 0) {
    ZTRACE("lumar2", __LINE__, "lumar2 n\xe3o existe");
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
  ZTRACE("lumar2", __LINE__, "EXECUTANDO: %s\r\n", command.c_str());
  proc::run_program({"lumar2.exe", ""}, command.c_str());
  u_sleep_ms(100);
}

}  // namespace zolt

void tkLUMARs_CS() {
  ZOLT::sSystem::SetThreadName("zolt-lumar-cs");
  const u_string path = ZOLT::Files::ZOLTCS_BinPath("zolt-lumar-cs.exe");
  ZOLT::sSystem::SetThreadName("LUMARCS");
  while (!zolt::read_deployment_settings().cloud_lumar) u_sleep_ms(5000);
  if (ZOLT::HaproxyInstalled()) {
    // a ladder of one rung
    char args[32];
    std::snprintf(args, sizeof args, "-port %d", 59002);
    ZOLT::sSystem::StartLooping(path, "zolt-lumar-cs.exe", args, "");
    return;
  }
  // No running test: a new copy starts each time the previous one ends.
  char command[512];
  std::snprintf(command, sizeof command, "%s  > /dev/null 2>&1", path.c_str());
  for (;;) {
    ZTRACE("tkLUMARs_CS", __LINE__, "EXECUTANDO:\r\n%s", command);
    zolt::proc::run_program({"zolt-lumar-cs.exe", ""}, command);
    u_sleep_ms(500);
  }
}

namespace ZOLT {

// The media program: nothing when the deployment runs it in the cloud (the
// flag is read once, here), one instance, or behind haproxy one per port.
void ZOLTWd::lumar() {
  sSystem::SetThreadName("lumar");
  char path[256];
  std::snprintf(path, sizeof path, "%s%s", u_AppPathBin(), "lumar.exe");
  zolt::start_thread_retrying("tkLUMARs_CS", ::tkLUMARs_CS);
  if (zolt::read_deployment_settings().cloud_lumar) return;
  if (!HaproxyInstalled()) {
    ZTRACE("lumar", __LINE__, "...");
    for (;;) {
      sSystem::CheckExecute(path, "lumar.exe", nullptr);
      u_sleep_ms(500);
    }
  }
  zolt::run_instance_ladder(path, "lumar.exe", zolt::kLumarRungs, 4, 5);
}

void ZOLTWd::tkLUMARs_CS() { zolt::start_thread_retrying("tkLUMARs_CS", ::tkLUMARs_CS); }

void ZOLTWd::lumar2() {
  zolt::start_thread_retrying("lumar2", [] {
    sSystem::SetThreadName("lumar2");
    for (;;) zolt::lumar2_pass();
  });
}

// The video program, until the deployment moves it to the cloud; then only
// the cloud executable, for good.
void ZOLTWd::okalo() {
  zolt::write_start_trace("okalo", zolt::start_trace::info);
  zolt::start_thread_retrying("okalo", [] {
    static const zolt::keeper_row cloud = {
        "okalo", "zolt-okalo-cs", zolt::keeper_dir::zolt_cs, "zolt-okalo-cs.exe",
        zolt::start_trace::info, nullptr, 0, nullptr, 0, 0, "ZOLT::ZOLTWd::okalo()::<lambda()>"};
    sSystem::SetThreadName("okalo");
    char path[256];
    std::snprintf(path, sizeof path, "%s%s", u_AppPathBin(), "okalo.exe");
    for (;;) {
      ZLOG_FN(zolt::sev_info, cloud.function_text, __LINE__, "...");
      if (zolt::read_deployment_settings().cloud_okalo) break;
      sSystem::CheckExecute(path, "okalo.exe", nullptr);
    }
    zolt::keeper_loop(cloud);
  });
}

void ZOLTWd::okalolpr() {
  static const zolt::keeper_row row = {
      "okalolpr", "okalolpr", zolt::keeper_dir::app_bin, "okalolpr.exe", zolt::start_trace::info,
      "...", __LINE__, nullptr, 0, 0, "ZOLT::ZOLTWd::okalolpr()::<lambda()>"};
  zolt::start_keeper(row);
}

}  // namespace ZOLT
