// The operator's status view: one row per program of the plan (wd/plan.h),
// kept or off, with what its keeper decided (or, where the daemon's book says
// nothing of it, what the keeper would find now), and the deployment facts
// that decide it.
// Reading it changes nothing: no file, directory, record or process.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace zolt {

namespace proc {
struct history_file;
}
struct program_row;

struct status_process {
  long pid;
  double uptime_s;  // -1 when /proc does not say
  // Counted because the daemon counts it (its keeper names this pid), where
  // this view, run without root, could not check another user's executable,
  // or could not see the process at all (/proc hides other users' processes).
  bool by_daemon = false;
};

// A process with a program's name that the look-up did not count: another
// user's that does not run the program's file; or, for a view run without
// root, another user's whose executable the view cannot read ("unverified").
struct status_passed {
  long pid = 0;
  unsigned uid = 0;
  std::string user;  // "nobody (65534)", or the number
  std::string name;  // its task name
  bool unverified = false;
};

// How a program's last run ended, as the daemon's history gives it.
struct status_end {
  std::string time;  // local time, "YYYY-MM-DD HH:MM:SS"
  double ran_s = 0;
  double ago_s = 0;
  int exit_code = -1;  // -1: it did not exit
  int signal = 0;      // 0: no signal ended it (neither: it could not be started)
};

// What a program's keeper is doing, as the daemon's history gives it.
struct status_keeper {
  bool known = false;  // the history is the running supervisor's and names this program
  std::string state;   // "starting", "running", "elsewhere", "missing", "not executable",
                       // "paced", or "stuck"
  long pid = 0;        // running or elsewhere; 0 when not known
  std::string since;   // local time the state began (stuck: when its wait should have ended)
  double for_s = 0;    // how long it has been in this state
  bool has_next = false;
  double next_s = 0;   // until the next look or start
  std::string where;   // stuck: where it waits
  std::string noted;   // the state it noted last, stuck or not (one of the above but "stuck")
};

// A stuck keeper that keeps no program of the table (the log guard, the
// daemon's main thread, ...).
struct status_stuck {
  std::string keeper, where, since;
};

struct status_program {
  const program_row* row = nullptr;  // the plan's row
  std::string name;  // the name the keeper looks up
  std::string path;
  std::string args;   // the instance's arguments, when the keeper uses them
  // "running", "stopped", "missing" or "not executable"; "off" when the
  // settings leave it off (then `off` says why, and it is not looked up);
  // "unknown" when this view cannot see other users' processes and the
  // daemon's book does not say whether it runs (in the daemon's own views:
  // when its keeper has not said yet, or could not read the process table)
  std::string state;
  std::string off;  // "off: haproxy mode", "off: no VPN entry", "off: cloud flag"; empty: kept
  // What its keeper tests before it looks it up, as the plan says: that
  // `tested_file` is there (and may run, with tests_executable), then that
  // `nonempty_file` is not empty. An empty name: no such test.
  std::string tested_file;
  bool tests_executable = false;
  std::string nonempty_file;
  std::vector<status_process> processes;
  std::vector<status_passed> passed_over;
  // From the daemon's history, when it could be read (status_report::history_state "ok").
  bool history_known = false;
  unsigned long long starts = 0;  // since the daemon started
  unsigned starts_10min = 0;
  bool flapping = false;  // more than 10 starts in 10 minutes
  bool ended = false;     // last_end holds its last end
  status_end last_end;
  status_keeper keeper;
  int64_t last_end_wall_us = 0;
};

struct status_report {
  std::vector<status_program> programs;
  std::string server_type;
  bool cloud_gatrel_server = false, cloud_lumar = false, cloud_okalo = false;
  // which of the values above are defaults
  bool server_type_default = true, cloud_gatrel_server_default = true, cloud_lumar_default = true,
       cloud_okalo_default = true;
  std::string settings_fault;      // why the provisioning file could not be used
  bool provisioning_present = false;
  bool haproxy_mode = false;
  unsigned long long memory_bytes = 0;
  std::vector<int> ladder_ports;  // the access web server's instances in haproxy mode
  std::vector<status_process> supervisor;  // running copies of the daemon, this one excluded
  // Processes whose command line did not come within the bound: skipped.
  std::vector<long> unreadable;
  bool vpn_entry = false;  // a usable VPN entry: its text and its id
  // The daemon's history file: "ok", "absent", "damaged", "foreign" (not
  // written by the running supervisor) or "stale" (its writer no longer runs),
  // and what was wrong with it.
  std::string history_state;
  std::string history_detail;
  long history_pid = 0;  // its writer, when it could be read
  // From the history too: when the daemon started (0: not said), how many
  // keepers it watches, and the stuck ones that keep no program of the table.
  int64_t started_wall_us = 0;
  size_t keepers_watched = 0;
  size_t keepers_stuck = 0;
  std::vector<status_stuck> other_stuck;
  // This view, run without root, cannot see other users' processes (/proc
  // mounted with hidepid): the programs and the supervisor are then as the
  // daemon's book says, where it says. `hidden_detail` tells how it knows.
  bool processes_hidden = false;
  std::string hidden_detail;
};

