// The VPN client's main loop (runVpn) and its starter wd_zolt_vpn: one
// connection at a time, each on a private copy of the entry's text.
#include "wd/vpn_client.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "utils/clock.h"
#include "utils/console.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/log/trace.h"
#include "utils/proc/shell.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/waits.h"
#include "wd/supervisor.h"
#include "wd/vpn_client/config_folder.h"

namespace {

// True when the file is a regular file holding exactly `text`, byte for
// byte. Read no further than one byte past the text, never from a FIFO or
// device.
bool file_holds(const char* path, const u_string& text) {
  std::string bytes;
  return zolt::read_regular_file(path, text.length(), &bytes) == zolt::read_result::ok &&
         bytes == text.str();
}

}  // namespace

runVpn::runVpn() : runVpn(zolt::default_vpn_client_env()) {}

runVpn::runVpn(zolt::vpn_client_env env) : env_(std::move(env)) {}

void runVpn::run() {
  // what a client of an earlier run left, in the folder only when it is the
  // client's own: nothing is deleted through a link
  zolt::unique_fd folder;
  if (zolt::open_vpn_folder(env_.config_dir, false, &folder) == 0)
    zolt::remove_stale_configs(folder.get());
  zolt::start_thread_retrying("wd_zolt_vpn", [this] {
    ZOLT::sSystem::SetThreadName("vpn");
    run_01();
  });
}

void runVpn::run_01() {
  for (;;) run_pass();
}

void runVpn::stop_system_client(const u_string& text) {
  const char* path = env_.system_client_conf.c_str();
  if (!u_file_exists(path) || !file_holds(path, text)) return;
  int status = 0;
  ZOLT::sConsole::ExecuteCommand_Ex(u_string("systemctl stop openvpn"), status, false,
                                    ZOLT::sConsole::Output::Tail, zolt::kSystemctlDeadlineMs);
  // in the system's own folder only: nothing is removed through a link there
  if (const int refused = zolt::remove_in_own_folder(path); refused != 0 && refused != ENOENT)
    ZLOGE(__LINE__, "Falha ao remover %s: %s", path, std::strerror(refused));
}

zolt::unique_fd runVpn::write_config(const std::string& name) {
  zolt::unique_fd folder;
  if (const int refused = zolt::open_vpn_folder(env_.config_dir, true, &folder); refused != 0) {
    ZLOGE(__LINE__, "Diretorio da VPN recusado: %s (%s)", env_.config_dir.c_str(),
          std::strerror(refused));
    return folder;
  }
  if (const int error = zolt::write_config_file(folder.get(), name, current_text_.str()); error != 0)
    ZLOGE(__LINE__, "Falha ao gravar %s: %s", config_path_.c_str(), std::strerror(error));
  return folder;
}

// The connection's file goes with the connection, from the folder it was
// written in.
void runVpn::remove_config(const zolt::unique_fd& folder, const std::string& name) {
  if (folder) zolt::remove_config_file(folder.get(), name);
}

void runVpn::run_pass() {
  current_text_ = getCert(provisioning_, entry_id_);
  if (current_text_.empty() || entry_id_ == 0) {
    ZTRACE("run_01", __LINE__, "ERRO. CERTIFICADO INVALIDO");
    u_sleep_ms(30000);
    return;
  }
  // the old text's connection ends; the VPN server's OpenVPN runs on
  if (!applied_text_.empty() && applied_text_ != current_text_) end_own_openvpn(nullptr);
  stop_system_client(current_text_);
  applied_text_ = current_text_;
  const std::string name = "cfg-" + std::to_string(entry_id_);
  config_path_ = u_string::format("%s%s", env_.config_dir.c_str(), name.c_str());
  const zolt::unique_fd folder = write_config(name);

  // the watcher works on copies: nothing of this object is written by both
  link_ = std::make_shared<zolt::vpn_link>();
  const int rc = zolt::start_thread([this, link = link_, applied = applied_text_, fault = last_fault_] {
    monitorCertChanges(link, applied, fault);
  });
  if (rc != 0) {
    // no connection without its watcher: nothing would ever end it
    ZLOGE(__LINE__, "Falha ao iniciar o monitor da VPN: %s", std::strerror(rc));
    link_.reset();
    remove_config(folder, name);
    u_sleep_ms(30000);
    return;
  }
  run_Vpn(config_path_.c_str());
  remove_config(folder, name);
  wait_for_watcher();
}

// One watcher at a time: the next connection starts after this one's has
// ended its OpenVPN, which takes at most the grace of the end and a look.
void runVpn::wait_for_watcher() {
  {
    zolt::waits::wait_scope waiting(
        "watcher", zolt::clock().monotonic_ms() + zolt::waits::kWorkBoundMs);
    std::unique_lock<std::mutex> held(link_->lock);
    link_->ended.wait(held, [this] { return link_->done; });
    last_fault_ = link_->fault;
  }
  link_.reset();
}

namespace ZOLT {

void ZOLTWd::wd_zolt_vpn() {
  ZTRACE("wd_zolt_vpn", __LINE__, "...");
  // One client per process, living as long as the process.
  static runVpn* const client = [] {
    runVpn* c = new runVpn();
    c->run();
    return c;
  }();
  (void)client;
}

}  // namespace ZOLT
