// zolt-wd: entry point. Initialises the framework and the log, then runs the
// mode its switches select.
#include <malloc.h>
#include <signal.h>

#include <cstring>

#include "hal/framework_init.h"
#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/log/rolling_file_sink.h"
#include "utils/service_notify.h"
#include "utils/system.h"
#include "wd/kept_programs.h"
#include "wd/limits.h"
#include "wd/metrics.h"
#include "wd/modes.h"
#include "wd/status.h"
#include "wd/supervisor.h"

namespace {

void on_hangup(int) { zolt::request_log_reopen(); }

// SIGHUP, as daemons take it: the log file is opened again at the next record,
// and nothing else changes; the daemon does not end when the terminal that
// started it closes. SA_RESTART: the calls a thread is in go on. Programs
// the daemon starts get the default again (a caught signal is reset by exec,
// and the shell seam sets it explicitly).
void reopen_log_on_hangup() {
  struct sigaction hangup {};
  hangup.sa_handler = on_hangup;
  sigemptyset(&hangup.sa_mask);
  hangup.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &hangup, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Every mode looks programs up by name under the same rules.
  zolt::register_kept_programs();
  // The status view comes before everything else: it must change nothing, not
  // even the directories and the log that start-up creates.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-status") == 0) return zolt::run_status(argv[0], false);
    if (std::strcmp(argv[i], "-status-json") == 0) return zolt::run_status(argv[0], true);
    if (std::strcmp(argv[i], "-metrics") == 0) return zolt::run_metrics(argv[0]);
  }
  // One malloc arena for all ~35 threads: they allocate little and rarely, and
  // an arena per thread would reserve 64 MiB of address space each.
  mallopt(M_ARENA_MAX, 1);
  System.Initialize(argc, argv, "zolt-wd");
  log_init();
  // The service manager's socket is the daemon's alone: taken out of the
  // environment before any program is started.
  zolt::notifier().take_environment();
  ZLOGI(615, "Build Date: %s %s", zolt_build_date, zolt_build_time);

  ZOLT::ZOLTWd wd;
  if (ZOLT::sSystem::HasArg("-stop-all")) {
    ZLOGI(618, "STOP ALL");
    zolt::stop_all();
    zolt::stop_all();
    return 0;
  }
  ZLOGI(627, "INICIANDO....");
  zolt::apply_resource_limits();

  if (ZOLT::sSystem::HasArg("-vpn-teste")) {
    // only the VPN client, for trying a connection out
    wd.wd_zolt_vpn();
    for (;;) u_sleep_ms(10000);
  }
  if (ZOLT::sSystem::HasArg("-console")) zolt::console_menu(wd);
  reopen_log_on_hangup();
  wd.Run();
}
