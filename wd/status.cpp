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
#include "utils/proc/keeper_step.h"
#include "utils/proc/table.h"
#include "utils/settings.h"
#include "utils/system.h"
#include "wd/plan.h"

namespace zolt {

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

namespace {

std::vector<status_process> with_uptimes(const std::vector<long>& pids) {
  std::vector<status_process> out;
  for (long pid : pids) out.push_back({pid, process_uptime(pid)});
  return out;
}

}  // namespace

void judge_program(status_program& p) {
  if (!p.off.empty()) {
    p.state = "off";
    return;
  }
  // the facts its keeper would find, and the keeper's own decision on them
  proc::keeper_timing timing;
  timing.tests_file = !p.tested_file.empty();
  timing.tests_executable = p.tests_executable;
  proc::keeper_facts facts;
  if (timing.tests_file) facts.file = proc::test_file(p.tested_file.c_str(), p.tests_executable);
  // (the keeper under wine also finds an empty program missing)
  if (facts.file == proc::file_test::present && !p.nonempty_file.empty() &&
      u_file_size(p.nonempty_file.c_str()) <= 0)
    facts.file = proc::file_test::missing;
  facts.found = p.processes.empty() ? 0 : static_cast<int>(p.processes[0].pid);
  switch (proc::decide(timing, facts).action) {
    case proc::keeper_action::wait_missing:
      p.state = "missing";
      break;
    case proc::keeper_action::wait_not_executable:
      p.state = "not executable";
      break;
    case proc::keeper_action::wait_elsewhere:
      p.state = "running";
      break;
    case proc::keeper_action::wait_floor:
    case proc::keeper_action::start:
      p.state = "stopped";
      break;
  }
}

void state_from_keeper(status_program& p) {
  if (!p.off.empty()) {
    p.state = "off";
    return;
  }
  const status_keeper& k = p.keeper;
  if (!p.history_known || !k.known) {
    p.state = "unknown";
  } else if (k.noted == "missing" || k.noted == "not executable") {
    p.state = k.noted;  // its keeper does not look the program up until its next look
  } else if (!p.processes.empty()) {
    // running or elsewhere; starting or paced with a process there: the one
    // just started, or a copy its next look finds (a copy comes before the floor)
    p.state = "running";
  } else if (k.noted == "elsewhere" && k.pid <= 0) {
    p.state = "unknown";  // its keeper could not read the process table
  } else {
    p.state = "stopped";  // starting, paced; or its process has ended since
  }
}

namespace {

// A row of the view; the rows are listed first, then the kept ones looked up
// together in one pass over /proc.
status_program listed(const kept_instance& k) {
  status_program p;
  p.row = k.row;
  p.name = k.row->file_name;
  p.path = k.path;
  p.args = k.args;
  if (k.off) {
    p.off = k.off;
    p.state = "off";
  }
  p.tested_file = k.tested_file;
  p.tests_executable = k.check == file_check::executable;
  if (k.nonempty_file) p.nonempty_file = k.nonempty_file;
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
// `rows` gives the report's row of each look-up; a look-up beyond them is the
// daemon's own.
class view_notes : public proc::scan_notes {
 public:
  view_notes(status_report& r, const std::vector<size_t>& rows) : r_(r), rows_(rows) {}
  void passed_over(size_t index, long pid, uint64_t, unsigned uid, const char* name,
                   size_t name_len) override {
    if (index >= rows_.size()) return;  // a copy of the daemon: not a program's
    status_passed p;
    p.pid = pid;
    p.uid = uid;
    p.user = user_text(uid);
    p.name.assign(name, name_len);
    // without root, another user's executable cannot be read: not checked
    p.unverified = geteuid() != 0 && uid != geteuid();
    r_.programs[rows_[index]].passed_over.push_back(std::move(p));
  }
  void unreadable(long pid, uint64_t) override {
    if (std::find(r_.unreadable.begin(), r_.unreadable.end(), pid) == r_.unreadable.end())
      r_.unreadable.push_back(pid);
  }

 private:
  status_report& r_;
  const std::vector<size_t>& rows_;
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

// Every row of the plan `in` and the facts of the settings it was built from.
void list_plan(status_report& r, const settled_plan& in) {
  const deployment_settings& d = in.deployment;
  r.server_type = d.server_type;
  r.cloud_gatrel_server = d.cloud_gatrel_server;
  r.cloud_lumar = d.cloud_lumar;
  r.cloud_okalo = d.cloud_okalo;
  r.server_type_default = d.server_type_default;
  r.cloud_gatrel_server_default = d.cloud_gatrel_server_default;
  r.cloud_lumar_default = d.cloud_lumar_default;
  r.cloud_okalo_default = d.cloud_okalo_default;
  r.provisioning_present = d.file_present;
  r.vpn_entry = in.settings.vpn_entry;
  r.haproxy_mode = in.settings.haproxy_mode;
  r.memory_bytes = in.settings.memory_bytes;
  for (const kept_instance& k : in.plan) {
    r.programs.push_back(listed(k));
    if (k.row->choice == program_choice::fcgi && k.port != 0) r.ladder_ports.push_back(k.port);
  }
}

// What /proc shows of each row and of the supervisor, and each row judged
// on it: one pass for every row (a process of another user counts when it
// runs the row's file) and the supervisor itself, by name (the history's
// writer is also looked at by its file: attach_history); a row left off is
// not looked up.
void look_up(status_report& r) {
  std::vector<ZOLT::sSystem::ProgramLookup> lookups;
  std::vector<size_t> rows;
  for (size_t i = 0; i < r.programs.size(); ++i) {
    const status_program& p = r.programs[i];
    if (!p.off.empty()) continue;
    lookups.push_back({p.name, p.args, p.path, false});
    rows.push_back(i);
  }
  lookups.push_back({"zolt-wd", "", "", false});
  view_notes notes(r, rows);
  const std::vector<std::vector<long>> found = ZOLT::sSystem::FindAllProcessesOfEach(lookups, &notes);
  for (size_t i = 0; i < rows.size(); ++i) {
    status_program& p = r.programs[rows[i]];
    p.processes = with_uptimes(found[i]);
    judge_program(p);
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
  const process_sight sight = this_views_sight();
  r.processes_hidden = sight.hidden;
  r.hidden_detail = sight.detail;
  // the plan as a keeper started now would choose it: this process has no
  // daemon's memory
  list_plan(r, current_plan(bin, settings, doc));
  look_up(r);
  r.settings_fault = faults.fault;
  attach_history(r, (std::string(proc::kHistoryDir) + "/" + proc::kHistoryFileName).c_str());
  take_daemons_decisions(r);
  take_keepers_states(r, geteuid() == 0);
  return r;
}

namespace {

// Whether `pid` is one this view already judged: counted, or passed over.
bool judged_by_view(const status_program& p, long pid) {
  for (const status_process& q : p.processes)
    if (q.pid == pid) return true;
  for (const status_passed& s : p.passed_over)
    if (s.pid == pid) return true;
  return false;
}

}  // namespace

void take_daemons_decisions(status_report& r) {
  for (status_program& p : r.programs) {
    const status_keeper& k = p.keeper;
    if (!p.history_known || !k.known || k.pid <= 0 || (k.state != "running" && k.state != "elsewhere"))
      continue;
    auto it = std::find_if(p.passed_over.begin(), p.passed_over.end(),
                           [&k](const status_passed& s) { return s.pid == k.pid && s.unverified; });
    if (it != p.passed_over.end()) {
      status_process counted{it->pid, process_uptime(it->pid)};
      counted.by_daemon = true;
      p.processes.push_back(counted);
      p.passed_over.erase(it);
      judge_program(p);
      continue;
    }
    // not seen at all: the keeper's process counts while it is alive (one
    // that has ended, gone or a zombie, does not, whatever the book says yet)
    if (!r.processes_hidden || judged_by_view(p, k.pid) || !process_alive(k.pid)) continue;
    status_process counted{k.pid, k.state == "running" ? k.for_s : -1};
    counted.by_daemon = true;
    p.processes.push_back(counted);
    judge_program(p);
  }
  if (!r.processes_hidden) return;
  // What the view could not see and the book does not say: neither running
  // nor stopped. A keeper the book says looks or waits (missing, paced, ...)
  // has said its program does not run.
  for (status_program& p : r.programs) {
    if (p.state != "stopped") continue;
    const bool book_says = p.history_known && p.keeper.known && p.keeper.state != "stuck";
    if (!book_says) p.state = "unknown";
  }
}

void take_keepers_states(status_report& r, bool roots_view) {
  if (!roots_view || r.processes_hidden || r.history_state != "ok") return;
  for (status_program& p : r.programs) {
    if (!p.off.empty() || !p.history_known || !p.keeper.known) continue;
    const std::string judged = std::move(p.state);
    state_from_keeper(p);
    // a keeper that could not read the process table cannot say; this view could
    if (p.state == "unknown") p.state = judged;
  }
}

status_report collect_own_status() {
  status_report r;
  list_plan(r, *plan_in_force());
  proc::history_file book;
  proc::current_history(&book);
  r.history_state = "ok";
  r.history_pid = book.pid;
  const int64_t now = clock().monotonic_ms();
  attach_book(r, book, now);
  attach_book_processes(r, book, now);
  for (status_program& p : r.programs) state_from_keeper(p);
  return r;
}

}  // namespace zolt
