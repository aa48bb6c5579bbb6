// Cost of one process-table look-up per examined process, as the table grows
// (about 100, 1000 and 5000 processes), against a floor measured in the same
// run: a loop that only lists /proc and opens, reads and closes the cmdline and
// the comm of every process.
//
// Scanning is read-only, so this may run on any machine. To grow the table it
// forks children that only pause(); they die with the benchmark
// (PR_SET_PDEATHSIG) and are killed and reaped by pid at the end. Nothing else
// is signalled.
//
// Rows:
//   floor        opendir + per process: open/read/close cmdline and comm
//   miss_long    FindProcess of a 24-character name nothing runs under; the
//                name cannot fit a task name, so comm is read only for
//                processes without a command line (kernel threads, zombies)
//   miss_short   FindProcess of a 14-character name: comm is read for all
//   miss_text    FindProcessByCommandLine of an argument text nothing carries,
//                with the program's name as the daemon's callers give it (the
//                looping executor, the VPN client): command lines are read
//                only where the task name could be that program's
//   miss_text_any the same without a name (the two-argument form): every
//                command line is read, each on the bounded helper
//   status       one whole status view (zolt::collect_status): every program
//                the daemon keeps, looked up together in one pass over /proc
//   status_each  the same programs looked up one by one (FindAllProcesses
//                per program), as the view did before
//   pidof, pgrep the same miss by `pidof NAME` and `pgrep -x NAME`, started
//                and waited for; their start-up cost, measured in the same run
//                by starting /bin/true (spawn_true), is subtracted before
//                dividing by the processes examined
//   hit_scan     a look-up of a program that runs, started last (so at the end
//                of the listing), without memory: a walk of the whole table.
//                The program is sleep started through a link of its name (a
//                process started from another file, under that name in its
//                arguments only, is no longer taken for it)
//   hit          the same look-up by FindProcess from a thread that found the
//                program before: the process found then is checked first
// Times are wall-clock (the tools work in child processes), so run it on a
// quiet machine. After the runs a table gives ns per examined process and the
// ratio to floor, and a second one the ns of one hit and its ratio to the walk.
// A last table sets the status view and the look-ups one by one beside a
// single look-up (miss_short), in time per pass.
//
// A second table gives each row's cost per process at 1000 and 5000 divided
// by its cost at 100: a look-up that grows linearly with the table stays near
// 1.
//
// Syscalls per process (bench/scan/run.sh does this in the sandbox):
//   strace -e trace=openat,read,close,getdents64,write -o OUT
//          ./scan_bench --scan-count long|short|text|hit|status|status_each SIZE
// grows the table to about SIZE processes, then runs one look-up that matches
// nothing (or, for "hit", the look-up of a running program that the same
// thread found once before) between two marker calls,
// write(-1, "scan-begin") and write(-1, "scan-end"), and prints how many
// process entries the table holds; the calls between the markers are the
// look-up's own.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "utils/proc/table.h"
#include "utils/system.h"
#include "wd/status.h"

namespace {

const char* const kMissLong = "zolt-no-such-service.exe";
const char* const kMissShort = "zolt-nosvc.exe";
const char* const kMissText = "-f /var/zolt/.etc/no-such/none.conf";
const char* const kMissTextName = "zolt-haproxy";
// The running program of the hit rows: a sleep under this name.
const char* const kHitName = "zolt-bench-hit.exe";

size_t count_processes() {
  size_t n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  long pid;
  while (const dirent* e = readdir(d))
    if (zolt::proc::parse_pid(e->d_name, &pid)) ++n;
  closedir(d);
  return n;
}

// fork(), the child bound to die with the benchmark: 0 in the child, its id in
// the benchmark, -1 (after a perror line) when it fails.
pid_t fork_bound_child() {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) std::perror("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
  }
  return pid;
}

