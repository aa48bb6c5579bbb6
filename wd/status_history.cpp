// The status view's reading of the daemon's history file: what each program
// went through, shown only when the file is the running supervisor's.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "utils/clock.h"
#include "utils/proc/bounded_read.h"
#include "utils/proc/history.h"
#include "utils/proc/table.h"
#include "wd/status.h"

namespace zolt {

namespace {

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string local_time_text(int64_t wall_us) {
  const time_t seconds = static_cast<time_t>(wall_us / 1000000);
  struct tm t {};
  if (localtime_r(&seconds, &t) == nullptr) return "?";
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &t);
  return out;
}

// The owner of a running process, from its /proc entry; -1 when unknown.
long long process_owner(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld", pid);
  struct stat st {};
  return ::stat(path, &st) == 0 ? static_cast<long long>(st.st_uid) : -1;
}

// Whether `pid` is alive and runs this very program, whatever its task name:
// the supervisor's main thread takes the names of the work it does, so the
// history's writer may not be found by name. One process, one bounded stat.
bool runs_this_program(long pid) {
  struct stat self {};
  if (pid <= 0 || ::stat("/proc/self/exe", &self) != 0) return false;
  const proc::exe_id id{self.st_dev, self.st_ino};
  static const char kName[] = "ZOLT-WD";
  proc::query q{proc::match_mode::name, kName, sizeof kName - 1};
  q.exe = &id;
  q.exe_alone = true;
  if (proc::still_matches("/proc", pid, q)) return true;
  // A view without root cannot look at root's executable: a process of
  // root's, alive, whose command line names this program is taken, as the
  // look-up takes root's processes by name.
  if (process_owner(pid) != 0) return false;
  char path[64], data[proc::kReadSize];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const ssize_t stat_n = proc::bounded_read(path, data, sizeof data);
  char state = 0;
  uint64_t start = 0;
  if (stat_n <= 0 || !proc::parse_stat(data, static_cast<size_t>(stat_n), &state, &start) ||
      proc::state_is_dead(state))
    return false;
  std::snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
  const ssize_t n = proc::bounded_read(path, data, sizeof data);
  return n > 0 && proc::name_source_matches(data, static_cast<size_t>(n), kName, sizeof kName - 1);
}

// Whether the history file at `path` can only be root's own word: a regular
// file of root's, 0644, in a folder of root's that neither its group nor
// others can write (so nobody else can have put it there or changed it).
bool roots_own_file(const char* path, unsigned owner) {
  struct stat file {};
  struct stat folder {};
  const std::string whole(path);
  const size_t slash = whole.rfind('/');
  // the folder itself, not what a link at its name leads to
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  return owner == 0 && ::lstat(path, &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == 0 &&
         (file.st_mode & 07777) == 0644 && ::lstat(dir.c_str(), &folder) == 0 &&
         S_ISDIR(folder.st_mode) && folder.st_uid == 0 &&
         (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the file was written by the supervisor running now; if not, the
// state and the reason go into the report.
//
// A view that /proc does not show other users' processes to cannot look at
// the writer: it takes the file when it is root's own (roots_own_file) and a
// process with the writer's pid is alive, root's where /proc lists it. That is
// the writer, unless it died and its pid went to another process since: a
// supervisor started again writes the file at once, with its own pid.
bool from_running_supervisor(status_report& r, const proc::history_file& file, unsigned owner,
                             const char* path) {
  r.history_pid = file.pid;
  const std::string boot = proc::current_boot_id();
  if (!boot.empty() && file.boot_id != boot) {
    r.history_state = "stale";
    r.history_detail = "written before the machine last started";
    return false;
  }
  bool running = false;
  for (const status_process& s : r.supervisor) running = running || s.pid == file.pid;
  if (!running && runs_this_program(file.pid)) {
    r.supervisor.push_back({file.pid, process_uptime(file.pid)});
    running = true;
  }
  if (!running && r.processes_hidden && process_alive(file.pid)) {
    if (!roots_own_file(path, owner) || !roots_process_alive(file.pid)) {
      r.history_state = "foreign";
      r.history_detail = "written by process " + std::to_string(file.pid) +
                         ", which this view cannot see; not root's own file, or not root's process";
      return false;
    }
    const int64_t up_us = clock().wall_us() - file.started_wall_us;
    status_process writer{
        file.pid, file.started_wall_us > 0 && up_us >= 0 ? static_cast<double>(up_us) / 1e6 : -1};
    writer.by_daemon = true;
    r.supervisor.push_back(writer);
    return true;
  }
  if (!running && r.processes_hidden && r.supervisor.empty()) {
    r.history_state = "stale";
    r.history_detail = "written by process " + std::to_string(file.pid) + ", which no longer runs";
    return false;
  }
  if (!running) {
    r.history_state = r.supervisor.empty() ? "stale" : "foreign";
    r.history_detail =
        "written by process " + std::to_string(file.pid) +
        (r.supervisor.empty() ? ", no supervisor running" : ", not the running supervisor");
    return false;
  }
  if (process_owner(file.pid) != static_cast<long long>(owner)) {
    r.history_state = "foreign";
    r.history_detail = "owned by user " + std::to_string(owner) + ", not by the supervisor's";
    return false;
  }
  return true;
}

void fill(status_program& p, const proc::program_history& h, int64_t now_mono_ms) {
  p.starts = h.starts;
  p.starts_10min = h.starts_since(now_mono_ms);
  p.flapping = p.starts_10min > proc::kFlappingStarts;
  p.ended = h.ended;
  if (!h.ended) return;
  p.last_end.time = local_time_text(h.last_end.wall_us);
  p.last_end.ran_s = static_cast<double>(h.last_end.ran_ms) / 1000.0;
  const int64_t ago = now_mono_ms - h.last_end.mono_ms;
  p.last_end.ago_s = ago > 0 ? static_cast<double>(ago) / 1000.0 : 0.0;
  p.last_end.exit_code = h.last_end.exit_code;
  p.last_end_wall_us = h.last_end.wall_us;
  p.last_end.signal = h.last_end.signal;
}

// The keeper's state at `now`. A look that repeats is due at its first
// deadline plus whole periods: the file is written only when the state
// changes, not at each look.
void fill_keeper(status_keeper& out, const keeper_state::keeper_record& k, int64_t now) {
  out.known = true;
  out.noted = keeper_state::phase_name(k.state);
  out.state = k.stuck ? "stuck" : out.noted;
  out.pid = k.pid;
  out.since = local_time_text(k.stuck ? k.stuck_since_wall_us : k.since_wall_us);
  out.for_s = now > k.since_mono_ms ? static_cast<double>(now - k.since_mono_ms) / 1000.0 : 0.0;
  out.where = k.stuck ? k.stuck_where : "";
  out.has_next = k.next_mono_ms > 0 && !k.stuck;
  if (!out.has_next) return;
  int64_t next = k.next_mono_ms;
  if (next < now && k.every_ms > 0) next += (now - next + k.every_ms - 1) / k.every_ms * k.every_ms;
  out.next_s = next > now ? static_cast<double>(next - now) / 1000.0 : 0.0;
}

// Whether the program `name` with `args` is `p`'s: by the plan's row where
// its keeper said it (`instance`), else by name and arguments.
bool is_program_of(const std::string& name, const std::string& args, const void* instance,
                   const status_program& p) {
  if (instance && p.row) return instance == p.row;
  return name == p.name && args == p.args;
}

bool names(const proc::program_key& key, const status_program& p) {
  return is_program_of(key.name, key.args, key.instance, p);
}

bool keeps(const keeper_state::keeper_record& k, const status_program& p) {
  return !k.program.empty() && is_program_of(k.program, k.args, k.instance, p);
}

}  // namespace

void attach_history(status_report& r, const char* path) {
  std::string text, fault;
  unsigned owner = 0;
  switch (proc::read_history_text(path, &text, &owner, &fault)) {
    case proc::history_read::absent:
      r.history_state = "absent";
      r.history_detail = std::string(path) + " does not exist";
      return;
    case proc::history_read::refused:
      r.history_state = "foreign";
      r.history_detail = std::string(path) + ": " + fault;
      return;
    case proc::history_read::ok:
      break;
  }
  proc::history_file file;
  if (!proc::history_from_json(text, &file, &fault)) {
    r.history_state = "damaged";
    r.history_detail = std::string(path) + ": " + fault;
    return;
  }
  if (!from_running_supervisor(r, file, owner, path)) return;
  r.history_state = "ok";
  attach_book(r, file, clock().monotonic_ms());
}

void attach_book(status_report& r, const proc::history_file& file, int64_t now) {
  r.started_wall_us = file.started_wall_us;
  for (status_program& p : r.programs) {
    p.history_known = true;
    for (const proc::program_history& h : file.programs)
      if (names(h.key, p)) fill(p, h, now);
  }
  r.keepers_watched = file.keepers.size();
  r.keepers_stuck = 0;
  r.other_stuck.clear();
  for (const keeper_state::keeper_record& k : file.keepers) {
    if (k.stuck) ++r.keepers_stuck;
    bool kept = false;
    for (status_program& p : r.programs)
      if (keeps(k, p) && !p.keeper.known) {
        fill_keeper(p.keeper, k, now);
        kept = true;
      }
    if (!kept && k.stuck)
      r.other_stuck.push_back({k.main ? "main" : k.thread, k.stuck_where,
                               local_time_text(k.stuck_since_wall_us)});
  }
}

void attach_book_processes(status_report& r, const proc::history_file& file, int64_t now) {
  for (status_program& p : r.programs) {
    p.processes.clear();
    for (const keeper_state::keeper_record& k : file.keepers) {
      if (!keeps(k, p) || k.pid <= 0) continue;
      const bool running = k.state == keeper_state::phase::running;
      if (!running && k.state != keeper_state::phase::elsewhere) continue;
      // stuck on its program: the program has ended and nobody has come back to it
      if (k.stuck && k.stuck_where == "program") continue;
      const double up = running && now > k.since_mono_ms
                            ? static_cast<double>(now - k.since_mono_ms) / 1000.0
                            : -1;
      p.processes.push_back({k.pid, up});
      break;
    }
  }
}

}  // namespace zolt
