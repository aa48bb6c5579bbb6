// The run sequence: prepare the machine, start every keeper, then watch them.
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/clock.h"
#include "utils/console.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/proc/provenance.h"
#include "utils/proc/book.h"
#include "utils/waits.h"
#include "utils/proc/shell.h"
#include "utils/service_notify.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "wd/boot_lock.h"
#include "utils/log/trace.h"
#include "wd/program_table.h"
#include "wd/metrics.h"
#include "wd/plan.h"
#include "wd/run_sequence.h"
#include "wd/supervisor.h"
#include "wd/watch.h"

namespace zolt {

boot_script choose_boot_script(const std::string& server_type) {
  if (is_cloud_client(server_type))
    return {"/var/zolt/bin/init_nuvem_cliente.sh", "/run/lock/zoltinit_nuvem_cliente", 307};
  return {"/var/zolt/bin/init.sh", "/run/lock/zoltinit", 317};
}

u_string lock_text(const boot_script& script, const u_datetime& ended) {
  return u_string::format("Executado: %s em: %s", script.path, u_datetime::Compact(ended).c_str());
}

bool boot_script_due(const boot_script& script) {
  std::string fault;
  return u_file_exists(script.path) &&
         !boot_mark_present(script.mark_dir, script.lock, proc::current_boot_id()) &&
         look_at_boot_lock(script.lock, &fault) != boot_lock::done;
}

void run_boot_script_once(const boot_script& script) {
  if (!u_file_exists(script.path)) return;
  // /run/lock is every user's to write: what they put there cannot make the
  // script run again, since the mark in the daemon's own folder says it ran
  const std::string boot_id = proc::current_boot_id();
  if (boot_mark_present(script.mark_dir, script.lock, boot_id)) return;
  std::string fault;
  switch (look_at_boot_lock(script.lock, &fault)) {
    case boot_lock::done:
      return;
    case boot_lock::foreign:
      // not the daemon's own lock: the script runs, and its lock replaces it
      ZLOG_FN(sev_warning, "void ZOLT::ZOLTWd::Run()", __LINE__, "Trava de boot recusada: %s (%s)",
              script.lock, fault.c_str());
      break;
    case boot_lock::absent:
      break;
  }
  ZLOG_FN(sev_info, "void ZOLT::ZOLTWd::Run()", script.record_line, "Executando: %s", script.path);
  ZOLT::sConsole::ExecuteCommand(script.path);
  const u_string text = lock_text(script, u_datetime::Now());
  if (const int error = write_boot_mark(script.mark_dir, script.lock, boot_id); error != 0)
    ZLOG_FN(sev_error, "void ZOLT::ZOLTWd::Run()", __LINE__, "Falha ao gravar %s/%s: %s",
            script.mark_dir, boot_mark_name(script.lock, boot_id).c_str(), std::strerror(error));
  if (const int error = write_boot_lock(script.lock, text); error != 0)
    ZLOG_FN(sev_error, "void ZOLT::ZOLTWd::Run()", __LINE__, "Falha ao gravar %s: %s", script.lock,
            std::strerror(error));
}

void start_all_keepers(ZOLT::ZOLTWd& wd) {
  for (const start_entry* step = start_steps_begin(); step != start_steps_end(); ++step) {
    u_sleep_ms(150);
    if (step->form == start_form::own_thread) {
      void (ZOLT::ZOLTWd::*operation)() = step->operation;
      start_thread_retrying(step->name, [&wd, operation] { (wd.*operation)(); });
    } else {
      (wd.*(step->operation))();
    }
  }
}

}  // namespace zolt

namespace ZOLT {

void ZOLTWd::Run() {
  // the main thread is watched like a keeper, but for the boot script
  zolt::waits::thread_scope main_thread("main", true);
  ZLOGI(296, "ZOLT-WD - Iniciado. ConfigFile: %s", Files::GATREL_ConfigFileName().c_str());
  // whose processes the look-ups trust, said once where it is the narrow rule
  zolt::proc::record_trust_at_start();
  // from now on each start and end is published for the status view
  zolt::proc::publish_history(zolt::proc::kHistoryDir);
  // the node exporter's file at once, before anything that can wait: a fleet
  // sees this start even if the boot script never ends
  zolt::publish_metrics_file(zolt::collect_own_status());
  const zolt::boot_script script =
      zolt::choose_boot_script(zolt::read_deployment_settings().server_type);
  // Ready before the first command and the boot script: a service manager
  // that does not answer systemctl, or a long script, is no start time-out.
  // Until the main thread watches, a thread of its own does, and it pings
  // while the main thread waits in a command (which ends at its deadline).
  zolt::notifier().send(zolt::boot_script_due(script) ? "READY=1\nSTATUS=boot script running"
                                                      : "READY=1\nSTATUS=starting keepers");
  {
    zolt::startup_watch watching;
    zolt::run_command(
        "systemctl mask sleep.target suspend.target hibernate.target hybrid-sleep.target > "
        "/dev/null 2>&1",
        zolt::kSystemctlDeadlineMs);
    {
      zolt::waits::exempt_scope as_long_as_it_takes;
      zolt::run_boot_script_once(script);
    }
    // the script may have installed what the plan chooses by (haproxy, the
    // telephony layout, the connector's script): the keepers' plan, and the
    // views' from now on, is built from the machine as the script left it
    zolt::replan();
    zolt::notifier().send("STATUS=starting keepers");
    if (HaproxyInstalled()) {
      constexpr const zolt::program_row& haproxy =
          zolt::row_of<&ZOLTWd::Run>(zolt::program_choice::haproxy);
      sSystem::StartLooping(haproxy.path, haproxy.file_name, haproxy.args, "");
    }
    zolt::start_all_keepers(*this);
    ZTRACE("Run", 421, "...");
  }
  // the watch without a stop never returns
  for (;;) zolt::run_watch(nullptr);
}

}  // namespace ZOLT
