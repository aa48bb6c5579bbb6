// The frame of the hostile cases: measurements from /proc, the status view's
// answer time, the sandbox's record of changed files.
#include "support/hostile.h"

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <thread>

#include "support/sandbox.h"
#include "support/suite_paths.h"

namespace zolt_test {

const std::string kOrdinaryService = kBin + "tocsa.exe";

void PrintTo(const hostile_case& c, std::ostream* out) { *out << c.name; }

std::string hostile_case_name(const ::testing::TestParamInfo<hostile_case>& info) {
  return info.param.name;
}

// Negative once ends_at has passed.
double hostile_run::seconds_left() const {
  return std::chrono::duration<double>(ends_at - std::chrono::steady_clock::now()).count();
}

// Fields stay -1 when /proc gives nothing for them, for example after the process is gone.
proc_sample sample_process(pid_t pid) {
  proc_sample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  for (const std::string& line : split_lines(read_file(dir + "/status")))
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
  // the fields after the command name, which may hold blanks and ")"
  const std::string stat = read_file(dir + "/stat");
  // The command name may hold blanks and ')', so the split starts after the last ')'. close + 2
  // skips ") ", which makes f[0] the state field.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // state is field 3 of the whole line: utime..cstime are 14..17
  if (f.size() < 15) return s;
  s.own_cpu_ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
  s.cpu_ticks = s.own_cpu_ticks + std::atoll(f[13].c_str()) + std::atoll(f[14].c_str());
  return s;
}

long clock_ticks_per_second() { return sysconf(_SC_CLK_TCK); }

// The time counts from just before the fork, so it includes starting the program.
long status_answer_ms(std::chrono::milliseconds limit, const std::string& view) {
  const std::string out = kFake + "hostile-status.out";
  const auto from = std::chrono::steady_clock::now();
  Child status({kBin + "zolt-wd", view}, {}, out);
  // wait_until polls running(), which reaps the child once it has exited.
  const bool ended = wait_until([&] { return !status.running(); }, limit);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
          .count());
  // On timeout the still-running Child is killed and reaped by its destructor when it goes out of
  // scope.
  if (!ended) return -1;
  // the table's heading, or the JSON's list of programs
  const std::string text = read_file(out);
  // An exit that printed neither marker also counts as no answer.
  const bool answered = view == "-status-json" ? text.find("\"programs\"") != std::string::npos
                                               : text.find("PROGRAM") != std::string::npos;
  return answered ? ms : -1;
}

namespace {
// nftw's callback takes no user argument, so changes_outside_suite points these at its map and
// root length for the length of the walk.
std::map<std::string, std::string>* g_snapshot = nullptr;
size_t g_root_length = 0;

// The value joins the entry type, permission bits, size and modification time with nanoseconds, so
// any of these changing marks the entry as changed. The key is the path with the root cut off, and
// returning 0 lets the walk go on.
int note_entry(const char* path, const struct stat* st, int type, FTW*) {
  std::ostringstream what;
  what << type << " " << (st->st_mode & 07777) << " " << st->st_size << " " << st->st_mtim.tv_sec
       << "." << st->st_mtim.tv_nsec;
  (*g_snapshot)[std::string(path).substr(g_root_length)] = what.str();
  return 0;
}
}  // namespace

std::map<std::string, std::string> changes_outside_suite() {
  std::map<std::string, std::string> out;
  const char* root = std::getenv("ZOLT_SANDBOX_CHANGES");
  // With no root set, both snapshots are empty and changed_entries reports nothing.
  if (!root || !*root) return out;
  // the recording systemctl's own log: the stand-in's record of the calls
  // (the daemon's systemctl calls are its job; tests assert them elsewhere)
  const char* systemctl_log = std::getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG");
  g_snapshot = &out;
  g_root_length = std::string(root).size();
  // FTW_PHYS reports symbolic links themselves instead of following them; at most 16 directory
  // descriptors are held open.
  nftw(root, note_entry, 16, FTW_PHYS);
  g_snapshot = nullptr;
  // Erases only a key that equals the variable's value exactly.
  if (systemctl_log) out.erase(systemctl_log);
  return out;
}

// For example, before {a:x, b:y} and after {a:z, c:w} give "~a", "+c", then "-b": additions and
// changes in path order, then removals.
std::vector<std::string> changed_entries(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, what] : after) {
    const auto was = before.find(path);
    if (was == before.end())
      out.push_back("+" + path);
    else if (was->second != what)
      out.push_back("~" + path);
  }
  for (const auto& [path, what] : before)
    if (!after.count(path)) out.push_back("-" + path);
  return out;
}

