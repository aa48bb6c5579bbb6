// One connection's OpenVPN, run again and again as a keeper of the one
// step until the connection's watcher stops it.
#include <cerrno>
#include <mutex>

#include "utils/log/logger.h"
#include "utils/proc/find_kept.h"
#include "utils/proc/keeper_step.h"
#include "utils/proc/shell.h"
#include "utils/waits.h"
#include "wd/keeper.h"
#include "wd/program_table.h"
#include "wd/telephony.h"
#include "wd/vpn_client.h"

namespace {
// The record of an OpenVPN that keeps ending at once.
constexpr const char* kRunVpnFn = "void runVpn::run_Vpn(const char*)";
constexpr int kRunningLine = 250;
constexpr int kShortRunLine = 236;
constexpr int kRefusedLine = 292;
}  // namespace

namespace zolt {

namespace {

// The client's OpenVPN: no file test (the configuration is the client's
// own), 5 s for a running copy, and a start less than the floor after the
// last waits the rest of the floor: an OpenVPN that ends at once (a
// configuration it rejects, a peer that refuses) is started again after a
// pause, not in a tight loop, and one record says so until a run lasts.
constexpr proc::keeper_timing kVpnClientTiming{.elsewhere_ms = 5000,
                                               .floor = proc::floor_rule::before_start,
                                               .tests_executable = false,
                                               .tests_file = false};

const proc::keeper_records kVpnClientRecords{
    kRunVpnFn,
    {},
    {},
    {sev_info, kRunningLine, "JA ESTA RODANDO", false},
    {sev_warning, kShortRunLine,
     "OPENVPN terminou em menos de %d s (status %d): nova tentativa a cada %d s", false},
    {sev_error, kRefusedLine, "Falha ao iniciar OPENVPN: %s", false}};

// One connection's OpenVPN, as a keeper of the one step.
class vpn_client_job : public proc::keeper_job {
 public:
  vpn_client_job(vpn_link& link, const u_string& command)
      : keeper_job(kVpnClientTiming, kVpnClientRecords), link_(link), command_(command) {}

  void say(proc::keeper& k, const proc::keeper_decision& d) override {
    if (d.action != proc::keeper_action::wait_floor) return keeper_job::say(k, d);
    // once a burst, and not for a start the system refused (its own record)
    if (k.floor_said || k.last_status == -1) return;
    const proc::wait_record& r = records().floor;
    ZLOG_FN(r.severity, records().function, r.line, r.text, kStartFloorMs / 1000, k.last_status,
            kStartFloorMs / 1000);
  }

  // Looked for before every start: a configuration with "daemon" sends
  // OpenVPN to the background at once, and that copy is the connection.
  // -1 (the process table could not be read) counts as running too: an
  // OpenVPN started on every look would pile up connections.
  int look_up(proc::keeper& k) override {
    return proc::find_kept_by_command_line(command_.c_str(), kOpenvpnName, k.executable(),
                                           k.last_found(), k.query());
  }

  int start(proc::keeper& k) override {
    long pid = -1;
    int spawn_error = 0;
    {
      // started under the link's lock: once the watcher has given its
      // reason, no OpenVPN starts that it would not see
      std::lock_guard<std::mutex> held(link_.lock);
      if (link_.reason != nullptr) return proc::kStartWithdrawn;
      // Its output goes to /dev/null: nothing is read, so a helper its
      // scripts leave in the background, holding that output, holds nothing
      // here; and OpenVPN's complaints, which may quote a configuration that
      // holds private keys, are kept nowhere.
      pid = shell().spawn(command_.c_str(), spawn_output::discard);
      spawn_error = errno;
      if (pid > 0) link_.child = pid;
    }
    const proc::start_mark mark = k.started(pid > 0 ? pid : 0);
    int status = -1;
    if (pid > 0) {
      // its end is known from the process itself, by its pid
      waits::wait_scope waiting("program", -1, pid);
      status = shell().wait(pid);
      std::lock_guard<std::mutex> held(link_.lock);
      link_.child = 0;
    }
    k.ended(mark, status);
    errno = pid > 0 ? 0 : spawn_error;
    return status;
  }

 private:
  vpn_link& link_;
  const u_string& command_;
};

}  // namespace

}  // namespace zolt

void runVpn::run_Vpn(const char* config_path) {
  if (!link_) return;  // a connection runs only with its watcher
  const u_string command = u_string::format("%s --config %s", zolt::kOpenvpnName, config_path);
  // the client's row as the plan in force lists it: its arguments name the
  // configuration folder, its path is the OpenVPN the shell starts (one of
  // another user counts only when it runs this file, as an OpenVPN with
  // "user nobody" does). A plan built while there was no entry lists the row
  // off; the connection runs all the same, as the entry read here says.
  constexpr const zolt::program_row& row =
      zolt::row_of<&ZOLT::ZOLTWd::wd_zolt_vpn>(zolt::program_choice::vpn_client);
  zolt::proc::keeper k =
      zolt::keeper_of(env_.plan_entry ? env_.plan_entry() : zolt::plan_entry_of(row));
  zolt::vpn_client_job job(*link_, command);
  while (!stopping()) zolt::proc::keeper_step(k, job);
}