// Children of this benchmark that sleep until killed; the table grows with them.
class sleepers {
 public:
  ~sleepers() {
    if (!link_dir_.empty()) {
      unlink((link_dir_ + "/" + kHitName).c_str());
      rmdir(link_dir_.c_str());
    }
    if (target_ > 0) pids_.push_back(target_);
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_)
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
  // Starts the hit rows' program as the newest process (the end of the
  // listing), ending the one started before.
  void start_target() {
    if (target_ > 0) {
      kill(target_, SIGKILL);
      while (waitpid(target_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (link_dir_.empty()) {
      char dir[] = "/tmp/zolt-scan-bench.XXXXXX";
      if (!mkdtemp(dir)) return;
      link_dir_ = dir;
      if (symlink("/bin/sleep", (link_dir_ + "/" + kHitName).c_str()) != 0) return;
    }
    const std::string program = link_dir_ + "/" + kHitName;
    target_ = fork_bound_child();
    if (target_ < 0) return;
    if (target_ == 0) {
      char* const argv[] = {const_cast<char*>(kHitName), const_cast<char*>("3600"), nullptr};
      execv(program.c_str(), argv);
      _exit(127);
    }
    // running under its name once the exec is done
    for (int i = 0; i < 500 && zolt::proc::scan("/proc", hit_query()) != target_; ++i) usleep(2000);
  }
  static zolt::proc::query hit_query() {
    static char upper[zolt::proc::kNameMax + 1];
    static const size_t len = zolt::proc::copy_upper_name(kHitName, upper);
    return {zolt::proc::match_mode::name, upper, len};
  }
  // Adds children until the table holds about `total` processes.
  void grow_to(size_t total) {
    for (size_t have = count_processes(); have < total; ++have) {
      const pid_t pid = fork_bound_child();
      if (pid < 0) return;
      if (pid == 0)
        for (;;) pause();
      pids_.push_back(pid);
    }
  }

 private:
  std::vector<pid_t> pids_;
  pid_t target_ = 0;
  std::string link_dir_;  // holds the link named kHitName
};

sleepers* g_sleepers = nullptr;

// The daemon as installed on a board: the status view's rows follow from it.
const char* const kDaemonPath = "/var/zolt/bin/zolt-wd";

// The look-ups of one status view, as (name, arguments).
std::vector<std::pair<std::string, std::string>> status_lookups() {
  std::vector<std::pair<std::string, std::string>> lookups;
  for (const zolt::status_program& p : zolt::collect_status(kDaemonPath).programs)
    if (p.off.empty()) lookups.emplace_back(p.name, p.args);  // a row left off is not looked up
  lookups.emplace_back("zolt-wd", "");
  return lookups;
}

// The view's look-ups one by one, as the status view made them before.
size_t status_each(const std::vector<std::pair<std::string, std::string>>& lookups) {
  size_t found = 0;
  for (const auto& [name, args] : lookups)
    found += ZOLT::sSystem::FindAllProcesses(name.c_str(), args.empty() ? nullptr : args.c_str()).size();
  return found;
}

ssize_t read_once(int dir_fd, const char* entry, const char* leaf) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/%s", entry, leaf);
  const int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[zolt::proc::kReadSize];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  benchmark::DoNotOptimize(buf);
  return n;
}

size_t floor_scan() {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  size_t total = 0;
  long pid;
  while (const dirent* e = readdir(d)) {
    if (!zolt::proc::parse_pid(e->d_name, &pid)) continue;
    total += static_cast<size_t>(read_once(dirfd(d), e->d_name, "cmdline") > 0);
    total += static_cast<size_t>(read_once(dirfd(d), e->d_name, "comm") > 0);
  }
  closedir(d);
  return total;
}

extern "C" char** environ;

// Starts a program and waits for it; its exit status does not matter here.
void spawn_and_wait(const char* const* argv) {
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    return;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

enum class row { floor, miss_long, miss_short, miss_text, miss_text_any, status, status_each, spawn_true, pidof, pgrep, hit_scan, hit };

void run_row(benchmark::State& state, row r, size_t target) {
  g_sleepers->grow_to(target);
  if (r == row::hit_scan) g_sleepers->start_target();  // the first hit row of each size
  const size_t procs = count_processes();
  const std::vector<std::pair<std::string, std::string>> lookups = status_lookups();
  for (auto _ : state) {
    switch (r) {
      case row::floor:
        benchmark::DoNotOptimize(floor_scan());
        break;
      case row::miss_long:
        if (ZOLT::sSystem::FindProcess(kMissLong) != 0) state.SkipWithError("unexpected match");
        break;
      case row::miss_short:
        if (ZOLT::sSystem::FindProcess(kMissShort) != 0) state.SkipWithError("unexpected match");
        break;
      case row::miss_text:
        if (ZOLT::sSystem::FindProcessByCommandLine(kMissText, kMissTextName, nullptr) != 0)
          state.SkipWithError("unexpected match");
        break;
      case row::miss_text_any:
        if (ZOLT::sSystem::FindProcessByCommandLine(kMissText) != 0) state.SkipWithError("unexpected match");
        break;
      case row::status:
        benchmark::DoNotOptimize(zolt::collect_status(kDaemonPath).programs.size());
        break;
      case row::status_each:
        benchmark::DoNotOptimize(status_each(lookups));
        break;
      case row::spawn_true: {
        const char* const argv[] = {"true", nullptr};
        spawn_and_wait(argv);
        break;
      }
      case row::pidof: {
        const char* const argv[] = {"pidof", kMissLong, nullptr};
        spawn_and_wait(argv);
        break;
      }
      case row::pgrep: {
        const char* const argv[] = {"pgrep", "-x", kMissShort, nullptr};
        spawn_and_wait(argv);
        break;
      }
      case row::hit_scan:
        if (zolt::proc::scan("/proc", sleepers::hit_query()) <= 0) state.SkipWithError("no match");
        break;
      case row::hit:
        if (ZOLT::sSystem::FindProcess(kHitName) <= 0) state.SkipWithError("no match");
        break;
    }
  }
  state.counters["procs"] = static_cast<double>(procs);
  state.counters["programs"] = static_cast<double>(lookups.size());
  state.counters["per_proc"] = benchmark::Counter(static_cast<double>(procs),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// Keeps every run's seconds per examined process for the closing table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string key = run.benchmark_name();
      const size_t suffix = key.find("/real_time");
      if (suffix != std::string::npos) key.erase(suffix);
      auto it = run.counters.find("per_proc");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration && !run.error_occurred)
        per_proc_[key] = it->second.value;
      auto p = run.counters.find("procs");
      if (p != run.counters.end()) procs_[key] = p->second.value;
      auto n = run.counters.find("programs");
      if (n != run.counters.end()) programs_ = n->second.value;
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        pass_us_[key] = run.GetAdjustedRealTime();  // the rows' unit: microseconds
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // One look-up of a running program: without memory (a walk to the end of
  // the table) and from the process found the last time.
  void print_hits(const std::vector<size_t>& sizes) const {
    std::printf("\nlook-up of a running program, started last (ns per look-up)\n");
    std::printf("%-8s %7s %14s %14s %16s %14s\n", "table", "procs", "hit_scan ns", "hit ns",
                "hit / hit_scan", "hit / floor");
    for (size_t size : sizes) {
      const std::string n = "/" + std::to_string(size);
      auto walk = per_proc_.find("hit_scan" + n), hit = per_proc_.find("hit" + n),
           floor = per_proc_.find("floor" + n);
      if (walk == per_proc_.end() || hit == per_proc_.end() || floor == per_proc_.end()) continue;
      const double procs = procs_.at("hit" + n);
      // per_proc is seconds per process: times the processes, one look-up
      const double walk_ns = walk->second * procs * 1e9, hit_ns = hit->second * procs * 1e9,
                   floor_ns = floor->second * procs_.at("floor" + n) * 1e9;
      std::printf("%-8zu %7.0f %14.0f %14.0f %16.6f %14.6f\n", size, procs, walk_ns, hit_ns,
                  hit_ns / walk_ns, hit_ns / floor_ns);
    }
  }
  // Each row's cost per process at every size over its cost at the first.
  void print_growth(const std::vector<size_t>& sizes) const {
    std::printf("\ncost per process at each size / at %zu processes (linear growth: about 1)\n", sizes[0]);
    std::printf("%-8s", "table");
    const char* const rows[] = {"floor", "miss_long", "miss_short", "miss_text", "pidof", "pgrep"};
    for (const char* name : rows) std::printf(" %11s", name);
    std::printf("\n");
    for (size_t size : sizes) {
      std::printf("%-8zu", size);
      for (const char* name : rows) {
        auto at = net_per_proc(name, size), base = net_per_proc(name, sizes[0]);
        if (at <= 0 || base <= 0) {
          std::printf(" %11s", "-");
          continue;
        }
        std::printf(" %11.2f", at / base);
      }
      std::printf("\n");
    }
  }
  // One status view over every program, and its look-ups one by one, each
  // beside one look-up of one name on the same table.
  void print_status(const std::vector<size_t>& sizes) const {
    std::printf("\none status view of %.0f programs beside one look-up of one name (time per pass)\n",
                programs_);
    std::printf("%-8s %7s %16s %24s %28s\n", "table", "procs", "look-up us", "status view us (x)",
                "look-ups one by one us (x)");
    for (size_t size : sizes) {
      const std::string n = "/" + std::to_string(size);
      auto one = pass_us_.find("miss_short" + n), view = pass_us_.find("status" + n),
           each = pass_us_.find("status_each" + n);
      if (one == pass_us_.end() || view == pass_us_.end() || each == pass_us_.end()) continue;
      char view_cell[40], each_cell[40];
      std::snprintf(view_cell, sizeof view_cell, "%.1f (%.2f)", view->second, view->second / one->second);
      std::snprintf(each_cell, sizeof each_cell, "%.1f (%.2f)", each->second, each->second / one->second);
      std::printf("%-8zu %7.0f %16.1f %24s %28s\n", size, procs_.at("miss_short" + n), one->second,
                  view_cell, each_cell);
    }
  }
  void print_table(const std::vector<size_t>& sizes) const {
    std::printf("\n%-8s %7s %12s %20s %20s %20s %22s %20s %20s\n", "table", "procs", "floor ns/p",
                "miss_long ns/p (x)", "miss_short ns/p (x)", "miss_text ns/p (x)",
                "miss_text_any ns/p (x)", "pidof ns/p (x)", "pgrep -x ns/p (x)");
    for (size_t size : sizes) {
      const std::string n = "/" + std::to_string(size);
      auto floor = per_proc_.find("floor" + n);
      if (floor == per_proc_.end()) continue;
      std::printf("%-8zu %7.0f %12.1f", size, procs_.at("floor" + n), floor->second * 1e9);
      for (const char* name : {"miss_long", "miss_short", "miss_text", "miss_text_any"}) {
        const int width = std::strcmp(name, "miss_text_any") == 0 ? 22 : 20;
        auto it = per_proc_.find(name + n);
        if (it == per_proc_.end()) {
          std::printf(" %*s", width, "-");
          continue;
        }
        char cell[32];
        std::snprintf(cell, sizeof cell, "%.1f (%.2f)", it->second * 1e9, it->second / floor->second);
        std::printf(" %*s", width, cell);
      }
      // the tools' own start-up is the same whatever the table: subtract it
      auto spawn = per_proc_.find("spawn_true" + n);
      for (const char* name : {"pidof", "pgrep"}) {
        auto it = per_proc_.find(name + n);
        if (it == per_proc_.end() || spawn == per_proc_.end()) {
          std::printf(" %20s", "-");
          continue;
        }
        const double net = it->second - spawn->second;
        char cell[32];
        std::snprintf(cell, sizeof cell, "%.1f (%.2f)", net * 1e9, net / floor->second);
        std::printf(" %20s", cell);
      }
      std::printf("\n");
    }
  }

 private:
  // Seconds per process of a row; pidof and pgrep without their start-up.
  double net_per_proc(const std::string& name, size_t size) const {
    const std::string n = "/" + std::to_string(size);
    auto it = per_proc_.find(name + n);
    if (it == per_proc_.end()) return -1;
    if (name != "pidof" && name != "pgrep") return it->second;
    auto spawn = per_proc_.find("spawn_true" + n);
    return spawn == per_proc_.end() ? -1 : it->second - spawn->second;
  }

  std::map<std::string, double> per_proc_;
  std::map<std::string, double> procs_;
  std::map<std::string, double> pass_us_;
  double programs_ = 0;
};

// One look-up that matches nothing, between two marker calls a system-call
// trace can find: write(-1, "scan-begin") and write(-1, "scan-end").
int scan_count(const std::string& kind, long size) {
  sleepers children;
  children.grow_to(static_cast<size_t>(size));
  const size_t entries = count_processes();
  auto marker = [](const char* text) {
    ssize_t n = write(-1, text, std::strlen(text));  // fails with EBADF; only the trace sees it
    (void)n;
  };
  const std::vector<std::pair<std::string, std::string>> lookups = status_lookups();
  int pid = -1;
  if (kind == "hit") {
    children.start_target();
    pid = ZOLT::sSystem::FindProcess(kHitName);  // found once: remembered by this thread
  }
  marker("scan-begin");
  if (kind == "long") pid = ZOLT::sSystem::FindProcess(kMissLong);
  if (kind == "short") pid = ZOLT::sSystem::FindProcess(kMissShort);
  if (kind == "text") pid = ZOLT::sSystem::FindProcessByCommandLine(kMissText, kMissTextName, nullptr);
  if (kind == "hit") pid = ZOLT::sSystem::FindProcess(kHitName) > 0 ? 0 : -1;
  // the view's own cost, whatever it finds
  if (kind == "status") pid = zolt::collect_status(kDaemonPath).programs.empty() ? -1 : 0;
  if (kind == "status_each") {
    status_each(lookups);
    pid = 0;
  }
  marker("scan-end");
  std::printf("result %d, %zu process entries\n", pid, entries);
  return pid == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--scan-once") == 0) {
    const int pid = argv[2][0] ? ZOLT::sSystem::FindProcess(argv[2]) : 0;
    std::printf("result %d, %zu process entries\n", pid, count_processes());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--scan-count") == 0) return scan_count(argv[2], std::atol(argv[3]));
  sleepers children;
  g_sleepers = &children;
  const std::vector<size_t> sizes = {100, 1000, 5000};
  // registered size by size, so the table only grows
  for (size_t size : sizes) {
    const std::string n = "/" + std::to_string(size);
    const std::pair<const char*, row> rows[] = {{"floor", row::floor},
                                                {"miss_long", row::miss_long},
                                                {"miss_short", row::miss_short},
                                                {"miss_text", row::miss_text},
                                                {"miss_text_any", row::miss_text_any},
                                                {"status", row::status},
                                                {"status_each", row::status_each},
                                                {"spawn_true", row::spawn_true},
                                                {"pidof", row::pidof},
                                                {"pgrep", row::pgrep},
                                                {"hit_scan", row::hit_scan},
                                                {"hit", row::hit}};
    for (const auto& [name, r] : rows)
      benchmark::RegisterBenchmark((name + n).c_str(), [r = r, size](benchmark::State& s) { run_row(s, r, size); })
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();  // the tools run in child processes: count wall time for every row
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table(sizes);
  reporter.print_hits(sizes);
  reporter.print_growth(sizes);
  reporter.print_status(sizes);
  benchmark::Shutdown();
  return 0;
}
