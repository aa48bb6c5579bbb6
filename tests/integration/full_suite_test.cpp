// The whole suite under the real daemon, in the sandbox: install-suite.sh
// installs every program the daemon keeps (the fake service under the
// suite's names, Debian's nginx, php-fpm, haproxy and OpenVPN, node with the
// messaging connector's stand-in), zolt-wd runs its whole run sequence, and
// then: everything runs, the daemon's threads are the keepers' threads, every
// program killed comes back at its keeper's pace, the connector's session is
// opened once, and stop-all leaves none of its list alive.
//
// The 180 s wait of the session request is real time: it runs only with
// ZOLT_FULL_SUITE_WAIT=1 (the full_suite test entry); the kills happen during
// that wait.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "utils/proc/bounded_read.h"

using namespace zolt_test;
using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const std::string kDaemon = "/var/zolt/bin/zolt-wd";
const std::string kRecords = "/run/zolt-fake/";
const std::string kWpp = kRecords + "wpp/";

// One line of the suite's list (install-suite.sh describes the fields).
struct program {
  std::string name, kind, find;
  std::string label() const {
    return kind.rfind("vpn-", 0) == 0 ? name + " (" + kind + ")" : name;
  }
};

std::vector<program> read_suite() {
  std::vector<program> out;
  for (const std::string& line : split_lines(read_file(kRecords + "suite.programs"))) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (b != std::string::npos)
      out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

// A living process: its command line (arguments joined by blanks) and task name.
struct proc {
  pid_t pid;
  std::string cmd, comm;
};

std::vector<proc> snapshot() {
  std::vector<proc> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    const std::string stat = read_file(base + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    proc p{static_cast<pid_t>(pid), read_file(base + "/cmdline"), read_file(base + "/comm")};
    std::replace(p.cmd.begin(), p.cmd.end(), '\0', ' ');
    while (!p.cmd.empty() && p.cmd.back() == ' ') p.cmd.pop_back();
    if (!p.comm.empty() && p.comm.back() == '\n') p.comm.pop_back();
    out.push_back(p);
  }
  closedir(dir);
  return out;
}

// The processes of a program, found as its list line says.
std::set<pid_t> processes_of(const program& p, const std::vector<proc>& procs) {
  const bool by_comm = p.find.rfind("comm=", 0) == 0;
  const std::string want = p.find.substr(by_comm ? 5 : 4);
  std::set<pid_t> out;
  for (const proc& q : procs)
    if (by_comm ? q.comm == want : q.cmd == want || q.cmd.rfind(want + " ", 0) == 0) out.insert(q.pid);
  return out;
}
std::set<pid_t> processes_of(const program& p) { return processes_of(p, snapshot()); }

// How long a killed program may take to be running again, by the keeper that
// keeps it: its pass's own waits and the start, generously.
int restart_bound_ms(const std::string& kind) {
  static const std::map<std::string, int> bounds = {
      {"keeper", 3000},      // 100 ms after it ends (zolt-cs.exe's keeper: 500 ms more)
      {"looping", 3000},     // the looping executor: 500 ms after its command ends
      {"wine", 3000},        // 100 ms after wine ends
      {"vpn-client", 3000},  // OpenVPN is run again at once
      {"php-fpm", 10000},    // a daemon: seen gone within a 5.5 s pass
      {"asterisk", 10000},   // the same
      {"vpn-server", 8000},  // seen gone within a 5 s pass, started at once
      {"haproxy", 10000},    // a daemon: seen gone within the executor's 5 s poll
      {"nginx", 15000},      // seen gone within an 8 s pass
      {"node", 16000},       // 10 s after it ends: every Node killed twice, 5 s apart
      {"update", 20000},     // the updater's keeper waits 15 s after each end
  };
  const auto it = bounds.find(kind);
  return it == bounds.end() ? 0 : it->second;
}

// The stop-all list: every name its kill scripts are given.
const std::set<std::string> kStopAllNames = {
    "zolt-cphp-cgi.exe", "zolt-Cpi-cgi.exe", "nginx.exe", "zolt-nginx.exe", "iisexpress.exe",
    "halvo.exe", "drapo2.exe", "lanvix.exe", "lumar.exe", "lumar2.exe", "tocsa.exe", "rinda.exe",
    "zolt-fornel.exe", "gatrel-server.exe", "gatrel-fcgi.exe", "gatrel-ws.exe", "cloud.exe",
    "gatrel-tasks.exe", "gatrel-messenger.exe", "zolt-zumbra-c.exe", "zolt-video-stream.exe",
    "okalo.exe", "okaloqr.exe", "okalolpr.exe", "okalofacial.exe", "okaloanalytic.exe",
    "zolt-video.exe", "tocsa-cloud.exe", "zolt-gatrel-server-cs.exe", "zolt-lumar-cs.exe",
    "zolt-okalo-cs.exe", "zolt-cs.exe", "zolt-erp-server.exe", "zolt-messenger.exe",
    "zolt-monitor.exe", "zolt-internet.exe", "zolt-devices.exe", "zolt-devices2.exe",
    "zolt-wpp-ctw.exe", "zolt-quelo-telegram.exe", "mattermost", "quelo-track-email.exe",
    "zolt-wd.exe"};

// The stop-all name a process answers to (its program's base name, or its
// task name, which the kernel cuts at 15 bytes); empty when none.
std::string stop_all_name(const proc& q) {
  const std::string first = q.cmd.substr(0, q.cmd.find(' '));
  const std::string base = first.substr(first.rfind('/') + 1);
  for (const std::string& name : kStopAllNames)
    if (base == name || q.comm == name.substr(0, 15)) return name;
  return "";
}

// Local time of day in milliseconds (the log's time stamps), and the epoch.
long long time_of_day_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000 + ts.tv_nsec / 1000000;
}
long long epoch_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
long long ms_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration_cast<milliseconds>(b - a).count();
}

