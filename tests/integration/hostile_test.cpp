// The real daemon on an operator's bad day, in the sandbox: one case a row,
// each run for 20-40 s while an ordinary keeper keeps restarting its service,
// and each held to the same bounds: resident memory under 16 MiB, CPU with
// its reaped children (or, where a case says so, its own) under 5% of a
// core, "-status" answering within about a second, nothing outside the
// suite's paths changed. Each case has a ctest
// entry of its own (tests/CMakeLists.txt), so they run side by side.
//
// Adding a case: a row in kCases (its name is the test's name), and the same
// name in ZOLT_HOSTILE_CASES in tests/CMakeLists.txt.
#include "support/hostile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_log.h"
#include "support/notify_listener.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"
#include "support/systemd_groups.h"
#include "support/thread_refusal.h"

using namespace zolt_test;

namespace {

// ---- what the cases share ----

// The fake service as "openvpn", first in the daemon's PATH.
const std::string kFakeBin = kFake + "bin/";
const std::string kOpenvpn = kFakeBin + "openvpn";
const std::string kAsterisk = "/opt/BraskTecnologia/app/asterisk/sbin/asterisk";
const std::string kVpnClientConfig = "/var/zolt/.data/vpn/cfg-7";
const std::string kServerConfig = "/etc/openvpn/server.conf";

void use_fake_openvpn(hostile_run& run, const std::string& mode) {
  install_fake_service(kOpenvpn);
  write_file(kFake + "openvpn.mode", mode + "\n");
  const char* path = std::getenv("PATH");
  run.daemon_env.push_back("PATH=" + kFakeBin.substr(0, kFakeBin.size() - 1) + ":" +
                           (path ? path : "/usr/bin:/bin"));
}

// A folder of root's outside the suite's paths, for a link planted at the
// VPN client's folder.
const std::string kVpnOutside = "/srv/zolt-hostile-vpn/";

// A VPN entry; the text is never looked at by the fake OpenVPN.
void provision_vpn_entry() {
  sh("mkdir -p /var/zolt/.data");
  write_file(kProvisioning,
             nlohmann::json{{"vpn", {{"id", 7}, {"config", "client\nremote 127.0.0.1\n"}}}}.dump(),
             0600);
}

void write_server_conf() { write_file(kServerConfig, "dev tun\nport 11940\n"); }

// Starts of the fake OpenVPN for the client's connection or for the server.
size_t openvpn_starts(const std::string& config) {
  size_t n = 0;
  for (const fake_start& s : fake_starts(kOpenvpn))
    if (std::find(s.argv.begin(), s.argv.end(), config) != s.argv.end()) ++n;
  return n;
}

// Records whose message begins with `prefix`.
std::vector<log_line> records_starting(const std::string& prefix) {
  std::vector<log_line> out;
  for (const log_line& l : read_log())
    if (l.message.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// Live OpenVPN processes (the fake under that name) whose command line
// holds `config`.
std::vector<pid_t> openvpn_running(const std::string& config) {
  std::vector<pid_t> found;
  for (pid_t pid : pids_by_comm("openvpn")) {
    std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(config) != std::string::npos) found.push_back(pid);
  }
  return found;
}

long long wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long long written_bytes(pid_t pid) {
  for (const std::string& line : split_lines(read_file("/proc/" + std::to_string(pid) + "/io")))
    if (line.rfind("wchar:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

long long file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// What a case measured while it acted, for its check.
long long g_log_bytes_at = -1;
std::chrono::steady_clock::time_point g_measured_from;

// ---- a service manager that never answers ----

const std::string kNotifySocket = kFake + "notify.sock";
const std::string kNginx = "/opt/BraskTecnologia/app/nginx/sbin/zolt-nginx";
const std::string kPhpFpm = "/opt/BraskTecnologia/app/php-7.4.14/sbin/zolt-php-fpm";
const std::string kSystemctlCalls = kFake + "systemctl.calls";
// The programs the case keeps: every one up within a minute of the start.
std::vector<std::string> hung_case_programs() {
  return {kOrdinaryService, kBin + "halvo.exe", kNginx, kPhpFpm, kAsterisk};
}
// The deadline of a systemctl call, its grace before SIGKILL, and the slack
// of a look every 200 ms on a busy machine.
constexpr double kSystemctlEndS = 5 + 3 + 2;

std::unique_ptr<notify_listener> g_manager;
long long g_daemon_wall_ms = 0;
double g_longest_systemctl_s = 0;

// `script` as the systemctl first in the daemon's PATH.
void use_fake_systemctl(hostile_run& run, const std::string& script) {
  sh("mkdir -p " + kFakeBin);
  write_file(kFakeBin + "systemctl", script, 0755);
  const char* path = std::getenv("PATH");
  run.daemon_env.push_back("PATH=" + kFakeBin.substr(0, kFakeBin.size() - 1) + ":" +
                           (path ? path : "/usr/bin:/bin"));
}

// A systemctl first in the daemon's PATH that ignores SIGTERM, as does the
// child it waits for (so its whole group has to be killed), and never
// returns; each call appends "<pid> <child pid> <arguments>".
void use_hanging_systemctl(hostile_run& run) {
  use_fake_systemctl(run, "#!/bin/sh\ntrap '' TERM\nsleep 100000 &\necho \"$$ $! $*\" >> " +
                              kSystemctlCalls + "\nwait\n");
}

// A systemctl first in the daemon's PATH that ignores SIGTERM, and the
// shell the daemon started for it ("systemctl ... > /dev/null 2>&1" keeps its
// shell), whose end a tracer (tests/fixtures/zombie_holder.cpp) holds from
// the daemon for 14 s; each call appends "<shell pid> held" once the tracer
// holds it.
void use_held_systemctl(hostile_run& run) {
  use_fake_systemctl(run,
             "#!/bin/sh\ntrap '' TERM\necho \"$$ $PPID $*\" >> " + kSystemctlCalls +
                 "\n[ \"$(cat /proc/$PPID/comm)\" = sh ] && '" + build_dir() +
                 "/tests/zombie-holder' $PPID 14 && echo \"$PPID held\" >> " + kSystemctlCalls +
                 "\nexec sleep 100000\n");
}

size_t held_systemctl_calls() {
  size_t n = 0;
  for (const std::string& line : split_lines(read_file(kSystemctlCalls)))
    n += line.find(" held") != std::string::npos;
  return n;
}

// The daemon's children that have ended and are not reaped.
std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> zombies;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (const dirent* e = proc ? readdir(proc.get()) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = '?';
    long ppid = 0;
    fields >> state >> ppid;
    if (state == 'Z' && ppid == parent) zombies.push_back(pid);
  }
  return zombies;
}

// A mask of signals ("SigIgn:", "SigBlk:") from a status text; ~0 when absent.
uint64_t signal_mask(const std::string& status, const std::string& field) {
  for (const std::string& line : split_lines(status))
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + field.size(), nullptr, 16);
  return ~0ULL;
}


char state_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool is_alive(long pid) {
  const char state = state_of(static_cast<pid_t>(pid));
  return state != '?' && state != 'Z';
}

// Every 200 ms until `until`: the longest any systemctl call (or the child
// it waits for) has been seen alive since it was first seen.
double longest_systemctl_life(std::chrono::steady_clock::time_point until) {
  std::map<long, std::chrono::steady_clock::time_point> first_seen;
  double longest = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto now = std::chrono::steady_clock::now();
    for (const std::string& line : split_lines(read_file(kSystemctlCalls))) {
      std::istringstream fields(line);
      long shell = 0, child = 0;
      fields >> shell >> child;
      for (long pid : {shell, child}) {
        if (pid <= 0) continue;
        first_seen.emplace(pid, now);
        if (is_alive(pid))
          longest = std::max(longest, std::chrono::duration<double>(now - first_seen[pid]).count());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return longest;
}

// Processes a case starts before the daemon (as another user, or a parent
// that never reaps): ended by pid with the daemon.
std::vector<std::shared_ptr<Child>> g_started;
pid_t g_pid_a = 0, g_pid_b = 0;
std::vector<pid_t> g_look_alikes;

pid_t start_before_daemon(hostile_run& run, const std::vector<std::string>& argv) {
  auto child = std::make_shared<Child>(argv);
  run.after_daemon.push_back([child]() mutable { child.reset(); });
  return child->pid();
}

// The command as nobody: another user, without root's groups.
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  const std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  argv.insert(argv.begin(), prefix.begin(), prefix.end());
  return argv;
}

std::string comm_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/comm"); }


// The status view's row of `name`, as "-status-json" gives it.
nlohmann::json status_row(const std::string& name) {
  if (sh(kBin + "zolt-wd -status-json > " + kFake + "status.json") != 0) return nullptr;
  const nlohmann::json view = nlohmann::json::parse(read_file(kFake + "status.json"), nullptr, false);
  for (const auto& p : view.value("programs", nlohmann::json::array()))
    if (p.value("name", "") == name) return p;
  return nullptr;
}

std::vector<long> row_pids(const nlohmann::json& row) {
  std::vector<long> pids;
  if (row.is_object())
    for (const auto& p : row.value("processes", nlohmann::json::array())) pids.push_back(p.value("pid", 0L));
  return pids;
}

// Records that name `pid` as passed over.
size_t passed_over_records(pid_t pid) {
  return records_starting("Processo " + std::to_string(pid) + " do usuario").size();
}


// ---- a host laid out as a systemd host's ----

// The case's cgroup2 tree (support/systemd_groups.h), and the daemon in its
// service's group; removed once the frame has ended every process.
std::shared_ptr<systemd_groups> g_groups;

bool daemon_in_service_group(hostile_run& run) {
  auto groups = std::make_shared<systemd_groups>();
  if (!groups->made()) {
    ADD_FAILURE() << "no cgroup2 tree of the test's own under '" << systemd_groups::cgroup2_mount() << "'";
    return false;
  }
  g_groups = groups;
  run.daemon_prefix = groups->prefix(systemd_groups::kDaemon);
  return true;
}

// After everything the case started: the tree goes last.
void remove_groups_after_daemon(hostile_run& run) {
  run.after_daemon.push_back([] { g_groups.reset(); });
}

// `path` run as nobody in the login session's group, held before its main:
// it asks to be traced, and this test, its tracer, never lets it past the
// stop its exec brings. Its task name and executable are the program's.
pid_t start_held_in_session(hostile_run& run, const std::string& path) {
  const std::string procs = g_groups->dir(systemd_groups::kSession) + "/cgroup.procs";
  const pid_t pid = fork();
  if (pid == 0) {
    // only calls that are safe after fork in a threaded process
    char me[24];
    const int len = std::snprintf(me, sizeof me, "%d", static_cast<int>(getpid()));
    const int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, me, static_cast<size_t>(len)) != len) _exit(97);
    close(fd);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(98);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(99);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(100);
  }
  if (pid > 0)
    run.after_daemon.push_back([pid] {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {  // not yet reaped: still this test's
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    });
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << "not held at its exec";
  return pid;
}

// The real user of a live process, -1 when it cannot be read.
long real_uid_of(pid_t pid) {
  for (const std::string& line : split_lines(read_file("/proc/" + std::to_string(pid) + "/status")))
    if (line.rfind("Uid:", 0) == 0) return std::atol(line.c_str() + 4);
  return -1;
}

// A new file renamed over `path`, as a package upgrade does: a process
// started from the old one then runs "<path> (deleted)".
void replace_file(const std::string& path) {
  ASSERT_EQ(sh("cp -p '" + path + "' '" + path + ".new' && mv -f '" + path + ".new' '" + path + "'"), 0);
}

std::string exe_of(pid_t pid) {
  char link[512] = {};
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
}

// The record the daemon makes at its start where it trusts no group.
size_t narrow_rule_records() { return records_starting("Sem grupo de controle proprio").size(); }

// Root's halvo.exe is started beside a user's look-alike or held copy and,
// killed by this test (the daemon's child, started by this test's daemon),
// is started again at once.
void root_halvo_back_after_kill(hostile_run& run) {
  ASSERT_TRUE(wait_until([] { return fake_starts(kBin + "halvo.exe").size() == 1; },
                         std::chrono::seconds(10)))
      << "root's halvo.exe not started beside the other user's copy";
  const pid_t root_copy = std::stoi(fake_starts(kBin + "halvo.exe")[0].pid);
  sleep_until_left(run, 15);
  ASSERT_EQ(kill(root_copy, SIGKILL), 0);
  EXPECT_TRUE(wait_until([] { return fake_starts(kBin + "halvo.exe").size() >= 2; },
                         std::chrono::seconds(8)))
      << "root's halvo.exe, killed, was not started again";
}

// ---- the cases ----

const hostile_case kCases[] = {
    // OpenVPN writing about 4 MB a second for the whole connection: its
    // output goes to /dev/null, the program never stalls and the daemon
    // keeps none of it.
    {"chatty_openvpn", 30,
     [](hostile_run& run) {
       use_fake_openvpn(run, "chatty 4000000");
       provision_vpn_entry();
     },
     [](hostile_run&) {
       ASSERT_TRUE(wait_until([] { return openvpn_starts(kVpnClientConfig) == 1; },
                              std::chrono::seconds(15)));
     },
     [](hostile_run&) {
       const std::vector<fake_start> starts = fake_starts(kOpenvpn);
       ASSERT_EQ(starts.size(), 1u) << "the chatty connection ended";
       const long long written = written_bytes(std::stoi(starts[0].pid));
       EXPECT_GT(written, 40ll * 1000 * 1000) << "its output was held up";
     }},

    // A link planted at the VPN client's configuration folder, to a folder
    // of root's elsewhere holding configurations of its own ("cfg-*"): the
    // folder is refused (one record), nothing in the link's target is
    // deleted or written, and the link stays as it was.
    {"vpn_folder_link", 20,
     [](hostile_run& run) {
       use_fake_openvpn(run, "run 600000");
       provision_vpn_entry();
       sh("rm -rf " + kVpnOutside + " && mkdir -m 0755 -p " + kVpnOutside + " && echo kept > " +
          kVpnOutside + "cfg-7 && echo kept > " + kVpnOutside + "cfg-3 && ln -s " + kVpnOutside +
          " /var/zolt/.data/vpn");
     },
     nullptr,
     [](hostile_run&) {
       EXPECT_EQ(read_file(kVpnOutside + "cfg-7"), "kept\n");
       EXPECT_EQ(read_file(kVpnOutside + "cfg-3"), "kept\n");
       EXPECT_EQ(sh("test \"$(ls -A " + kVpnOutside + ")\" = \"$(printf 'cfg-3\\ncfg-7')\""), 0)
           << "nothing made in the link's target";
       struct stat st {};
       ASSERT_EQ(lstat("/var/zolt/.data/vpn", &st), 0);
       EXPECT_TRUE(S_ISLNK(st.st_mode));
       const std::vector<log_line> refused = records_starting("Diretorio da VPN recusado: ");
       ASSERT_GE(refused.size(), 1u);
       EXPECT_EQ(refused[0].severity, "ERROR");
     }},

    // OpenVPN whose script leaves a helper in the background holding the
    // output it inherited ("helper &" in an up script), then ending after 2 s:
    // the client knows the end from the process, starts OpenVPN again within
    // 10 s of each end, and leaves every helper alone.
    {"openvpn_leaves_helper", 30,
     [](hostile_run& run) {
       use_fake_openvpn(run, "helper 2000");
       provision_vpn_entry();
     },
     nullptr,
     [](hostile_run&) {
       std::vector<fake_start> starts;
       for (const fake_start& s : fake_starts(kOpenvpn))
         if (std::find(s.argv.begin(), s.argv.end(), kVpnClientConfig) != s.argv.end())
           starts.push_back(s);
       ASSERT_GE(starts.size(), 4u) << "the client is held by what OpenVPN left behind";
       for (size_t i = 1; i < starts.size(); ++i)
         EXPECT_LE(starts[i].at_ms - (starts[i - 1].at_ms + 2000), 10000) << "start " << i;
       EXPECT_LE(wall_ms_now() - (starts.back().at_ms + 2000), 10000) << "no start since the last end";
       const std::vector<std::string> helpers = split_lines(read_file(kFake + "openvpn.helpers"));
       EXPECT_GE(helpers.size() + 1, starts.size());
       for (const std::string& pid : helpers)
         EXPECT_EQ(read_file("/proc/" + pid + "/comm"), "sleep\n") << "helper " << pid << " is gone";
     }},

    // A provisioned configuration with "daemon": OpenVPN goes to the
    // background at once. The look before each start finds that copy, so one
    // OpenVPN serves the connection the whole time, and the VPN server's,
    // started once, is never touched.
    {"openvpn_daemon_configuration", 40,
     [](hostile_run& run) {
       use_fake_openvpn(run, "by-config");
       sh("mkdir -p /var/zolt/.data");
       write_file(kProvisioning,
                  nlohmann::json{{"vpn", {{"id", 7}, {"config", "client\ndaemon\nremote 127.0.0.1\n"}}}}
                      .dump(),
                  0600);
       write_server_conf();
     },
     [](hostile_run&) {
       ASSERT_TRUE(wait_until(
           [] {
             return openvpn_running(kVpnClientConfig).size() == 1 &&
                    openvpn_running(kServerConfig).size() == 1;
           },
           std::chrono::seconds(15)));
     },
     [](hostile_run&) {
       EXPECT_EQ(openvpn_running(kVpnClientConfig).size(), 1u);
       EXPECT_EQ(openvpn_starts(kVpnClientConfig), 1u);
       // the server runs in the foreground: the process it started as
       std::vector<pid_t> server_started;
       for (const fake_start& s : fake_starts(kOpenvpn))
         if (std::find(s.argv.begin(), s.argv.end(), kServerConfig) != s.argv.end())
           server_started.push_back(std::stoi(s.pid));
       EXPECT_EQ(openvpn_running(kServerConfig), server_started) << "the server was ended";
       EXPECT_EQ(server_started.size(), 1u);
       size_t looks = 0;
       for (const log_line& l : read_log()) looks += l.message == "JA ESTA RODANDO";
       EXPECT_GE(looks, 5u) << "the copy was not looked at";
       EXPECT_TRUE(records_starting("OPENVPN terminou").empty());
     }},

    // OpenVPN rejecting its configuration at once, for the client and the
    // server, and the telephony server dying as it starts: each is started
    // again every 5 s, and the client says so once.
    {"programs_fail_at_once", 30,
     [](hostile_run& run) {
       use_fake_openvpn(run, "exit 1");
       provision_vpn_entry();
       write_server_conf();
       install_fake_service(kAsterisk);
       write_file(kFake + "asterisk.mode", "exit 1\n");
     },
     nullptr,
     [](hostile_run& run) {
       const double seconds =
           std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started_at).count();
       const size_t most = static_cast<size_t>(seconds / 5) + 2;
       const size_t client = openvpn_starts(kVpnClientConfig);
       const size_t server = openvpn_starts(kServerConfig);
       const size_t telephony = fake_starts(kAsterisk).size();
       EXPECT_GE(client, 3u);
       EXPECT_LE(client, most);
       EXPECT_GE(server, 3u);
       EXPECT_LE(server, most);
       EXPECT_GE(telephony, 3u);
       EXPECT_LE(telephony, most);
       const std::vector<log_line> said =
           records_starting("OPENVPN terminou em menos de 5 s (status 256)");
       ASSERT_EQ(said.size(), 1u);
       EXPECT_EQ(said[0].severity, "WARN");
       EXPECT_EQ(said[0].function, "runVpn::run_Vpn");
       EXPECT_EQ(said[0].line, 236);
     }},

    // /proc unreadable for the daemon (its own instance in the sandbox made
    // 0000, the daemon without the capabilities that would bypass that): every
    // look-up fails (-1), and every keeper, the special ones included, takes
    // its program as running instead of starting it again on every pass.
    {"lookup_failure", 30,
     [](hostile_run& run) {
       run.daemon_prefix = {"/usr/bin/setpriv", "--inh-caps=-all",
                            "--bounding-set=-dac_override,-dac_read_search"};
       use_fake_openvpn(run, "run");
       provision_vpn_entry();
       write_server_conf();
       install_fake_service(kAsterisk);
       write_file(kFake + "asterisk.mode", "daemon\n");  // it forks to the background
     },
     [](hostile_run& run) {
       ASSERT_TRUE(wait_until(
           [] {
             return openvpn_starts(kVpnClientConfig) == 1 && openvpn_starts(kServerConfig) == 1 &&
                    !records_starting("OPENVPN esta sendo executado").empty() &&
                    !records_starting("JA ESTA RODANDO: ASTERISK").empty();
           },
           std::chrono::seconds(15)));
       // bits 1 and 2: CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
       const std::string status = read_file("/proc/" + std::to_string(run.daemon_pid) + "/status");
       const size_t at = status.find("CapEff:");
       ASSERT_NE(at, std::string::npos);
       ASSERT_EQ(std::stoull(status.substr(at + 7, 20), nullptr, 16) & 6u, 0u);
       const size_t openvpn = fake_starts(kOpenvpn).size();
       const size_t telephony = fake_starts(kAsterisk).size();
       const size_t ordinary = fake_starts(kOrdinaryService).size();
       const size_t server_polls = records_starting("OPENVPN esta sendo executado").size();
       ASSERT_EQ(chmod("/proc", 0), 0) << std::strerror(errno);
       sleep_until_left(run, 10);
       // the keepers' view while it lasted
       const size_t server_polls_during =
           records_starting("OPENVPN esta sendo executado").size() - server_polls;
       const size_t openvpn_during = fake_starts(kOpenvpn).size() - openvpn;
       const size_t telephony_during = fake_starts(kAsterisk).size() - telephony;
       const size_t ordinary_during = fake_starts(kOrdinaryService).size() - ordinary;
       ASSERT_EQ(chmod("/proc", 0555), 0) << std::strerror(errno);
       EXPECT_EQ(openvpn_during, 0u);
       EXPECT_EQ(telephony_during, 0u);
       EXPECT_LE(ordinary_during, 1u);  // one may have been on its way
       EXPECT_GE(server_polls_during, 2u) << "the server keeper stopped polling";
     },
     nullptr, false},

    // Thread creation refused to the thread that starts the keepers, just
    // after the ordinary keeper's has started: the refused start is an error
    // record naming its keeper, tried again every 5 s; once the limit is
    // lifted the rest of the keepers start, the last of them included.
    // A kept program that fails after 50 ms of start-up work (a missing
    // library, a setting it rejects): started again at once for its first
    // five quick ends, then at most once a second; its starts and its keeper's
    // records are paced with it, so neither the daemon's CPU nor the log runs
    // away. (The program's own work, about 5% of a core, and more on a busy
    // machine, is its own: the bound holds the daemon's CPU alone.)
    {"crash_loop", 20,
     [](hostile_run&) {
       install_fake_service(kBin + "halvo.exe");  // a keeper with records around each start
       write_file(kFake + "halvo.exe.mode", "burn 50\n");
     },
     [](hostile_run&) {
       g_log_bytes_at = file_size(kDaemonLog);
       g_measured_from = std::chrono::steady_clock::now();
     },
     [](hostile_run& run) {
       const double seconds =
           std::chrono::duration<double>(std::chrono::steady_clock::now() - g_measured_from).count();
       const double log_rate = static_cast<double>(file_size(kDaemonLog) - g_log_bytes_at) / seconds;
       EXPECT_LT(log_rate, 600) << "log growth, bytes a second";
       const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started_at).count();
       const size_t starts = fake_starts(kBin + "halvo.exe").size();
       EXPECT_GE(starts, static_cast<size_t>(ran / 2)) << "still kept";
       EXPECT_LE(starts, static_cast<size_t>(ran) + 6) << "a start a second after the first five";
       ASSERT_EQ(sh(kBin + "zolt-wd -status-json > " + kFake + "status.json"), 0);
       const nlohmann::json view =
           nlohmann::json::parse(read_file(kFake + "status.json"), nullptr, false);
       bool flapping = false;
       for (const auto& p : view.value("programs", nlohmann::json::array()))
         if (p.value("name", "") == "halvo.exe") flapping = p.value("flapping", false);
       EXPECT_TRUE(flapping) << "the status view marks it";
       std::printf("[ crash_loop ] halvo.exe started %zu times in %.1f s, log %.0f bytes a second\n",
                   starts, ran, log_rate);
     },
     true, 0.05, true},

    // A service manager that never answers: every systemctl call hangs,
    // ignoring SIGTERM. The daemon is ready at once and pings all the while;
    // each call is ended (its whole group) at its 5 s deadline, with a record
    // naming it; every program is up within a minute of the start (nginx
    // after the four calls its keeper makes first).
    {"systemctl_never_returns", 50,
     [](hostile_run& run) {
       use_hanging_systemctl(run);
       g_manager = std::make_unique<notify_listener>(kNotifySocket);
       ASSERT_TRUE(g_manager->bound());
       run.daemon_env.push_back("NOTIFY_SOCKET=" + kNotifySocket);
       run.daemon_env.push_back("WATCHDOG_USEC=4000000");
       for (const std::string& program : hung_case_programs()) install_fake_service(program);
       // what the nginx keeper changes outside the suite's paths, done before
       // the frame's look at them
       sh("chmod -x /usr/sbin/nginx 2>/dev/null; mkdir -p /var/log/nginx");
       g_daemon_wall_ms = wall_ms_now();
     },
     [](hostile_run& run) {
       // (the frame counts the ordinary service's starts after this)
       g_longest_systemctl_s = longest_systemctl_life(run.ends_at - std::chrono::seconds(6));
     },
     [](hostile_run& run) {
       std::unique_ptr<notify_listener> manager = std::move(g_manager);
       const std::vector<notify_listener::clock_type::time_point> ready = manager->times_of("READY=1");
       ASSERT_EQ(ready.size(), 1u);
       EXPECT_LT(std::chrono::duration<double>(ready.front() - run.started_at).count(), 5.0)
           << "READY=1 within 5 s of the start";
       const auto now = std::chrono::steady_clock::now();
       EXPECT_LT(longest_gap(manager->times_of("WATCHDOG=1"), ready.front(), now), 4.0)
           << "pings every 2 s all the while";
       long long last_up_ms = 0;
       for (const std::string& program : hung_case_programs()) {
         const std::vector<fake_start> starts = fake_starts(program);
         ASSERT_FALSE(starts.empty()) << program << " never started";
         EXPECT_LT(starts.front().at_ms - g_daemon_wall_ms, 60000) << program;
         last_up_ms = std::max(last_up_ms, starts.front().at_ms - g_daemon_wall_ms);
       }
       EXPECT_LE(g_longest_systemctl_s, kSystemctlEndS) << "a systemctl past its deadline";
       // the run sequence's call, then the nginx keeper's four
       const std::vector<log_line> ended = records_starting("Comando sem resposta em 5 s");
       ASSERT_GE(ended.size(), 5u);
       EXPECT_EQ(ended[0].severity, "ERROR");
       // (the shell that runs it ends on SIGTERM; the stand-in and its child
       // go with the SIGKILL to the group that follows at once)
       EXPECT_EQ(ended[0].message,
                 "Comando sem resposta em 5 s, encerrado com SIGTERM: systemctl mask sleep.target "
                 "suspend.target hibernate.target hybrid-sleep.target > /dev/null 2>&1");
       EXPECT_EQ(ended.size(), split_lines(read_file(kSystemctlCalls)).size())
           << "one record per call";
       EXPECT_TRUE(records_starting("TRAVADO").empty());
       std::printf("[ systemctl_never_returns ] READY=1 after %.2f s, every program up after "
                   "%.1f s, longest systemctl %.1f s, %zu calls ended\n",
                   std::chrono::duration<double>(ready.front() - run.started_at).count(),
                   static_cast<double>(last_up_ms) / 1000, g_longest_systemctl_s, ended.size());
     }},

    // Every systemctl call outlives its SIGKILL for a while, as a process in
    // an uninterruptible sleep does (faked: a tracer holds its end from the
    // daemon for 14 s after it starts, longer than the call's deadline, grace
    // and reap bound of 9 s): each call that SIGKILL did not end is one
    // record, the keeper goes on at the call's bound, and once the tracers
    // let go no zombie of the daemon's stays.
    {"command_outlives_sigkill", 60,
     [](hostile_run& run) {
       use_held_systemctl(run);
       for (const std::string& program : hung_case_programs()) install_fake_service(program);
       sh("chmod -x /usr/sbin/nginx 2>/dev/null; mkdir -p /var/log/nginx");
     },
     nullptr,
     [](hostile_run& run) {
       const size_t held = held_systemctl_calls();
       ASSERT_GE(held, 2u) << read_file(kSystemctlCalls);
       const std::vector<log_line> left =
           records_starting("Comando sem resposta em 5 s, ainda vivo apos SIGKILL");
       EXPECT_GE(left.size(), 2u);
       EXPECT_LE(left.size(), held) << "one record per call at most";
       for (const log_line& r : left) EXPECT_EQ(r.severity, "ERROR");
       EXPECT_TRUE(records_starting("TRAVADO").empty()) << "no keeper waited past its bound";
       // the last call's tracer lets go at most 14 s after it started; the
       // next call or the watch (every 15 s) reaps it
       EXPECT_TRUE(wait_until([&] { return zombie_children(run.daemon_pid).empty(); },
                              std::chrono::seconds(35)))
           << zombie_children(run.daemon_pid).size() << " zombie(s) of the daemon's";
     }},

    // Every program starts with every signal at its default and none
    // blocked, while the daemon itself ignores SIGPIPE.
    {"kept_program_signals", 6, nullptr, nullptr,
     [](hostile_run& run) {
       const std::string own = read_file("/proc/" + std::to_string(run.daemon_pid) + "/status");
       EXPECT_NE(signal_mask(own, "SigIgn:") & (1ULL << (SIGPIPE - 1)), 0u)
           << "the daemon ignores SIGPIPE\n" << own;
       const std::vector<fake_start> starts = fake_starts(kOrdinaryService);
       ASSERT_GE(starts.size(), 3u);
       // glibc's posix_spawn leaves its own two internal signals (32, 33)
       // ignored, and no one can ask it otherwise; every glibc program sets
       // its handlers for them as it starts, and they are not a program's to use
       constexpr uint64_t kLibcInternal = (1ULL << 31) | (1ULL << 32);
       for (const fake_start& s : starts) {
         const std::string sigs =
             read_file(kFake + base_name(kOrdinaryService) + "." + s.pid + ".sigs");
         EXPECT_EQ(signal_mask(sigs, "SigIgn:") & ~kLibcInternal, 0u) << s.pid << "\n" << sigs;
         EXPECT_EQ(signal_mask(sigs, "SigBlk:"), 0u) << s.pid << "\n" << sigs;
       }
     }},

    // A copy of the ordinary service, killed, that its parent never reaps: the
    // zombie keeps the name in /proc, but a zombie never counts; the keeper
    // starts its own copy as if none were there, and the status view never
    // shows the zombie as running.
    {"zombie_copy", 20,
     [](hostile_run& run) {
       const std::string pid_file = kFake + "zombie.pid";
       // the parent becomes sleep, which never waits for its child
       start_before_daemon(run, {"/bin/bash", "-c",
                                 kOrdinaryService + " & echo $! > " + pid_file + "; exec sleep 600"});
       ASSERT_TRUE(wait_until([&] { return std::atoi(read_file(pid_file).c_str()) > 0; }));
       g_pid_a = std::atoi(read_file(pid_file).c_str());
       ASSERT_TRUE(wait_until([] { return comm_of(g_pid_a) == "tocsa.exe\n"; }));
       ASSERT_EQ(kill(g_pid_a, SIGKILL), 0);
       ASSERT_TRUE(wait_until([] { return state_of(g_pid_a) == 'Z'; }));
     },
     nullptr,
     [](hostile_run&) {
       EXPECT_EQ(state_of(g_pid_a), 'Z') << "the zombie is still there";
       EXPECT_TRUE(records_starting("JA ESTA RODANDO: tocsa.exe").empty());
       const nlohmann::json row = status_row("tocsa.exe");
       ASSERT_TRUE(row.is_object());
       for (long pid : row_pids(row)) EXPECT_NE(pid, g_pid_a) << "the zombie shown as running";
       const nlohmann::json keeper = row.value("keeper", nlohmann::json());
       if (keeper.is_object()) {
         EXPECT_NE(keeper.value("state", ""), "elsewhere");
       }
     }},

    // Look-alikes run by nobody before the daemon starts: "exec -a tocsa.exe
    // sleep 600" (the name in its arguments only) and a shell that wrote
    // "halvo.exe" to its own task name. Neither counts: the ordinary keeper
    // keeps restarting tocsa.exe, halvo.exe is started, and once killed is
    // started again; the shell that took halvo.exe's name is one warning
    // record, however many looks meet it.
    {"foreign_look_alike", 25,
     [](hostile_run& run) {
       install_fake_service(kBin + "halvo.exe");
       g_pid_a = start_before_daemon(run, as_nobody({"/bin/bash", "-c", "exec -a tocsa.exe sleep 600"}));
       g_pid_b = start_before_daemon(
           run, as_nobody({"/bin/bash", "-c", "printf halvo.exe > /proc/$$/comm; sleep 600 & wait"}));
       ASSERT_TRUE(wait_until([] { return comm_of(g_pid_b) == "halvo.exe\n" && comm_of(g_pid_a) == "sleep\n"; }));
     },
     root_halvo_back_after_kill,
     [](hostile_run&) {
       EXPECT_EQ(passed_over_records(g_pid_b), 1u) << "one warning for the look-alike";
       EXPECT_EQ(passed_over_records(g_pid_a), 0u) << "its task name is sleep: never read";
       EXPECT_TRUE(records_starting("JA ESTA RODANDO: tocsa.exe").empty());
       const nlohmann::json row = status_row("halvo.exe");
       ASSERT_TRUE(row.is_object());
       for (long pid : row_pids(row)) EXPECT_NE(pid, g_pid_b);
       bool noted = false;
       for (const auto& p : row.value("passed_over", nlohmann::json::array()))
         noted = noted || p.value("pid", 0L) == g_pid_b;
       EXPECT_TRUE(noted) << "the status view names the look-alike it passed over";
     }},

    // halvo.exe's very file already running as nobody when the daemon starts
    // (a program that drops its privileges, started by hand): that copy
    // counts, and the keeper starts none beside it.
    {"foreign_copy_of_the_file", 20,
     [](hostile_run& run) {
       install_fake_service(kBin + "halvo.exe");
       write_file(kFake + "halvo.exe.starts", "", 0666);  // the copy of nobody records its start
       ASSERT_EQ(chmod((kFake + "halvo.exe.starts").c_str(), 0666), 0);
       g_pid_a = start_before_daemon(run, as_nobody({kBin + "halvo.exe"}));
       ASSERT_TRUE(wait_until([] { return fake_starts(kBin + "halvo.exe").size() == 1; }));
     },
     nullptr,
     [](hostile_run&) {
       EXPECT_EQ(fake_starts(kBin + "halvo.exe").size(), 1u) << "a copy started beside it";
       EXPECT_EQ(pids_by_comm("halvo.exe"), std::vector<pid_t>{g_pid_a});
       EXPECT_FALSE(records_starting("JA ESTA RODANDO: halvo.exe").empty());
       EXPECT_EQ(passed_over_records(g_pid_a), 0u);
       const nlohmann::json row = status_row("halvo.exe");
       EXPECT_EQ(row_pids(row), std::vector<long>{g_pid_a});
     }},

    // A host laid out as a systemd host's, the daemon in its service's
    // group. As nobody in a login session, halvo.exe's very file held
    // before its main (traced, never let go on): it never counts, so
    // root's halvo.exe, killed, is back at once; one warning record names
    // nobody's copy.
    {"session_holds_kept_file", 25,
     [](hostile_run& run) {
       ASSERT_TRUE(daemon_in_service_group(run));
       install_fake_service(kBin + "halvo.exe");
       g_pid_a = start_held_in_session(run, kBin + "halvo.exe");
       ASSERT_EQ(comm_of(g_pid_a), "halvo.exe\n");
       ASSERT_EQ(exe_of(g_pid_a), kBin + "halvo.exe");
       remove_groups_after_daemon(run);
     },
     root_halvo_back_after_kill,
     [](hostile_run&) {
       EXPECT_EQ(passed_over_records(g_pid_a), 1u) << "one warning for nobody's copy";
       EXPECT_TRUE(records_starting("JA ESTA RODANDO: halvo.exe").empty());
       EXPECT_EQ(narrow_rule_records(), 0u) << "the daemon did not see its own group";
     }},

    // The same host: the VPN server and halvo.exe give up root for nobody
    // as they start; their files are replaced by new ones (an upgrade),
    // then the daemon is restarted. Started by the system (the daemon's
    // group) and running their file as it was, they count: one copy each,
    // no new start, before the restart and after it.
    {"dropped_programs_upgraded", 40,
     [](hostile_run& run) {
       ASSERT_TRUE(daemon_in_service_group(run));
       use_fake_openvpn(run, "drop 65534");
       write_server_conf();
       install_fake_service(kBin + "halvo.exe");
       write_file(kFake + "halvo.exe.mode", "drop 65534\n");
       remove_groups_after_daemon(run);
     },
     [](hostile_run& run) {
       ASSERT_TRUE(wait_until([] { return openvpn_starts(kServerConfig) == 1 && fake_starts(kBin + "halvo.exe").size() == 1; },
                              std::chrono::seconds(12)));
       const pid_t server = std::stoi(fake_starts(kOpenvpn)[0].pid);
       const pid_t halvo = std::stoi(fake_starts(kBin + "halvo.exe")[0].pid);
       ASSERT_TRUE(wait_until([&] { return real_uid_of(server) == 65534 && real_uid_of(halvo) == 65534; }));
       replace_file(kOpenvpn);
       replace_file(kBin + "halvo.exe");
       ASSERT_EQ(exe_of(server), kOpenvpn + " (deleted)");
       ASSERT_EQ(exe_of(halvo), kBin + "halvo.exe (deleted)");
       std::this_thread::sleep_for(std::chrono::seconds(7));  // the server's keeper looks every 5 s
       EXPECT_EQ(openvpn_starts(kServerConfig), 1u) << "the upgraded server started again";
       run.restart_daemon();
       ASSERT_TRUE(wait_until([] { return records_starting("ZOLT-WD - Iniciado").size() == 2; }));
       g_pid_a = server;
       g_pid_b = halvo;
     },
     [](hostile_run&) {
       EXPECT_EQ(openvpn_running(kServerConfig), std::vector<pid_t>{g_pid_a});
       EXPECT_EQ(pids_by_comm("halvo.exe"), std::vector<pid_t>{g_pid_b});
       EXPECT_EQ(openvpn_starts(kServerConfig), 1u) << "a second VPN server";
       EXPECT_EQ(fake_starts(kBin + "halvo.exe").size(), 1u) << "a second halvo.exe";
       EXPECT_EQ(narrow_rule_records(), 0u);
     }},
    // The same host: before the daemon starts, nobody runs in a login
    // session six look-alikes, three named openvpn with the VPN server's
    // command line and three started from files named zolt-devices.exe
    // (their task names cut, so only a command line could tell); then the
    // daemon is restarted. Outside the trusted groups, none is read nor
    // named: one VPN server and one zolt-devices.exe of root's, each
    // started once, across the restart.
    {"session_look_alikes", 35,
     [](hostile_run& run) {
       ASSERT_TRUE(daemon_in_service_group(run));
       use_fake_openvpn(run, "run");
       write_server_conf();
       install_fake_service(kBin + "zolt-devices.exe");
       const std::string look = kFake + "look";
       ASSERT_EQ(sh("mkdir -p -m 0777 " + look), 0);
       install_fake_service(look + "/openvpn");
       install_fake_service(look + "/zolt-devices.exe");
       std::vector<pid_t> pids;
       for (int i = 0; i < 3; ++i) {
         for (const std::vector<std::string>& argv :
              {std::vector<std::string>{"/usr/bin/env", "ZOLT_FAKE_DIR=" + look, look + "/openvpn",
                                        "--config", kServerConfig},
               std::vector<std::string>{"/usr/bin/env", "ZOLT_FAKE_DIR=" + look, look + "/zolt-devices.exe"}}) {
           std::vector<std::string> full = g_groups->prefix(systemd_groups::kSession);
           for (const std::string& a : as_nobody(argv)) full.push_back(a);
           pids.push_back(start_before_daemon(run, full));
         }
       }
       // their own records of their starts, beside the suite's
       ASSERT_TRUE(wait_until([&] { return split_lines(read_file(look + "/openvpn.starts")).size() == 3 &&
                                           split_lines(read_file(look + "/zolt-devices.exe.starts")).size() == 3; }));
       for (pid_t pid : pids) ASSERT_EQ(real_uid_of(pid), 65534);
       g_look_alikes = pids;
       remove_groups_after_daemon(run);
     },
     [](hostile_run& run) {
       ASSERT_TRUE(wait_until([] { return openvpn_starts(kServerConfig) == 1 &&
                                          fake_starts(kBin + "zolt-devices.exe").size() == 1; },
                              std::chrono::seconds(15)));
       std::this_thread::sleep_for(std::chrono::seconds(6));  // the server's keeper looks every 5 s
       run.restart_daemon();
       ASSERT_TRUE(wait_until([] { return records_starting("ZOLT-WD - Iniciado").size() == 2; }));
     },
     [](hostile_run&) {
       EXPECT_EQ(openvpn_starts(kServerConfig), 1u) << "VPN servers piled up";
       EXPECT_EQ(fake_starts(kBin + "zolt-devices.exe").size(), 1u);
       for (pid_t pid : g_look_alikes) {
         EXPECT_EQ(passed_over_records(pid), 0u) << "the look-alike " << pid << " was read";
         EXPECT_TRUE(records_starting("Processo " + std::to_string(pid) + " tido").empty());
       }
       EXPECT_EQ(narrow_rule_records(), 0u);
     }},
    {"thread_creation_refused", 30,
     [](hostile_run&) {
       install_fake_service(kBin + "zolt-devices.exe");  // the last keeper the sequence starts
     },
     [](hostile_run& run) {
       if (!thread_refusal::available()) {
         ADD_FAILURE() << "no writable pids cgroup hierarchy at " << thread_refusal::hierarchy();
         return;
       }
       auto held = std::make_shared<thread_refusal>(run.daemon_pid);
       run.after_daemon.push_back([held]() mutable { held.reset(); });
       thread_refusal& refusal = *held;
       ASSERT_TRUE(refusal.in_force());
       ASSERT_TRUE(
           wait_until([] { return records_starting("Falha ao criar a thread de ").size() >= 3; },
                      std::chrono::seconds(16)));
       EXPECT_TRUE(fake_starts(kBin + "zolt-devices.exe").empty());
       ASSERT_TRUE(refusal.lift());
       ASSERT_TRUE(wait_until([] { return !fake_starts(kBin + "zolt-devices.exe").empty(); },
                              std::chrono::seconds(12)));
       const std::vector<log_line> refused = records_starting("Falha ao criar a thread de ");
       for (size_t i = 0; i < refused.size(); ++i) {
         EXPECT_EQ(refused[i].severity, "ERROR");
         EXPECT_EQ(refused[i].message, refused[0].message) << "one keeper, tried again";
         if (i > 0) {
           EXPECT_GE(refused[i].time_ms - refused[i - 1].time_ms, 4900);
         }
       }
       EXPECT_NE(refused[0].message.find("nova tentativa em 5 s"), std::string::npos);
     },
     nullptr},
};

class HostileCase : public hostile_frame {};

}  // namespace

TEST_P(HostileCase, StaysBounded) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Hostile, HostileCase, ::testing::ValuesIn(kCases), hostile_case_name);

// Each case runs as its own ctest entry, in its own sandbox: the list there
// names every row of the table.
TEST(HostileTable, EveryCaseHasItsOwnCtestEntry) {
  EXPECT_EQ(std::string(ZOLT_HOSTILE_CASES), hostile_case_names(kCases));
}
