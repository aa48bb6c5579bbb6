// The VPN client (runVpn) and its starter wd_zolt_vpn.
#include "wd/vpn_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "utils/clock.h"
#include "utils/console.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/paths.h"
#include "utils/proc/history.h"
#include "utils/proc/start_pace.h"
#include "utils/settings.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
#include "utils/unique_dir.h"
#include "utils/unique_fd.h"
#include "wd/supervisor.h"

namespace {
// The record of an OpenVPN that keeps ending at once.
constexpr const char* kRunVpnFn = "void runVpn::run_Vpn(const char*)";
constexpr int kShortRunLine = 236;
}  // namespace

namespace zolt {

namespace {

void add_fault(std::string& faults, const char* fault) {
  if (!faults.empty()) faults += "; ";
  faults += fault;
}

// The directory that holds the configuration files: created 0700, and made
// 0700 again when someone widened it. A symbolic link or a directory of
// another owner is refused (-1): the keys would not be ours to protect.
int make_private_dir(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) u_mkdir_chain(u_string(path.substr(0, slash)), true);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return -1;
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return -1;
  return 0;
}

// True when the file is a regular file holding exactly `text`, byte for
// byte. Read no further than one byte past the text, never from a FIFO or
// device.
bool file_holds(const char* path, const u_string& text) {
  std::string bytes;
  return read_regular_file(path, text.length(), &bytes) == read_result::ok && bytes == text.str();
}

// Configuration files a client of an earlier run left behind (it was
// killed while connected): private keys with no connection to serve.
void remove_stale_configs(const std::string& dir) {
  unique_dir d(::opendir(dir.c_str()));
  if (!d) return;
  while (const dirent* e = ::readdir(d.get()))
    if (std::strncmp(e->d_name, "cfg-", 4) == 0) ::unlinkat(dirfd(d.get()), e->d_name, 0);
}

}  // namespace

vpn_entry parse_vpn_entry(const nlohmann::json& doc) {
  vpn_entry none;
  if (!doc.is_object()) return none;
  const auto vpn = doc.find("vpn");
  if (vpn == doc.end() || vpn->is_null()) return none;
  if (!vpn->is_object()) {
    none.fault = "\"vpn\" deve ser um objeto";
    return none;
  }
  vpn_entry e;
  const auto id = vpn->find("id");
  if (id != vpn->end() && !id->is_null()) {
    if (!id->is_number_integer())
      add_fault(e.fault, "\"vpn.id\" deve ser um numero inteiro");
    else if (id->is_number_unsigned() ? id->get<uint64_t>() > static_cast<uint64_t>(INT_MAX)
                                      : id->get<int64_t>() < INT_MIN || id->get<int64_t>() > INT_MAX)
      add_fault(e.fault, "\"vpn.id\" fora do intervalo");
    else
      e.id = static_cast<int>(id->get<int64_t>());
  }
  const auto config = vpn->find("config");
  if (config != vpn->end() && !config->is_null()) {
    if (!config->is_string())
      add_fault(e.fault, "\"vpn.config\" deve ser texto");
    else
      e.text = config->get<std::string>();
  }
  if (!e.fault.empty() || e.id == 0 || e.text.empty()) {
    none.fault = e.fault;
    return none;
  }
  return e;
}

vpn_client_env default_vpn_client_env() {
  return {[] { return read_provisioning(); }, ZOLT::sPath::GetAllUsersDataPath("vpn").str(),
          "/etc/openvpn/client.conf"};
}

std::string vpn_client_args(const std::string& config_dir) { return "--config " + config_dir; }

}  // namespace zolt

runVpn::runVpn() : runVpn(zolt::default_vpn_client_env()) {}

runVpn::runVpn(zolt::vpn_client_env env) : env_(std::move(env)) {}

void runVpn::run() {
  zolt::remove_stale_configs(env_.config_dir);
  zolt::start_thread_retrying("wd_zolt_vpn", [this] {
    ZOLT::sSystem::SetThreadName("vpn");
    run_01();
  });
}

void runVpn::run_01() {
  for (;;) run_pass();
}

u_string runVpn::getCert(nlohmann::json& provisioning, int& id) {
  provisioning = env_.read_provisioning ? env_.read_provisioning() : nlohmann::json();
  zolt::vpn_entry entry = zolt::parse_vpn_entry(provisioning);
  // one record per fault, not one every 60 s while it stays
  if (entry.fault != last_fault_ && !entry.fault.empty())
    ZLOGE(__LINE__, "Erro no arquivo de provisionamento %s: %s", zolt::provisioning_path().c_str(),
          entry.fault.c_str());
  last_fault_ = entry.fault;
  id = entry.id;
  return u_string(std::move(entry.text));
}

void runVpn::stop_system_client(const u_string& text) {
  const char* path = env_.system_client_conf.c_str();
  if (!u_file_exists(path) || !zolt::file_holds(path, text)) return;
  ZOLT::sConsole::ExecuteCommand_Ex(u_string("systemctl stop openvpn"));
  u_file_remove(path);
}

