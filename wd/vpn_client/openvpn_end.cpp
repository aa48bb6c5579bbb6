// Ending the client's own OpenVPN: its child by pid, and every other copy on
// a file of the configuration folder through a pidfd held since it was found;
// SIGTERM first, SIGKILL for what outlives the grace. The VPN server's
// OpenVPN, and anything a connection's scripts left running, run on.
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/proc/held_process.h"
#include "utils/proc/shell.h"
#include "wd/telephony.h"
#include "wd/vpn_client.h"

namespace {

// How long the client's own OpenVPN has to end after SIGTERM before SIGKILL.
constexpr int kEndGraceMs = 3000;
constexpr int kEndLookMs = 100;

// The child is signalled under the link's lock, while the main thread has
// not yet cleared it after its wait: until then it is the daemon's unreaped
// child, and its pid cannot name another process. True while there is a
// child; signal 0 sends nothing.
bool signal_child(zolt::vpn_link* link, int sig) {
  if (link == nullptr) return false;
  std::lock_guard<std::mutex> held(link->lock);
  if (link->child <= 0) return false;
  if (sig != 0) zolt::shell().signal(link->child, sig);
  return true;
}

// The copies that have not ended yet.
void drop_ended(std::vector<zolt::proc::held_process>& copies) {
  copies.erase(std::remove_if(copies.begin(), copies.end(),
                              [](const zolt::proc::held_process& p) { return !p.alive(); }),
               copies.end());
}

}  // namespace

void runVpn::end_own_openvpn(zolt::vpn_link* link) const {
  const std::string args = zolt::vpn_client_args(env_.config_dir);
  // only root's OpenVPNs and those running the very file are signalled: a
  // look-alike of another user is no copy of ours
  const std::string openvpn = zolt::openvpn_program();
  std::vector<zolt::proc::held_process> copies =
      zolt::proc::hold_all_processes(zolt::kOpenvpnName, args.c_str(), openvpn.c_str());
  if (link != nullptr) {
    // the child is the link's to signal, while its pid is still its own
    std::lock_guard<std::mutex> held(link->lock);
    copies.erase(std::remove_if(copies.begin(), copies.end(),
                                [link](const zolt::proc::held_process& p) {
                                  return p.pid == link->child;
                                }),
                 copies.end());
  }
  bool child = signal_child(link, SIGTERM);
  for (const zolt::proc::held_process& p : copies) p.signal(SIGTERM);
  // OpenVPN tells its peer it leaves when asked to end; what is still there
  // after the grace is killed
  for (int waited = 0; waited < kEndGraceMs && (child || !copies.empty()); waited += kEndLookMs) {
    u_sleep_ms(kEndLookMs);
    child = signal_child(link, 0);
    drop_ended(copies);
  }
  if (child) signal_child(link, SIGKILL);
  for (const zolt::proc::held_process& p : copies) p.signal(SIGKILL);
}
