// The status view: what the keepers would find now, without changing anything.
#include "wd/status.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/paths.h"
#include "utils/proc/book.h"
#include "utils/proc/table.h"
#include "utils/settings.h"
#include "utils/system.h"
#include "wd/keeper.h"
#include "wd/ladder.h"
#include "wd/messaging.h"
#include "wd/services.h"
#include "wd/supervisor.h"
#include "wd/telephony.h"
#include "wd/vpn_client.h"

namespace zolt {

namespace {

// Seconds since the process started, from /proc; -1 when unknown.
double process_uptime(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const std::string stat = u_file_read(path).str();
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // fields after the name: state is field 3, starttime field 22
  unsigned long long start_ticks = 0;
  const char* p = stat.c_str() + close + 1;
  for (int field = 3; field < 22 && p; ++field) p = std::strchr(p + 1, ' ');
  if (!p || std::sscanf(p, " %llu", &start_ticks) != 1) return -1;
  double since_boot = 0;
  if (std::sscanf(u_file_read("/proc/uptime").c_str(), "%lf", &since_boot) != 1) return -1;
  const long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? since_boot - static_cast<double>(start_ticks) / static_cast<double>(hz) : -1;
}

std::vector<status_process> with_uptimes(const std::vector<long>& pids) {
  std::vector<status_process> out;
  for (long pid : pids) out.push_back({pid, process_uptime(pid)});
  return out;
}

// The keeper's own order: missing, then not executable, then running or not.
void judge(status_program& p) {
  if (!u_file_exists(p.path.c_str()))
    p.state = "missing";
  else if (!ZOLT::sSystem::IsExecutable(p.path.c_str()))
    p.state = "not executable";
  else
    p.state = p.processes.empty() ? "stopped" : "running";
}

// A row of the view; the rows are listed first, then looked up together in
// one pass over /proc.
status_program listed(const std::string& name, const std::string& path, const std::string& args) {
  status_program p;
  p.name = name;
  p.path = path;
  p.args = args;
  return p;
}

// "nobody (65534)", or the number alone when no name is known.
std::string user_text(unsigned uid) {
  std::vector<char> buf(1024);
  passwd entry {};
  passwd* found = nullptr;
  std::string text = std::to_string(uid);
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    text = std::string(found->pw_name) + " (" + text + ")";
  return text;
}

// What the view's one scan passed over or could not read, kept in the
// report instead of written as records: the view writes no record.
class view_notes : public proc::scan_notes {
 public:
  explicit view_notes(status_report& r) : r_(r) {}
  void passed_over(size_t index, long pid, uint64_t, unsigned uid, const char* name,
                   size_t name_len) override {
    if (index >= r_.programs.size()) return;  // a copy of the daemon: not a program's
    status_passed p;
    p.pid = pid;
    p.uid = uid;
    p.user = user_text(uid);
    p.name.assign(name, name_len);
    // without root, another user's executable cannot be read: not checked
    p.unverified = geteuid() != 0 && uid != geteuid();
    r_.programs[index].passed_over.push_back(std::move(p));
  }
  void unreadable(long pid, uint64_t) override {
    if (std::find(r_.unreadable.begin(), r_.unreadable.end(), pid) == r_.unreadable.end())
      r_.unreadable.push_back(pid);
  }

