// The VPN server keeper: keeps an OpenVPN server running from the system's
// server configuration.
#include <sys/stat.h>

#include <cstdlib>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/proc/history.h"
#include "utils/proc/keeper_state.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
#include "wd/supervisor.h"
#include "wd/telephony.h"

namespace zolt {

namespace {
constexpr const char* kVpnServerFn = "void ZOLT::tkVpnServer()";
}  // namespace

void vpn_server_pass(start_pace& pace, const char* config) {
  if (!u_file_exists(config)) {
    ZLOG_FN(sev_info, kVpnServerFn, __LINE__, "/etc/openvpn/server.conf - O arquivo n\xe3o existe");
    keeper_state::note_missing({"openvpn", kVpnServerArgs}, 5000);
    u_sleep_ms(5000);
  } else if (const int found = ZOLT::sSystem::FindProcess("openvpn", kVpnServerArgs); found == 0) {
    if (pace.wait_left() > 0) {
      // Started less than the floor ago and gone already: a server that
      // dies at once (a configuration it rejects) is looked at again when
      // the floor has passed, not started again at once for ever.
      keeper_state::note_paced({"openvpn", kVpnServerArgs}, pace.wait_left());
      u_sleep_ms(pace.wait_left());
      return;
    }
    pace.started();
    ZLOG_FN(sev_info, kVpnServerFn, __LINE__, "Executando OPENVPN");
    // "&>" is not a redirection for /bin/sh: the server goes to the
    // background and the shell returns at once, so the next pass follows
    // without a pause and finds it running.
    proc::run_program({"openvpn", kVpnServerArgs}, "openvpn --config /etc/openvpn/server.conf &>/dev/null");
  } else {
    // -1 (the process table could not be read) counts as running too
    ZLOG_FN(sev_info, kVpnServerFn, __LINE__, "OPENVPN esta sendo executado");
    keeper_state::note_elsewhere({"openvpn", kVpnServerArgs}, found, 5000);
    u_sleep_ms(5000);
  }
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
  for (;;) zolt::vpn_server_pass(pace);
}

void ZOLTWd::tkVpnServer() {
  ZTRACE("tkVpnServer", __LINE__, "...");
  zolt::start_thread_retrying("tkVpnServer", [] { ::ZOLT::tkVpnServer(); });
}

}  // namespace ZOLT