void runVpn::write_config() {
  if (zolt::make_private_dir(env_.config_dir) != 0) {
    ZLOGE(__LINE__, "Diretorio da VPN recusado: %s", env_.config_dir.c_str());
    return;
  }
  // created 0600 from the start: the keys are never readable by others,
  // not even for the moment between creating and narrowing the file
  if (u_file_write(config_path_, current_text_, 0600) != 0)
    ZLOGE(__LINE__, "Falha ao gravar %s: %s", config_path_.c_str(), std::strerror(errno));
}

void runVpn::run_pass() {
  current_text_ = getCert(provisioning_, entry_id_);
  if (current_text_.empty() || entry_id_ == 0) {
    ZTRACE("run_01", __LINE__, "ERRO. CERTIFICADO INVALIDO");
    u_sleep_ms(30000);
    return;
  }
  if (!applied_text_.empty() && applied_text_ != current_text_) ZOLT::sSystem::KillAll("openvpn");
  stop_system_client(current_text_);
  applied_text_ = current_text_;
  config_path_ = u_string::format("%scfg-%d", env_.config_dir.c_str(), entry_id_);
  write_config();

  stop_.store(false);
  stop_seen_.store(false);
  watcher_active_.store(true);
  const int rc = zolt::start_thread([this] { monitorCertChanges(); });
  if (rc != 0) {
    // no connection without its watcher: nothing would ever end it
    watcher_active_.store(false);
    ZLOGE(__LINE__, "Falha ao iniciar o monitor da VPN: %s", std::strerror(rc));
    u_file_remove(config_path_);
    u_sleep_ms(30000);
    return;
  }
  run_Vpn(config_path_.c_str());
  stop_seen_.store(true);
  u_file_remove(config_path_);
  // one watcher at a time: the next connection starts after this one's ended
  while (watcher_active_.load()) u_sleep_ms(100);
}

void runVpn::run_Vpn(const char* config_path) {
  const u_string command = u_string::format("openvpn --config %s", config_path);
  // -1 (the process table could not be read) counts as running too: an
  // OpenVPN started on every look would pile up connections
  while (!stop_.load() && ZOLT::sSystem::FindProcessByCommandLine(command.c_str()) != 0) {
    ZLOGI(__LINE__, "JA ESTA RODANDO");
    u_sleep_ms(5000);
  }
  // Standard error too is collected and dropped: OpenVPN's complaints about
  // a configuration may quote pieces of it, and it holds private keys. Its
  // output is read to the end and kept nowhere: the connection lasts days.
  const u_string shell_command = command + " 2>&1";
  const zolt::proc::program_key key{"openvpn", zolt::vpn_client_args(env_.config_dir)};
  zolt::start_pace pace;
  bool failing = false;
  while (!stop_.load()) {
    int status = 0;
    pace.started();
    const zolt::proc::start_mark start = zolt::proc::record_start(key);
    ZOLT::sConsole::ExecuteCommand_Ex(shell_command, status, false, ZOLT::sConsole::Output::Nothing);
    // a pipe that did not open is a start that did not happen
    zolt::proc::record_end(start, status == 1 ? -1 : status);
    if (stop_.load()) break;
    if (!pace.ran_short()) {
      failing = false;
      continue;
    }
    // An OpenVPN that ends at once (a configuration it rejects, a peer that
    // refuses) is started again after a pause, not in a tight loop; one
    // record says so until a run lasts again.
    if (!failing)
      ZLOG_FN(zolt::sev_warning, kRunVpnFn, kShortRunLine,
              "OPENVPN terminou em menos de %d s (status %d): nova tentativa a cada %d s",
              zolt::kStartFloorMs / 1000, status, zolt::kStartFloorMs / 1000);
    failing = true;
    u_sleep_ms(zolt::kStartFloorMs);
  }
}

void runVpn::monitorCertChanges() {
  ZOLT::sSystem::SetThreadName("vpn-watch");
  const char* message = nullptr;
  while (message == nullptr) {
    u_sleep_ms(60000);
    current_text_ = getCert(provisioning_, entry_id_);
    if (current_text_.empty() || entry_id_ == 0)
      message = "ERRO. CERTIFICADO INVALIDO ou DESATIVADO";
    else if (current_text_ != applied_text_)
      message = "ERRO. CERTIFICADO ALTERADO";
  }
  ZTRACE("monitorCertChanges", __LINE__, "%s", message);
  stop_.store(true);
  // Killed again until the main thread has seen the stop: an OpenVPN it
  // started between its look at the request and the kill would otherwise
  // run on with no watcher to end it.
  for (;;) {
    ZOLT::sSystem::KillAll("openvpn");
    for (int waited = 0; waited < 5000 && !stop_seen_.load(); waited += 100) u_sleep_ms(100);
    if (stop_seen_.load()) break;
  }
  watcher_active_.store(false);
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