bool built_with_tsan() {
#if defined(ZOLT_TSAN_BUILD)
  return true;
#else
  return false;
#endif
}

// A program killed by the test, and what became of it.
struct kill_watch {
  program p;
  std::set<pid_t> old_pids;
  steady::time_point killed_at;
  int bound_ms = 0;
  long long back_after_ms = -1;
};

class FullSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /opt/BraskTecnologia/* /zolt/* "
       "/etc/openvpn/* /run/lock/* /run/zolt-fake/*");
    ASSERT_EQ(sh(std::string(ZOLT_SOURCE_DIR) + "/tests/sandbox/install-suite.sh '" + build_dir() + "' '" +
                 ZOLT_SOURCE_DIR + "' > /run/zolt-fake/install.out 2>&1"),
              0)
        << read_file("/run/zolt-fake/install.out");
    suite_ = read_suite();
    ASSERT_GE(suite_.size(), 30u);
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
    // the tests after this one start from a sandbox without a suite
    sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /opt/BraskTecnologia/* /zolt/* "
       "/etc/openvpn/* /run/lock/* /run/zolt-fake/*");
  }


  // The moment of the wppconn keeper's first record ("KILL ALL NODE"): the
  // last thread the run sequence starts (step 27 starts the connector's four
  // companions, the start-session thread, then it). On the steady clock and
  // as epoch milliseconds, and how long after the run sequence's first
  // record it came. False when it does not come within 30 s.
  bool last_keeper_start(steady::time_point* at, long long* epoch, long long* run_to_last_ms);
  void expect_everything_runs(steady::time_point last_start);
  void expect_keeper_threads();
  void kill_each_in_turn();
  void expect_one_start_session_request(steady::time_point last_start, long long last_start_epoch);
  void stop_the_suite();

  std::vector<program> suite_;
  Child daemon_;
};

bool FullSuite::last_keeper_start(steady::time_point* at, long long* epoch, long long* run_to_last_ms) {
  log_line run{}, last{};
  const bool seen = wait_until([&] {
    bool have_run = false;
    for (const log_line& l : read_log()) {
      if (l.function == "ZOLT::ZOLTWd::Run" && l.line == 296) {
        run = l;
        have_run = true;
      }
      if (have_run && l.message == "KILL ALL NODE") {
        last = l;
        return true;
      }
    }
    return false;
  }, std::chrono::seconds(30));
  if (!seen) return false;
  const long long lag = ((time_of_day_ms() - last.time_ms) % 86400000 + 86400000) % 86400000;
  *epoch = epoch_ms() - lag;
  *run_to_last_ms = ((last.time_ms - run.time_ms) % 86400000 + 86400000) % 86400000;
  *at = steady::now() - milliseconds(lag);
  return true;
}

// Every program of the list runs within 10 s of the last keeper start; node
// 15 s, since its keeper kills every Node twice, 5 s apart, before it starts
// it.
void FullSuite::expect_everything_runs(steady::time_point last_start) {
  for (const program& p : suite_) {
    const auto deadline = last_start + std::chrono::seconds(p.kind == "node" ? 15 : 10);
    const bool up = wait_until([&] { return !processes_of(p).empty(); },
                               std::chrono::duration_cast<milliseconds>(
                                   std::max(deadline - steady::now(), steady::duration(0))));
    EXPECT_TRUE(up) << p.label() << " (" << p.find << ") is not running "
                    << ms_between(last_start, steady::now()) << " ms after the last keeper start";
  }

  // the Node server has got as far as recording its start: the kill round
  // must not catch it still loading, before it counts as a start of its own
  EXPECT_TRUE(wait_until([] { return !read_file(kWpp + "server.starts").empty(); }));

  // the status view agrees: every program it lists is running, but the
  // cloud programs, which a local installation leaves off
  ASSERT_EQ(sh(kDaemon + " -status-json > " + kRecords + "status.json"), 0);
  const nlohmann::json status = nlohmann::json::parse(read_file(kRecords + "status.json"), nullptr, false);
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(status["haproxy_mode"].get<bool>());
  std::set<std::string> off;
  for (const nlohmann::json& row : status["programs"]) {
    if (row["off"].is_string()) {
      EXPECT_EQ(row["state"], "off") << row.dump();
      EXPECT_EQ(row["off"], "off: cloud flag") << row.dump();
      off.insert(row["name"].get<std::string>());
      continue;
    }
    EXPECT_EQ(row["state"], "running") << row.dump();
  }
  EXPECT_EQ(off, (std::set<std::string>{"zolt-gatrel-server-cs.exe", "zolt-lumar-cs.exe",
                                        "zolt-okalo-cs.exe"}));
}

// The daemon's threads, by name: one per keeper, the looping executors (named
// after the thread that started them: haproxy's after the main thread before
// it was renamed; the ladders' after their keeper threads, which then end;
// zolt-network.exe's after the renamed main thread), the log size guard and
// the start-session thread (which keep the main thread's name "bnetwork"), the
// VPN client and its watcher.
void FullSuite::expect_keeper_threads() {
  size_t fcgi = 0, lumar = 0;
  for (const program& p : suite_) {
    fcgi += p.name.rfind("gatrel-fcgi.exe ", 0) == 0;
    lumar += p.name.rfind("lumar.exe ", 0) == 0;
  }
  std::multiset<std::string> want = {
      "zolt-wd",  "bnetwork",   "bnetwork",   "bnetwork",   "bnetwork",       "zolt-devices2",
      "tocsa",    "rinda",      "quelo-bridge", "zoltcs",   "zoltmonitor",    "tocsacloud",
      "zoltmess", "LUMARCS",    "lumar2",     "halvo",      "gserver",        "gmessenger",
      "nginx",    "php",        "fornel",     "okalo",      "okalolpr",       "OpenVpnS",
      "binternet", "Asterisk",  "vpn",        "vpn-watch",  "zolt-queloup",   "zolt-devices",
      "zolt-wpp", "quelotelegram", "braskwppctw", "quelo-track-ema", "wppconn"};
  for (size_t i = 0; i < fcgi; ++i) want.insert("gfcgi");
  for (size_t i = 0; i < lumar; ++i) want.insert("lumar");
  std::multiset<std::string> got;
  size_t readers = 0;
  // the ladders' threads end and the watcher starts a moment after the programs run
  wait_until([&] {
    const std::vector<std::string> names = thread_names(daemon_.pid());
    got = std::multiset<std::string>(names.begin(), names.end());
    // the look-ups' command-line readers, as many as look-ups ran at once
    readers = got.count("proc-read");
    got.erase("proc-read");
    // TSan's own background thread carries the process's first name
    if (built_with_tsan() && got.count("zolt-wd") > 1) got.erase(got.find("zolt-wd"));
    return got == want;
  }, std::chrono::seconds(15));
  EXPECT_EQ(got, want);
  EXPECT_LE(readers, zolt::proc::kMaxHelpers);
  std::printf("  daemon threads: %zu (%zu web server and %zu media ladder executors, %zu command-line readers)\n",
              got.size() + readers, fcgi, lumar, readers);
}

// Each program killed in turn (SIGKILL to each of its processes, by pid). A
// program that comes back within about a second is waited for before the
// next kill; the slow ones are watched while the next are killed, so the
// whole round fits well inside the session request's 180 s. Node first: it
// must be back to receive that request.
void FullSuite::kill_each_in_turn() {
  std::vector<const program*> order;
  for (const char* kind : {"node", "update", "nginx", "php-fpm", "haproxy", "asterisk", "vpn-client"})
    for (const program& p : suite_)
      if (p.kind == kind) order.push_back(&p);
  for (const program& p : suite_)
    if (std::find(order.begin(), order.end(), &p) == order.end()) order.push_back(&p);

  std::vector<kill_watch> watches;
  auto settle = [&watches] {
    const std::vector<proc> procs = snapshot();
    bool all = true;
    for (kill_watch& w : watches) {
      if (w.back_after_ms >= 0) continue;
      const std::set<pid_t> now = processes_of(w.p, procs);
      const bool fresh = !now.empty() && std::none_of(now.begin(), now.end(),
                                                      [&](pid_t pid) { return w.old_pids.count(pid); });
      const long long since = ms_between(w.killed_at, steady::now());
      if (fresh) w.back_after_ms = since;
      else if (since < w.bound_ms) all = false;
    }
    return all;
  };

  for (const program* p : order) {
    kill_watch w;
    w.p = *p;
    w.old_pids = processes_of(*p);
    w.bound_ms = restart_bound_ms(p->kind);
    ASSERT_GT(w.bound_ms, 0) << "no pace known for the kind " << p->kind;
    if (w.old_pids.empty()) {
      ADD_FAILURE() << p->label() << " is not running before its kill";
      continue;
    }
    for (pid_t pid : w.old_pids) kill(pid, SIGKILL);
    w.killed_at = steady::now();
    watches.push_back(w);
    if (w.bound_ms <= 3000)
      wait_until([&] { return settle() || watches.back().back_after_ms >= 0; }, std::chrono::seconds(4));
  }
  wait_until(settle, std::chrono::seconds(25));

  std::printf("  %-40s %-11s %s\n", "killed", "kind", "running again after");
  for (const kill_watch& w : watches) {
    std::printf("  %-40s %-11s %lld ms\n", w.p.label().c_str(), w.p.kind.c_str(), w.back_after_ms);
    EXPECT_GE(w.back_after_ms, 0) << w.p.label() << " not running again within " << w.bound_ms << " ms";
    EXPECT_LE(w.back_after_ms, w.bound_ms) << w.p.label();
  }
}

// One request, about 180 s after the connector started its thread, reaching
// the Node server that its keeper started again after the kill; none after it.
void FullSuite::expect_one_start_session_request(steady::time_point last_start,
                                                 long long last_start_epoch) {
  const std::string first = kWpp + "request-1.raw", second = kWpp + "request-2.raw";
  if (std::getenv("ZOLT_FULL_SUITE_WAIT") == nullptr ||
      std::string(std::getenv("ZOLT_FULL_SUITE_WAIT")) != "1") {
    std::printf("  [ skipped ] the real 180 s start-session wait (set ZOLT_FULL_SUITE_WAIT=1); "
                "no request before it: checked\n");
    EXPECT_LT(ms_between(last_start, steady::now()), 175000);
    EXPECT_NE(access(kWpp.c_str(), F_OK), -1);
    EXPECT_EQ(access(first.c_str(), F_OK), -1) << "a request before the 180 s";
    return;
  }
  EXPECT_EQ(access(first.c_str(), F_OK), -1) << "a request before the 180 s";
  const auto by = last_start + std::chrono::seconds(190);
  ASSERT_TRUE(wait_until([&] { return access(first.c_str(), F_OK) == 0; },
                         std::chrono::duration_cast<milliseconds>(by - steady::now())))
      << "no start-session request 190 s after the connector started";
  struct stat st {};
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  const long long at = st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000 - last_start_epoch;
  std::printf("  start-session request received %lld ms after the last keeper start\n", at);
  EXPECT_GE(at, 179000);
  EXPECT_LE(at, 190000);
  const std::string request = read_file(first);
  EXPECT_EQ(request.rfind("POST /api/4720315968/start-session HTTP/1.0\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nAuthorization: Bearer test-wpp-authorization\r\n"), std::string::npos);

  // the Node server that got it is the one started again after the kill
  const std::vector<std::string> starts = split_lines(read_file(kWpp + "server.starts"));
  ASSERT_GE(starts.size(), 2u) << "node was killed and started again";
  EXPECT_LT(std::atoll(starts.back().c_str()), st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1000000);

  // and nothing more: the start-session thread has ended
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(access(second.c_str(), F_OK), -1) << "a second start-session request";
  const std::vector<std::string> names = thread_names(daemon_.pid());
  EXPECT_EQ(std::count(names.begin(), names.end(), "bnetwork"), 3) << "the start-session thread ended";
}

// The service manager stops the daemon (SIGTERM to the daemon alone, as its
// unit's KillMode=process does), then "zolt-wd -stop-all" stops the suite:
// nothing answering to a name of its list is left.
void FullSuite::stop_the_suite() {
  kill(daemon_.pid(), SIGTERM);
  const int status = daemon_.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

  const std::string out = kRecords + "stop-all.out";
  EXPECT_EQ(sh(kDaemon + " -stop-all > " + out + " 2>/dev/null"), 0);
  const std::string text = read_file(out);
  for (const char* line : {"Parando ZOLT-WD\n", "Parando ZOLT-HALVO\n", "Parando ZOLT-GATREL-SERVER\n"}) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << line << text;
  }
  std::vector<std::string> left;
  const bool none = wait_until([&] {
    left.clear();
    for (const proc& q : snapshot())
      if (!stop_all_name(q).empty()) left.push_back(std::to_string(q.pid) + " " + q.cmd);
    return left.empty();
  }, std::chrono::seconds(3));
  EXPECT_TRUE(none) << "still running after stop-all: " << ::testing::PrintToString(left);

  // what stop-all's list does not name runs on (printed, not judged)
  std::string survivors;
  for (const program& p : suite_)
    if (!processes_of(p).empty()) survivors += " " + p.label();
  std::printf("  running after stop-all (not on its list):%s\n", survivors.c_str());

  // nothing went wrong in the daemon along the way (a sanitizer build reports there)
  const std::string daemon_out = read_file(kRecords + "daemon.out");
  EXPECT_EQ(daemon_out.find("Sanitizer"), std::string::npos) << daemon_out;
  EXPECT_EQ(daemon_out.find("runtime error"), std::string::npos) << daemon_out;
}

}  // namespace

TEST_F(FullSuite, RunsKeepsAndStopsTheWholeSuite) {
  // (its standard error too: the shells of the killed programs report them there)
  daemon_ = Child({"/bin/sh", "-c", "exec " + kDaemon + " > " + kRecords + "daemon.out 2>&1"});
  steady::time_point last_start;
  long long last_start_epoch = 0, run_to_last_ms = 0;
  ASSERT_TRUE(last_keeper_start(&last_start, &last_start_epoch, &run_to_last_ms))
      << "the run sequence did not reach its last keeper: " << read_file(kRecords + "daemon.out");
  std::printf("  run sequence: %lld ms from its first record to the last keeper start\n", run_to_last_ms);
  // 27 starts 150 ms apart, and the 500 ms of each of the two hand-overs to
  // the looping executor on the way (haproxy, zolt-network.exe)
  EXPECT_GE(run_to_last_ms, 27 * 150 + 2 * 500);

  expect_everything_runs(last_start);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_until([] { return read_file(kRecords + "openvpn-status").find("CLIENT_LIST,zolt-suite-client,") !=
                                     std::string::npos; }))
      << "the VPN client connects to the VPN server";
  EXPECT_EQ(sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/8081 && printf \"GET /status.php HTTP/1.0\\r\\n\\r\\n\" >&3 "
               "&& cat <&3' | grep -q 'zolt suite: php-fpm'"),
            0)
      << "haproxy -> nginx -> php-fpm answers";
  expect_keeper_threads();

  kill_each_in_turn();
  if (HasFatalFailure()) return;
  expect_one_start_session_request(last_start, last_start_epoch);
  stop_the_suite();
}
