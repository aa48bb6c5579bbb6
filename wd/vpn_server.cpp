// The VPN server keeper: keeps an OpenVPN server running from the system's
// server configuration.
#include <sys/stat.h>

#include <cstdlib>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/history.h"
#include "utils/proc/keeper_step.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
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
constexpr proc::keeper_timing kVpnServerTiming{5000, 0, 5000, 0, 0, proc::floor_rule::before_start, false};

const proc::keeper_records kVpnServerRecords{
    kVpnServerFn,
    {sev_info, 26, "/etc/openvpn/server.conf - O arquivo n\xe3o existe"},
    {},
    {sev_info, 46, "OPENVPN esta sendo executado"}};

class vpn_server_job : public proc::keeper_job {
 public:
  vpn_server_job(const char* config, const char* openvpn)
      : keeper_job({kOpenvpnName, kVpnServerArgs}, config, kVpnServerTiming, kVpnServerRecords),
        openvpn_(openvpn) {}
  int start() override {
    ZLOG_FN(sev_info, kVpnServerFn, 39, "Executando OPENVPN");
    return proc::run_program(key(), "openvpn --config /etc/openvpn/server.conf &>/dev/null");
  }
  // the path is the configuration; the program is the OpenVPN the shell finds
  const char* executable() const override { return openvpn_; }

 private:
  const char* openvpn_;
};

}  // namespace

void vpn_server_pass(start_pace& pace, const char* config, const char* openvpn) {
  // (-1, a process table that cannot be read, counts as running too)
  const std::string found = openvpn ? std::string() : openvpn_program();
  vpn_server_job job(config, openvpn ? openvpn : found.c_str());
  proc::keeper_step(job, pace);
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
    const std::string candidate = dir + "/openvpn";
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "openvpn";
}

}  // namespace zolt

namespace ZOLT {

void tkVpnServer() {
  sSystem::SetThreadName("OpenVpnS");
  zolt::start_pace pace;
  // the OpenVPN the shell would start, found once
  const std::string openvpn = zolt::openvpn_program();
  for (;;) zolt::vpn_server_pass(pace, zolt::kVpnServerConfig, openvpn.c_str());
}

void ZOLTWd::tkVpnServer() {
  ZTRACE("tkVpnServer", 79, "...");
  zolt::start_thread_retrying("tkVpnServer", [] { ::ZOLT::tkVpnServer(); });
}

}  // namespace ZOLT