// A proc file system's mount, as a mounts table ("/proc/self/mounts") lists it.
struct proc_mount {
  bool found = false;
  std::string hidepid;  // the option's value ("2", "invisible", ...); empty when none
  long gid = -1;        // the group whose members see every process; -1 when none
};
// Pure: the last proc file system mounted at `mount_point` in `mounts`.
proc_mount proc_mount_of(const std::string& mounts, const char* mount_point);
// Whether a hidepid value hides other users' processes (1, 2, 4 and their
// names), from a user outside the mount's group.
bool hidepid_hides(const std::string& value);

struct process_sight {
  bool hidden = false;
  std::string detail;  // "/proc is mounted with hidepid=2", ...
};
// Whether this process, as its user, cannot see other users' processes: /proc
// mounted with a hidepid that hides them from it, or (whatever the mount
// says) the entry of process 1, which always exists, not there for it.
process_sight this_views_sight();
// Whether a process with `pid` exists and has not ended (a zombie has), as
// the kernel says through a pidfd, which needs no permission, not as /proc
// shows it. Where the kernel has no pidfd, a signal 0 (refused with EPERM to
// a view without root: the process exists still), and a zombie counts.
bool process_alive(long pid);
// Whether `pid` is alive and may be root's: alive and, where /proc lists it,
// root's. For a view that /proc does not show the process to.
bool roots_process_alive(long pid);

// Seconds since process `pid` started, from /proc; -1 when unknown.
double process_uptime(long pid);

// Everything as it is now, for the -status, -status-json and -metrics
// commands; `argv0` locates the daemon's own directory. The plan comes from
// the settings on disk (current_plan), the processes from one pass over
// /proc, the history from the daemon's file; each state as
// take_keepers_states says.
status_report collect_status(const char* argv0);
// The same, made by the running daemon for its own views (the service
// manager's status line, the node exporter's file): the plan in force and
// the settings it was built from (plan_in_force; the settings are read only
// when it is built), its book in memory instead of the file, and no read of
// /proc or of the programs' files at all: a program's state and processes
// are what its keeper decided, as the book says (state_from_keeper).
status_report collect_own_status();
// Reads the history file at `path` and gives each program of `report` its
// starts and last end when the file is the running supervisor's (the
// supervisor's processes already found); otherwise says why in
// history_state and history_detail. Reads only, bounded; writes nothing.
void attach_history(status_report& report, const char* path);
// Gives each program of `report` what `file` says of it at `now_mono_ms`. A
// keeper's record names its program by the plan's row where the keeper said
// it (the daemon's own book), else by name and arguments (the file).
void attach_book(status_report& report, const proc::history_file& file, int64_t now_mono_ms);
// Gives each program of `report` the process its keeper runs or found
// running, as `file` says at `now_mono_ms` (none while the keeper waits
// stuck on a program that has ended).
void attach_book_processes(status_report& report, const proc::history_file& file,
                           int64_t now_mono_ms);
// Where this view could not check a process that the daemon's keeper counts
// (its pid is the keeper's, running or elsewhere), the daemon's decision
// stands: the process moves from passed_over to processes (by_daemon). Where
// the view cannot see other users' processes at all (processes_hidden), the
// keeper's pid is counted (by_daemon) while the kernel says it is alive, and a
// row the book says nothing of that shows no process is "unknown".
void take_daemons_decisions(status_report& report);
// Sets `program`'s state as its keeper would judge it: "off" for a row left
// off; else the file tests of the plan in the keeper's order ("missing",
// "not executable"), then "running" or "stopped" by its processes.
void judge_program(status_program& program);
// Sets `program`'s state from what its keeper decided (attach_book first),
// on the processes the program holds (the daemon's own views: the one its
// keeper runs or found running, attach_book_processes; -status: those the
// view found): "off" for a row left off; "missing" and "not executable" as its
// keeper found the file; "running" while a process is there; "stopped" while
// its keeper starts the program again or is paced, or once the process it
// ran or found has ended; "unknown" when the keeper has not said, or could
// not read the process table and no process is there.
void state_from_keeper(status_program& program);
// Where this view sees every process and checks every executable (root's,
// `roots_view`, and not processes_hidden) and the history is the running
// supervisor's, a program whose keeper the book names takes its keeper's
// state (state_from_keeper on the processes this view found) instead of this
// view's own judgement: until its next look a keeper holds to what it
// decided, a file removed under its running program or put back since it
// found it missing. A row the book says nothing of, a keeper that could not
// say ("unknown"), and every row of any other view keep the view's own.
void take_keepers_states(status_report& report, bool roots_view);
// "up 41m pid 123", "elsewhere pid 99", "missing, next look in 12s",
// "paced, next start in 0.6s", "starting", "STUCK since ... (program)"; "?"
// when the keeper is not known.
std::string keeper_state_text(const status_keeper& keeper);
std::string format_status_table(const status_report& report);
nlohmann::json status_json(const status_report& report);

// "-status" and "-status-json": prints and returns 0.
int run_status(const char* argv0, bool json);

}  // namespace zolt
