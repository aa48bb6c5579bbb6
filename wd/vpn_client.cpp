// The VPN client (runVpn) and its starter wd_zolt_vpn.
#include "wd/vpn_client.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/clock.h"
#include "utils/console.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/paths.h"
#include "utils/proc/find_kept.h"
#include "utils/proc/keeper_step.h"
#include "utils/proc/shell.h"
#include "utils/settings.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
#include "utils/unique_dir.h"
#include "utils/unique_fd.h"
#include "wd/supervisor.h"
#include "wd/telephony.h"

namespace {
// The record of an OpenVPN that keeps ending at once.
constexpr const char* kRunVpnFn = "void runVpn::run_Vpn(const char*)";
constexpr int kRunningLine = 250;
constexpr int kShortRunLine = 236;
constexpr int kRefusedLine = 292;
// How long the client's own OpenVPN has to end after SIGTERM before SIGKILL.
constexpr int kEndGraceMs = 3000;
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
  return read_entry(provisioning, id, last_fault_);
}

u_string runVpn::read_entry(nlohmann::json& provisioning, int& id, std::string& last_fault) const {
  provisioning = env_.read_provisioning ? env_.read_provisioning() : nlohmann::json();
  zolt::vpn_entry entry = zolt::parse_vpn_entry(provisioning);
  // one record per fault, not one every 60 s while it stays
  if (entry.fault != last_fault && !entry.fault.empty())
    ZLOGE(__LINE__, "Erro no arquivo de provisionamento %s: %s", zolt::provisioning_path().c_str(),
          entry.fault.c_str());
  last_fault = entry.fault;
  id = entry.id;
  return u_string(std::move(entry.text));
}

void runVpn::stop_system_client(const u_string& text) {
  const char* path = env_.system_client_conf.c_str();
  if (!u_file_exists(path) || !zolt::file_holds(path, text)) return;
  int status = 0;
  ZOLT::sConsole::ExecuteCommand_Ex(u_string("systemctl stop openvpn"), status, false,
                                    ZOLT::sConsole::Output::Tail, zolt::kSystemctlDeadlineMs);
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
  // the old text's connection ends; the VPN server's OpenVPN runs on
  if (!applied_text_.empty() && applied_text_ != current_text_) end_own_openvpn(nullptr);
  stop_system_client(current_text_);
  applied_text_ = current_text_;
  config_path_ = u_string::format("%scfg-%d", env_.config_dir.c_str(), entry_id_);
  write_config();

  // the watcher works on copies: nothing of this object is written by both
  link_ = std::make_shared<zolt::vpn_link>();
  const int rc = zolt::start_thread([this, link = link_, applied = applied_text_, fault = last_fault_] {
    monitorCertChanges(link, applied, fault);
  });
  if (rc != 0) {
    // no connection without its watcher: nothing would ever end it
    ZLOGE(__LINE__, "Falha ao iniciar o monitor da VPN: %s", std::strerror(rc));
    link_.reset();
    u_file_remove(config_path_);
    u_sleep_ms(30000);
    return;
  }
  run_Vpn(config_path_.c_str());
  u_file_remove(config_path_);
  // one watcher at a time: the next connection starts after this one's has
  // ended its OpenVPN, which takes at most the grace of the end and a look
  {
    zolt::waits::wait_scope waiting(
        "watcher", zolt::clock().monotonic_ms() + zolt::waits::kWorkBoundMs);
    std::unique_lock<std::mutex> held(link_->lock);
    link_->ended.wait(held, [this] { return link_->done; });
    last_fault_ = link_->fault;
  }
  link_.reset();
}

bool runVpn::stopping() const {
  std::lock_guard<std::mutex> held(link_->lock);
  return link_->reason != nullptr;
}

namespace zolt {

namespace {

// The client's OpenVPN: no file test (the configuration is the client's
// own), 5 s for a running copy, and a start less than the floor after the
// last waits the rest of the floor: an OpenVPN that ends at once (a
// configuration it rejects, a peer that refuses) is started again after a
// pause, not in a tight loop, and one record says so until a run lasts.
constexpr proc::keeper_timing kVpnClientTiming{0,
                                               0,
                                               5000,
                                               0,
                                               0,
                                               proc::floor_rule::before_start,
                                               false,
                                               proc::sleep_kind::sleep,
                                               proc::sleep_kind::sleep,
                                               false};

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
  // the OpenVPN the shell starts: one of another user counts only when it
  // runs this file (an OpenVPN with "user nobody" does)
  zolt::proc::keeper k({zolt::kOpenvpnName, zolt::vpn_client_args(env_.config_dir)},
                       zolt::openvpn_program());
  zolt::vpn_client_job job(*link_, command);
  while (!stopping()) zolt::proc::keeper_step(k, job);
}

void runVpn::end_own_openvpn(zolt::vpn_link* link) const {
  const std::string args = zolt::vpn_client_args(env_.config_dir);
  // only root's OpenVPNs and those running the very file are signalled: a
  // look-alike of another user is no copy of ours
  const std::string openvpn = zolt::openvpn_program();
  // The child is signalled under the link's lock, while the main thread has
  // not yet cleared it after its wait: the pid is still the child's (only the
  // instant between the wait's return and the clearing is left, far too short
  // for the kernel to hand the pid out again). True while there is a child;
  // signal 0 sends nothing.
  auto signal_child = [link](int sig) {
    if (link == nullptr) return false;
    std::lock_guard<std::mutex> held(link->lock);
    if (link->child <= 0) return false;
    if (sig != 0) zolt::shell().signal(link->child, sig);
    return true;
  };
  // the copies still there of those found at first
  auto still_there = [&args, &openvpn](const std::vector<long>& first) {
    std::vector<long> left;
    for (long pid : ZOLT::sSystem::FindAllProcesses(zolt::kOpenvpnName, args.c_str(), openvpn.c_str()))
      if (std::find(first.begin(), first.end(), pid) != first.end()) left.push_back(pid);
    return left;
  };
  std::vector<long> copies =
      ZOLT::sSystem::FindAllProcesses(zolt::kOpenvpnName, args.c_str(), openvpn.c_str());
  if (link != nullptr) {
    // the child is the link's to signal, while its pid is still its own
    std::lock_guard<std::mutex> held(link->lock);
    copies.erase(std::remove(copies.begin(), copies.end(), link->child), copies.end());
  }
  bool child = signal_child(SIGTERM);
  for (long pid : copies) zolt::shell().signal(pid, SIGTERM);
  // OpenVPN tells its peer it leaves when asked to end; what is still there
  // after the grace is killed
  for (int waited = 0; waited < kEndGraceMs && (child || !copies.empty()); waited += 100) {
    u_sleep_ms(100);
    child = signal_child(0);
    if (!copies.empty()) copies = still_there(copies);
  }
  if (child) signal_child(SIGKILL);
  for (long pid : copies) zolt::shell().signal(pid, SIGKILL);
}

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
