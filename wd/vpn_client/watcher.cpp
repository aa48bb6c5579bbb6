// A connection's watcher: compares the entry with the one the connection was
// started with every 60 s, and stops the connection when it changes or goes.
#include <memory>
#include <mutex>
#include <string>

#include "utils/clock.h"
#include "utils/log/trace.h"
#include "utils/system.h"
#include "wd/vpn_client.h"

void runVpn::monitorCertChanges(std::shared_ptr<zolt::vpn_link> link, u_string applied,
                                std::string fault) {
  ZOLT::sSystem::SetThreadName("vpn-watch");
  nlohmann::json provisioning;
  int id = 0;
  const char* message = nullptr;
  while (message == nullptr) {
    u_sleep_ms(60000);
    const u_string text = read_entry(provisioning, id, fault);
    if (text.empty() || id == 0)
      message = "ERRO. CERTIFICADO INVALIDO ou DESATIVADO";
    else if (text != applied)
      message = "ERRO. CERTIFICADO ALTERADO";
  }
  ZTRACE("monitorCertChanges", __LINE__, "%s", message);
  {
    std::lock_guard<std::mutex> held(link->lock);
    link->reason = message;
    link->fault = fault;
  }
  // only the connection's own OpenVPN: the VPN server's runs on
  end_own_openvpn(link.get());
  {
    std::lock_guard<std::mutex> held(link->lock);
    link->done = true;
  }
  link->ended.notify_all();
}

bool runVpn::stopping() const {
  std::lock_guard<std::mutex> held(link_->lock);
  return link_->reason != nullptr;
}
