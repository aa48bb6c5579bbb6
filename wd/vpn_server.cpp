// The VPN server keeper: keeps an OpenVPN server running from the system's
// server configuration.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/keeper_step.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
#include "wd/keeper.h"
#include "wd/program_table.h"
#include "wd/supervisor.h"
#include "wd/telephony.h"

namespace zolt {

namespace {
constexpr const char* kVpnServerFn = "void ZOLT::tkVpnServer()";
}  // namespace

namespace {

// No configuration 5 s, running 5 s, a start less than the floor after the
// last the rest of the floor (a server that dies at once, a configuration it
// rejects), and no pause after a start: "&>" is not a redirection for
// /bin/sh, so the server goes to the background and the shell returns at
// once; the next pass follows and finds it running.
constexpr proc::keeper_timing kVpnServerTiming{.missing_ms = 5000,
                                               .elsewhere_ms = 5000,
                                               .floor = proc::floor_rule::before_start,
                                               .tests_executable = false};

const proc::keeper_records kVpnServerRecords{
    kVpnServerFn,
    {sev_info, 26, "/etc/openvpn/server.conf - O arquivo n\xe3o existe"},
    {},
    {sev_info, 46, "OPENVPN esta sendo executado"},
    {},
    {}};

class vpn_server_job : public proc::keeper_job {
 public:
  vpn_server_job() : keeper_job(kVpnServerTiming, kVpnServerRecords) {}
  int start(proc::keeper& k) override {
    ZLOG_FN(sev_info, kVpnServerFn, 39, "Executando OPENVPN");
    // "openvpn --config /etc/openvpn/server.conf &>/dev/null"
    char command[128];
    std::snprintf(command, sizeof command, "%s %s &>/dev/null", kOpenvpnName, kVpnServerArgs);
    return proc::run_program(k, command);
  }
};

}  // namespace

void vpn_server_pass(proc::keeper& k) {
  // (-1, a process table that cannot be read, counts as running too)
  vpn_server_job job;
  proc::keeper_step(k, job);
}

std::string openvpn_program() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t from = 0; from <= dirs.size();) {
    size_t colon = dirs.find(':', from);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string dir = dirs.substr(from, colon - from);
    from = colon + 1;
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + kOpenvpnName;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return kOpenvpnName;
}

}  // namespace zolt

namespace ZOLT {

void tkVpnServer() {
  sSystem::SetThreadName("OpenVpnS");
  // its file is the configuration; its program the OpenVPN the shell would
  // start, as the plan in force found it
  constexpr const zolt::program_row& row =
      zolt::row_of<&ZOLTWd::tkVpnServer>(zolt::program_choice::openvpn);
  zolt::proc::keeper k = zolt::keeper_of(zolt::plan_entry_of(row));
  for (;;) zolt::vpn_server_pass(k);
}

void ZOLTWd::tkVpnServer() {
  ZTRACE("tkVpnServer", 79, "...");
  zolt::start_thread_retrying("tkVpnServer", [] { ::ZOLT::tkVpnServer(); });
}

}  // namespace ZOLT