void sleep_until_left(const hostile_run& run, double seconds) {
  const double wait = run.seconds_left() - seconds;
  if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

// Kills what an earlier case left running before it empties the paths and installs a fresh copy of
// the daemon and the ordinary service.
void hostile_frame::SetUp() {
  kill_sandbox_strays();
  sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /etc/openvpn/* /run/zolt-fake/* /run/zolt-wd/* "
     "/zolt/* /opt/BraskTecnologia/* /run/lock/*");
  sh("mkdir -p /var/zolt/bin && cp '" + zolt_wd_binary() + "' /var/zolt/bin/zolt-wd");
  install_fake_service(kOrdinaryService);
  write_file(kFake + base_name(kOrdinaryService) + ".mode", "run 1000\n");
  // the recording systemctl's log exists before the snapshot of changes
  sh(std::string("touch ") + std::getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG"));
}

// Replacing daemon_ sends SIGKILL to the daemon and reaps it. The undo steps run last, once strays
// are gone too, because the header says they cannot run while the daemon's processes run.
void hostile_frame::TearDown() {
  chmod("/proc", 0555);
  daemon_ = Child();
  kill_sandbox_strays();
  for (auto& undo : run_.after_daemon) undo();
}

void hostile_frame::run_case(const hostile_case& c) {
  hostile_run& run = run_;
  if (c.prepare) c.prepare(run);
  // A failed ASSERT inside prepare returns only from prepare; this stops the case there.
  ASSERT_FALSE(HasFatalFailure());
  // Taken before the daemon starts, so everything the run does shows in the comparison.
  const std::map<std::string, std::string> before = changes_outside_suite();

  std::vector<std::string> argv = run.daemon_prefix;
  argv.push_back(kBin + "zolt-wd");
  run.started_at = std::chrono::steady_clock::now();
  daemon_ = Child(argv, run.daemon_env);
  run.daemon_pid = daemon_.pid();
  // The watcher thread reads the pid from here, so a restart moves the memory sampling to the new
  // daemon.
  std::atomic<pid_t> watched{run.daemon_pid};
  // Captures locals of run_case by reference, so it can be called only while run_case runs, that
  // is, from act or check. The old Child is already reaped by the time it is replaced, so
  // replacing it kills nothing.
  run.restart_daemon = [&] {
    daemon_.kill_and_wait(SIGTERM);
    daemon_ = Child(argv, run.daemon_env);
    run.daemon_pid = daemon_.pid();
    watched.store(run.daemon_pid);
  };
  ASSERT_TRUE(wait_until([] { return !fake_starts(kOrdinaryService).empty(); },
                         std::chrono::seconds(15)));
  // The case's seconds count from the first start of the ordinary service, not from the daemon's
  // start.
  run.ends_at = std::chrono::steady_clock::now() + std::chrono::seconds(c.seconds);

  // The watch: memory every 200 ms, both status views every 5 s.
  std::atomic<bool> watching{true};
  long max_rss_kib = 0;
  std::vector<long> status_ms;
  // Only this thread writes max_rss_kib and status_ms, and they are read after join. The first
  // status check comes 2 s in; each check can take up to 5 s per view, and memory samples pause
  // meanwhile.
  std::thread watcher([&] {
    auto next_status = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (watching.load()) {
      max_rss_kib = std::max(max_rss_kib, sample_process(watched.load()).rss_kib);
      if (std::chrono::steady_clock::now() >= next_status) {
        for (const char* view : {"-status", "-status-json"})
          status_ms.push_back(status_answer_ms(std::chrono::seconds(5), view));
        next_status += std::chrono::seconds(5);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const size_t ordinary_at_start = fake_starts(kOrdinaryService).size();
  if (c.act) c.act(run);
  const size_t ordinary_after_act = fake_starts(kOrdinaryService).size();
  sleep_until_left(run, 0);
  // The tick counts are cumulative for this pid. After restart_daemon, only the new process is
  // counted, yet it is divided by the time since the first start.
  const proc_sample end = sample_process(run.daemon_pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started_at).count();
  const size_t ordinary_at_end = fake_starts(kOrdinaryService).size();
  // The watcher stops before any assertion, so a failing ASSERT cannot leave the thread unjoined.
  watching.store(false);
  watcher.join();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_LT(max_rss_kib, 16 * 1024) << "resident memory, KiB";
  // For example, 30 ticks at 100 per second over 60 s gives 0.3 / 60 = 0.005 of a core, under the
  // default bound of 0.05.
  const double cpu = static_cast<double>(end.cpu_ticks) / clock_ticks_per_second() / seconds;
  const double own_cpu = static_cast<double>(end.own_cpu_ticks) / clock_ticks_per_second() / seconds;
  if (c.own_cpu_only)
    EXPECT_LT(own_cpu, c.cpu_bound) << "CPU of the daemon itself, share of a core";
  else
    EXPECT_LT(cpu, c.cpu_bound) << "CPU of the daemon and its reaped children, share of a core";
  // The list is empty only when the watch ended before the first check at 2 s.
  ASSERT_FALSE(status_ms.empty());
  for (long ms : status_ms) {
    EXPECT_GE(ms, 0) << "-status did not answer";
    EXPECT_LE(ms, 2000) << "-status took " << ms << " ms";
  }
  // about one start a second
  if (c.ordinary_keeps_restarting) {
    // For example, a 60-second case needs at least 30 starts.
    EXPECT_GE(ordinary_at_end - ordinary_at_start, static_cast<size_t>(c.seconds) / 2);
  }
  EXPECT_GE(ordinary_at_end - ordinary_after_act, 3u) << "the ordinary keeper stopped";
  if (c.check) c.check(run);
  std::printf("[ %s ] %.1f s: max RSS %ld KiB, CPU %.2f%% of a core (the daemon's own %.2f%%), -status",
              c.name, seconds, max_rss_kib, cpu * 100, own_cpu * 100);
  for (long ms : status_ms) std::printf(" %ld", ms);
  std::printf(" ms, ordinary service started %zu times\n", ordinary_at_end - ordinary_at_start);

  // Taken after the case's check, so changes made by check also count.
  EXPECT_EQ(changed_entries(before, changes_outside_suite()), std::vector<std::string>{})
      << "changed outside the suite's paths";
}

}  // namespace zolt_test
