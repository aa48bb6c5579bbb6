// The frame of the hostile cases: the real daemon run for a while under one
// bad condition (a program that misbehaves, a file that is not what it should
// be, a resource the machine refuses), while an ordinary keeper keeps
// restarting its service, and watched from outside for what must hold whatever
// the condition: the daemon's memory and CPU stay small, "-status" answers,
// nothing outside the suite's paths changes.
//
// A case is one row of a table (hostile_test.cpp): a name, how long it runs,
// and what it does before the daemon starts, while it runs and at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace zolt_test {

// What the frame lets a case see and change.
struct hostile_run {
  // Set by `prepare`: what comes before the daemon's path on its command line
  // (e.g. a program that drops capabilities), and environment entries added
  // to its own.
  std::vector<std::string> daemon_prefix;
  std::vector<std::string> daemon_env;
  // Set by the frame once the daemon runs.
  pid_t daemon_pid = -1;
  // Set by the frame: ends the daemon with SIGTERM (what it started keeps
  // running, as a service manager that stops only the main process leaves
  // it) and starts it again the same way; daemon_pid is then the new one.
  std::function<void()> restart_daemon;
  std::chrono::steady_clock::time_point started_at;  // the daemon's start
  std::chrono::steady_clock::time_point ends_at;     // the end of the watch
  // Undone by the frame once the daemon and everything it started are gone
  // (what cannot be undone while they run, e.g. a control group they are in).
  std::vector<std::function<void()>> after_daemon;
  // Seconds left until the end of the watch.
  double seconds_left() const;
};

struct hostile_case {
  const char* name;  // the test's name: letters, digits and '_'
  int seconds;       // how long the daemon is watched once it runs
  // Before the daemon starts: the files and programs the case needs.
  std::function<void(hostile_run&)> prepare;
  // Once the ordinary keeper's service has started: what the case does to
  // the daemon while it runs (it may take until run.ends_at, not longer).
  std::function<void(hostile_run&)> act;
  // After the watch, the daemon still running: the case's own assertions.
  std::function<void(hostile_run&)> check;
  // False where the case, by design, keeps every keeper from starting
  // anything for a while (act then ends the condition and the frame asks the
  // keeper to restart its service again before the watch ends).
  bool ordinary_keeps_restarting = true;
  // The share of a core the daemon and its reaped children may use: the
  // frame's bound, or a case's own where its programs' work is counted too.
  double cpu_bound = 0.05;
  // The bound holds the daemon's own CPU only (its threads, not its reaped
  // children): where the programs' own work is most of the total and grows
  // with the machine's load, while the daemon's does not.
  bool own_cpu_only = false;
};

// gtest names a case by its name alone.
void PrintTo(const hostile_case& c, std::ostream* out);
std::string hostile_case_name(const ::testing::TestParamInfo<hostile_case>& info);
// The names of a table's cases, blank-separated, in order: what the list of
// ctest entries in tests/CMakeLists.txt must say.
template <size_t N>
std::string hostile_case_names(const hostile_case (&cases)[N]) {
  std::string names;
  for (const hostile_case& c : cases) names += std::string(names.empty() ? "" : " ") + c.name;
  return names;
}

// The ordinary keeper's service: runs a second and exits, so its keeper starts
// it again about every 1.1 s for the whole case. (One that exits at once is
// started every 100 ms or so, as specified, and its shell and program alone
// then cost about 8% of a core of the test machine: more than the bound the
// cases hold the daemon to.)
extern const std::string kOrdinaryService;

// Measurements of a process from /proc.
struct proc_sample {
  long rss_kib = -1;         // VmRSS
  long long cpu_ticks = -1;      // utime + stime + cutime + cstime
  long long own_cpu_ticks = -1;  // utime + stime
};
proc_sample sample_process(pid_t pid);
long clock_ticks_per_second();

// Runs "zolt-wd -status" or "-status-json" (`view`, in the suite's copy);
// the milliseconds it took to answer with its table or JSON, or -1 when it
// had not answered after `limit`.
long status_answer_ms(std::chrono::milliseconds limit, const std::string& view = "-status");

// Every entry the sandbox's root file system holds beyond the host's (its
// overlay's upper layer): path -> type, size and modification time. The
// fresh tmpfs of the suite's paths never show there.
std::map<std::string, std::string> changes_outside_suite();

// Lines that differ between two such snapshots, "+path", "-path", "~path".
std::vector<std::string> changed_entries(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after);

// Sleeps until `run`'s watch has `seconds` left (at once when it has less).
void sleep_until_left(const hostile_run& run, double seconds);

// The frame itself, for a table of cases (a value-parameterised test):
// SetUp empties the suite's paths, installs the daemon and the ordinary
// service (which runs a second and exits); run_case prepares the case, starts
// the daemon, waits for the ordinary service, watches for the case's seconds
// (memory every 200 ms, "-status" every 5 s) while the case acts, then holds
// it to the bounds and runs the case's check; TearDown ends every process
// the case left and undoes what the case asked.
class hostile_frame : public ::testing::TestWithParam<hostile_case> {
 protected:
  void SetUp() override;
  void TearDown() override;
  void run_case(const hostile_case& c);

  Child daemon_;
  hostile_run run_;
};

}  // namespace zolt_test