 private:
  status_report& r_;
};

// Keeps the provisioning reader's fault records instead of writing them: the
// status view writes no record.
class fault_collector : public log_sink {
 public:
  void write(const log_record& rec) override {
    if (!fault.empty()) fault += "; ";
    fault.append(rec.message, rec.message_len);
  }
  std::string fault;
};

}  // namespace

namespace {

// Every row and fact but the history, for the daemon's executable directory
// `bin`; the settings already read. With `scan`, what /proc shows of each row
// and of the supervisor; without, the rows are listed only.
void collect(status_report& r, const std::string& bin, const deployment_settings& settings,
             const nlohmann::json& doc, bool scan) {

  r.server_type = settings.server_type;
  r.cloud_gatrel_server = settings.cloud_gatrel_server;
  r.cloud_lumar = settings.cloud_lumar;
  r.cloud_okalo = settings.cloud_okalo;
  r.server_type_default = settings.server_type_default;
  r.cloud_gatrel_server_default = settings.cloud_gatrel_server_default;
  r.cloud_lumar_default = settings.cloud_lumar_default;
  r.cloud_okalo_default = settings.cloud_okalo_default;
  r.provisioning_present = settings.file_present;
  if (doc.is_object()) {
    auto vpn = doc.find("vpn");
    if (vpn != doc.end() && vpn->is_object()) {
      auto config = vpn->find("config");
      r.vpn_entry = config != vpn->end() && config->is_string() && !config->get<std::string>().empty();
    }
  }
  r.haproxy_mode = ZOLT::HaproxyInstalled();
  r.memory_bytes = physical_memory_bytes();

  // every program as its keeper would choose it now, from the table
  program_settings ps;
  ps.bin_dir = bin;
  ps.cloud_gatrel_server = r.cloud_gatrel_server;
  ps.cloud_lumar = r.cloud_lumar;
  ps.cloud_okalo = r.cloud_okalo;
  ps.haproxy_mode = r.haproxy_mode;
  ps.memory_bytes = r.memory_bytes;
  ps.wpp_server = u_file_exists(kWppServerScript);
  ps.asterisk_exe = choose_asterisk_layout().executable;
  ps.openvpn = openvpn_program();
  ps.vpn_client_args = vpn_client_args(default_vpn_client_env().config_dir);
  for (const kept_instance& k : kept_instances(ps)) {
    r.programs.push_back(listed(k.row->file_name, k.path, k.args));
    if (k.row->choice == program_choice::fcgi && k.port != 0) r.ladder_ports.push_back(k.port);
  }

  if (!scan) return;
  // one pass over /proc for every row (a process of another user counts when
  // it runs the row's file) and the supervisor itself, by name (the history's
  // writer is also looked at by its file: attach_history)
  std::vector<ZOLT::sSystem::ProgramLookup> lookups;
  for (const status_program& p : r.programs) lookups.push_back({p.name, p.args, p.path, false});
  lookups.push_back({"zolt-wd", "", "", false});
  view_notes notes(r);
  const std::vector<std::vector<long>> found = ZOLT::sSystem::FindAllProcessesOfEach(lookups, &notes);
  for (size_t i = 0; i < r.programs.size(); ++i) {
    r.programs[i].processes = with_uptimes(found[i]);
    judge(r.programs[i]);
  }
  for (long pid : found.back())
    if (pid != static_cast<long>(getpid())) r.supervisor.push_back({pid, process_uptime(pid)});
}

}  // namespace

status_report collect_status(const char* argv0) {
  status_report r;
  char cwd[4096] = {0};
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  const std::string bin = compute_app_paths(argv0, cwd).path_bin.str();
  // the provisioning reader's records are kept, not written: the view
  // writes no record
  fault_collector faults;
  logger quiet;
  quiet.add_sink(&faults);
  logger* previous = install_log_instance(&quiet);
  const deployment_settings settings = read_deployment_settings();
  const nlohmann::json doc = read_provisioning();
  install_log_instance(previous);
  collect(r, bin, settings, doc, true);
  r.settings_fault = faults.fault;
  attach_history(r, (std::string(proc::kHistoryDir) + "/" + proc::kHistoryFileName).c_str());
  take_daemons_decisions(r);
  return r;
}

void take_daemons_decisions(status_report& r) {
  for (status_program& p : r.programs) {
    const status_keeper& k = p.keeper;
    if (!p.history_known || !k.known || k.pid <= 0 || (k.state != "running" && k.state != "elsewhere"))
      continue;
    auto it = std::find_if(p.passed_over.begin(), p.passed_over.end(),
                           [&k](const status_passed& s) { return s.pid == k.pid && s.unverified; });
    if (it == p.passed_over.end()) continue;
    status_process counted{it->pid, process_uptime(it->pid)};
    counted.by_daemon = true;
    p.processes.push_back(counted);
    p.passed_over.erase(it);
    judge(p);
  }
}

status_report collect_own_status() {
  status_report r;
  collect(r, u_AppPathBin(), read_deployment_settings(), read_provisioning(), false);
  proc::history_file book;
  proc::current_history(&book);
  r.history_state = "ok";
  r.history_pid = book.pid;
  const int64_t now = clock().monotonic_ms();
  attach_book(r, book, now);
  attach_book_processes(r, book, now);
  for (status_program& p : r.programs) judge(p);
  return r;
}

}  // namespace zolt
