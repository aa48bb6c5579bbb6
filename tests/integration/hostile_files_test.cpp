// The real daemon among files that are not what they should be, in the
// sandbox, one case a row of the hostile frame (support/hostile.h): each run
// for 25 s while the ordinary keeper keeps restarting its service, and held
// to the frame's bounds (resident memory under 16 MiB, CPU with its reaped
// children under 5% of a core, "-status" and "-status-json" answering within
// about a second, nothing outside the suite's paths changed). Each case has a
// ctest entry of its own (ZOLT_HOSTILE_FILE_CASES in tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_log.h"
#include "support/hostile.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"
#include "utils/proc/provenance.h"
#include "utils/unique_fd.h"

using namespace zolt_test;
using zolt::unique_fd;

namespace {

const std::string kFault = "Erro no arquivo de provisionamento " + kProvisioning + ": ";

// The daemon's records whose message is exactly `message`.
size_t records(const std::string& message) { return count_messages(read_log(), message); }

// The provisioning file made by a shell command (its directory first).
void make_provisioning(const std::string& command) {
  ASSERT_EQ(sh("mkdir -p /var/zolt/.data && " + command), 0) << command;
}

// The status view's report of the provisioning file, as -status-json gives it.
std::string status_json() {
  const std::string out = kFake + "hostile-files-status.json";
  Child status({kBin + "zolt-wd", "-status-json"}, {}, out);
  status.wait();
  return read_file(out);
}

// One settings fault, reported once for the whole case, the defaults in force
// and the fault shown by the status view.
void expect_one_settings_fault(const std::string& fault) {
  EXPECT_EQ(records(kFault + fault), 1u);
  const std::string json = status_json();
  EXPECT_NE(json.find(fault), std::string::npos) << json;
  EXPECT_NE(json.find("\"server_type\": \"local\""), std::string::npos) << json;
}

// A file outside the suite's paths, larger than the guard's limit, that a link
// at a guarded path points at; and its bytes, to prove them unchanged.
const std::string kOutsideDir = "/srv/zolt-hostile-outside/";
const std::string kOutside = kOutsideDir + "big.log";
const std::string kNginxLogs = "/var/zolt/log/nginx/";

struct stat stat_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

// A file outside the suite's paths that a planted link points at; its hash
// goes into a list that expect_outside_unchanged checks at the end.
void make_outside_file(const std::string& path) {
  ASSERT_EQ(sh("mkdir -p " + kOutsideDir + " && head -c 65536 /dev/urandom > " + path +
               " && sha256sum " + path + " >> " + kFake + "outside.sum"),
            0);
}
void expect_outside_unchanged() {
  EXPECT_EQ(sh("sha256sum -c --status " + kFake + "outside.sum"), 0) << "a file outside changed";
}

// The boot script, which notes each run, and its lock in /run/lock, a folder
// every user can write (mode 1777, as on the boards).
const std::string kBootLock = "/run/lock/zoltinit";
void make_boot_script() {
  write_file(kBin + "init.sh", "#!/bin/sh\necho ran >> " + kFake + "init.runs\n", 0755);
  ASSERT_EQ(chmod("/run/lock", 01777), 0);
}
// The script ran once, and its lock is now root's own regular file, with the
// lock text; `refused` is what stood at the lock's name, as the warning names
// it (empty: nothing stood there, no warning).
void expect_boot_script_ran_once(const std::string& refused) {
  EXPECT_EQ(read_file(kFake + "init.runs"), "ran\n");
  struct stat st {};
  ASSERT_EQ(lstat(kBootLock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(read_file(kBootLock).rfind("Executado: " + kBin + "init.sh em: ", 0), 0u);
  // no temporary of the daemon's left (the one planted is not the daemon's)
  EXPECT_EQ(sh("ls -A /run/lock | grep '^zoltinit\\.tmp\\.' | grep -qv '^zoltinit\\.tmp\\.writing$'"),
            1);
  EXPECT_EQ(records("Trava de boot recusada: " + kBootLock + " (" + refused + ")"),
            refused.empty() ? 0u : 1u);
  EXPECT_EQ(records("Executando: " + kBin + "init.sh"), 1u);
}

// The daemon's log at its usual name (the doubled slash collapsed, as
// /proc/PID/fd shows it).
const std::string kLogFile = "/var/zolt/log/zolt-wd.log";

// The descriptors of `pid` open on `path`, and those on a deleted file of
// that name.
std::vector<int> fds_on(pid_t pid, const std::string& path) {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) fds.push_back(fd);
  }
  return fds;
}

// True while `pid` runs (a zombie has ended).
bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The daemon's records whose message starts with `prefix`.
size_t records_starting(const std::string& prefix) {
  size_t n = 0;
  for (const log_line& l : read_log()) n += l.message.rfind(prefix, 0) == 0;
  return n;
}

// The messaging server's port, held first by a program of another user
// (tests/fixtures/stranger_listener.cpp, run as nobody), which keeps every
// byte it receives; the server the daemon starts runs as nobody too, so only
// its being the daemon's own child makes it trusted.
const std::string kWppRecords = kFake + "wpp/";
const std::string kStolen = kFake + "stolen.raw";
void start_stranger(const std::string& how = "") {
  ASSERT_EQ(sh("setsid '" + build_dir() + "/tests/stranger-listener' 21466 " + kStolen +
               " 65534 " + how + " > " + kFake + "stranger.out 2>&1 &"),
            0);
  ASSERT_TRUE(wait_until([] { return read_file(kFake + "stranger.out") == "listening\n"; }))
      << read_file(kFake + "stranger.out");
}
pid_t stranger_pid() {
  const std::vector<pid_t> pids = pids_by_comm("stranger-listen");
  return pids.size() == 1 ? pids[0] : -1;
}
// The connector's settings and its server, run as nobody by the start
// script, in the build that sends the request 3 s after the start.
void install_wpp_server() {
  ASSERT_EQ(sh("cp '" + build_dir() + "/tests/zolt-wd-quick-wpp' " + kBin + "zolt-wd"), 0);
  ASSERT_EQ(sh("mkdir -p /var/zolt/.data " + kWppRecords + " && chmod 0777 " + kWppRecords +
               " && mkdir -p /zolt/app/zolt-cs/wppconnect-server"),
            0);
  write_file(kProvisioning,
             R"({"wpp": {"authorization": "Bearer stranger-must-not-see", )"
             R"("chatwoot_base_url": "http://192.0.2.10:3000", "chatwoot_token": "tok"}})");
  write_file("/zolt/app/zolt-cs/wppconnect-server/run.sh",
             "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/node '" +
                 std::string(ZOLT_SOURCE_DIR) + "/tests/fixtures/wpp/wpp_server.js' " +
                 kWppRecords + "\n",
             0755);
}
// The connector's records, for a failure's message.
std::string connector_records() {
  std::string text;
  for (const log_line& l : read_log())
    if (l.function.find("zolt_wpp") != std::string::npos) text += l.message + "\n";
  return text;
}

// The views of a full /run: a small tmpfs over the history's folder and the
// node exporter's, each filled by a file that takes all the space left.
const std::string kHistoryFile = "/run/zolt-wd/history.json";
const std::string kMetricsFile = "/var/lib/prometheus/node-exporter/zolt-wd.prom";
const char* const kViewDirs[] = {"/run/zolt-wd", "/var/lib/prometheus/node-exporter"};
std::string history_state() {
  const std::string json = status_json();
  const size_t at = json.find("\"history\"");
  const size_t state = json.find("\"state\": \"", at);
  if (at == std::string::npos || state == std::string::npos) return "?";
  const size_t start = state + 10;
  return json.substr(start, json.find('"', start) - start);
}

// The guard's act: the regular file over the limit beside the planted ones is
// emptied at every pass of the quick guard (about every 3 s), and made large
// again, for most of the watch.
void guard_keeps_emptying(hostile_run& run) {
  int emptied = 0;
  while (run.seconds_left() > 10) {
    ASSERT_TRUE(wait_until([] { return stat_of(kNginxLogs + "error.log").st_size == 0; },
                           std::chrono::seconds(8)))
        << "the guard made no pass";
    ++emptied;
    ASSERT_EQ(sh("head -c 2097153 /dev/zero >> " + kNginxLogs + "error.log"), 0);
  }
  EXPECT_GE(emptied, 3);
}

const hostile_case kCases[] = {
    // Reading it would never end: it is no regular file, so nothing is read.
    {"settings_on_dev_zero", 25,
     [](hostile_run&) { make_provisioning("ln -s /dev/zero " + kProvisioning); }, nullptr,
     [](hostile_run&) { expect_one_settings_fault("nao e um arquivo regular"); }},

    // No writer ever comes: every reader would wait for ever on a blocking open.
    {"settings_fifo", 25, [](hostile_run&) { make_provisioning("mkfifo " + kProvisioning); },
     nullptr, [](hostile_run&) { expect_one_settings_fault("nao e um arquivo regular"); }},

    // A document that goes on for 100 MB: read no further than 1 MiB.
    {"settings_100_mb", 25,
     [](hostile_run&) {
       make_provisioning("printf '{\"server_type\": \"nuvem1\", \"pad\": \"' > " + kProvisioning +
                         " && truncate -s 100M " + kProvisioning);
     },
     nullptr, [](hostile_run&) { expect_one_settings_fault("maior que 1048576 bytes"); }},

    // FIFOs, mode 0755, where a keeper's program and the boot script should
    // be: neither the existence tests nor the status view wait on them, and
    // the keeper takes its FIFO for what it is, no program (30 s apart).
    {"fifo_programs", 25,
     [](hostile_run&) {
       ASSERT_EQ(mkfifo((kBin + "zolt-devices2.exe").c_str(), 0755), 0);
       ASSERT_EQ(chmod((kBin + "zolt-devices2.exe").c_str(), 0755), 0);
       ASSERT_EQ(mkfifo((kBin + "init.sh").c_str(), 0755), 0);
       ASSERT_EQ(chmod((kBin + "init.sh").c_str(), 0755), 0);
     },
     nullptr,
     [](hostile_run&) {
       const size_t refused = records(kBin + "zolt-devices2.exe N\xe3o \xe9 execut\xe1vel");
       EXPECT_GE(refused, 1u);
       EXPECT_LE(refused, 2u);
       EXPECT_NE(status_json().find("\"not executable\""), std::string::npos);
     }},

    // The guard (its quick build, a pass about every 3 s) finds a link at one
    // guarded path to a large file outside the suite's paths, a dangling link
    // at another and a FIFO at a third: the file outside keeps every byte,
    // nothing is created, while the regular file over the limit beside them
    // is emptied at every pass.
    {"guarded_log_links_outside", 25,
     [](hostile_run&) {
       ASSERT_EQ(sh("cp '" + build_dir() + "/tests/zolt-wd-quick-guard' " + kBin + "zolt-wd"), 0);
       ASSERT_EQ(sh("mkdir -p " + kOutsideDir + " " + kNginxLogs +
                    " && head -c 3145728 /dev/urandom > " + kOutside +
                    " && ln -s " + kOutside + " " + kNginxLogs + "access.log" +
                    " && ln -s " + kOutsideDir + "absent.log /var/zolt/log/zolt-php7.4-fpm.log" +
                    " && mkdir -p /var/zolt/log/asterisk/var/log/asterisk" +
                    " && mkfifo /var/zolt/log/asterisk/var/log/asterisk/messages" +
                    " && head -c 2097153 /dev/zero > " + kNginxLogs + "error.log" +
                    " && sha256sum " + kOutside + " > " + kFake + "outside.sum"),
                 0);
     },
     // every few seconds the regular file grows past the limit again, and
     // the guard empties it again (for most of the watch: the frame wants
     // some seconds after the act to see the ordinary keeper still going)
     guard_keeps_emptying,
     [](hostile_run&) {
       EXPECT_EQ(sh("sha256sum -c --status " + kFake + "outside.sum"), 0) << "the file outside changed";
       EXPECT_EQ(stat_of(kOutside).st_size, 3145728);
       EXPECT_EQ(access((kOutsideDir + "absent.log").c_str(), F_OK), -1);
       EXPECT_TRUE(S_ISLNK([] {
                     struct stat st {};
                     lstat((kNginxLogs + "access.log").c_str(), &st);
                     return st.st_mode;
                   }()));
     }},

    // A hard link at a guarded path, to a large file of root's on the same
    // file system (one a user who can write the web server's log folder
    // could link there): a second name, so the guard leaves it alone, while
    // the regular file over the limit beside it is emptied at every pass.
    {"guarded_log_hard_link", 25,
     [](hostile_run&) {
       ASSERT_EQ(sh("cp '" + build_dir() + "/tests/zolt-wd-quick-guard' " + kBin + "zolt-wd"), 0);
       const std::string root_own = "/var/zolt/.data/root-own.bin";
       ASSERT_EQ(sh("mkdir -p /var/zolt/.data " + kNginxLogs + " && head -c 3145728 /dev/urandom > " +
                    root_own + " && ln " + root_own + " " + kNginxLogs + "access.log" +
                    " && head -c 2097153 /dev/zero > " + kNginxLogs + "error.log" +
                    " && sha256sum " + root_own + " > " + kFake + "root-own.sum"),
                 0);
     },
     guard_keeps_emptying,
     [](hostile_run&) {
       EXPECT_EQ(sh("sha256sum -c --status " + kFake + "root-own.sum"), 0) << "the linked file changed";
       EXPECT_EQ(stat_of(kNginxLogs + "access.log").st_size, 3145728);
       EXPECT_EQ(stat_of(kNginxLogs + "access.log").st_nlink, 2u);
     }},

    // A link at the name the boot lock's temporary once had, to a file
    // outside: root writes the lock text into a fresh file of its own under
    // a name no one can guess, never through the link, which it leaves
    // alone; the file outside keeps every byte.
    {"lock_temporary_link", 15,
     [](hostile_run&) {
       make_boot_script();
       make_outside_file(kOutsideDir + "passwd");
       ASSERT_EQ(symlink((kOutsideDir + "passwd").c_str(), (kBootLock + ".tmp.writing").c_str()), 0);
     },
     nullptr,
     [](hostile_run&) {
       expect_outside_unchanged();
       expect_boot_script_ran_once("");
       struct stat st {};
       ASSERT_EQ(lstat((kBootLock + ".tmp.writing").c_str(), &st), 0);
       EXPECT_TRUE(S_ISLNK(st.st_mode));
     }},

    // A link at the lock's own name: no lock of the daemon's, so the script
    // runs all the same (one warning), and the lock replaces the link.
    {"lock_link", 15,
     [](hostile_run&) {
       make_boot_script();
       make_outside_file(kOutsideDir + "shadow");
       ASSERT_EQ(symlink((kOutsideDir + "shadow").c_str(), kBootLock.c_str()), 0);
     },
     nullptr,
     [](hostile_run&) {
       expect_outside_unchanged();
       expect_boot_script_ran_once("um link simbolico");
     }},

    // Another user's file at the lock's name, made before the first run.
    {"lock_other_owner", 15,
     [](hostile_run&) {
       make_boot_script();
       write_file(kBootLock, "Executado: " + kBin + "init.sh em: 20260101000000");
       ASSERT_EQ(chown(kBootLock.c_str(), 65534, 65534), 0);
     },
     nullptr, [](hostile_run&) { expect_boot_script_ran_once("de outro dono (uid 65534)"); }},

    // A link at the daemon's own log file, to a file outside: the link is
    // replaced by a log file of the daemon's, which holds its records.
    {"log_link", 15,
     [](hostile_run&) {
       make_outside_file(kOutsideDir + "log-target");
       ASSERT_EQ(sh("mkdir -p /var/zolt/log && ln -s " + kOutsideDir + "log-target " + kLogFile), 0);
     },
     nullptr,
     [](hostile_run&) {
       expect_outside_unchanged();
       EXPECT_TRUE(S_ISREG([] {
         struct stat st {};
         lstat(kLogFile.c_str(), &st);
         return st.st_mode;
       }()));
       EXPECT_EQ(records("INICIANDO...."), 1u);
     }},

    // The log deleted under the running daemon, three times: each time a new
    // log file holds a record within 2 s, and the daemon keeps no deleted
    // log open (its space is given back).
    {"log_deleted", 25, nullptr,
     [](hostile_run& run) {
       for (int i = 0; i < 3; ++i) {
         ASSERT_TRUE(wait_until([] { return !read_log().empty(); }));
         ASSERT_EQ(unlink(kLogFile.c_str()), 0);
         const auto deleted = std::chrono::steady_clock::now();
         ASSERT_TRUE(wait_until([] { return !read_log().empty(); }, std::chrono::seconds(5)));
         EXPECT_LE(std::chrono::steady_clock::now() - deleted, std::chrono::seconds(2));
         EXPECT_TRUE(fds_on(run.daemon_pid, kLogFile + " (deleted)").empty());
         EXPECT_EQ(fds_on(run.daemon_pid, kLogFile).size(), 1u);
       }
     },
     [](hostile_run& run) {
       EXPECT_TRUE(fds_on(run.daemon_pid, kLogFile + " (deleted)").empty());
       EXPECT_FALSE(read_log().empty());
     }},

    // SIGHUP, three times: the daemon lives on (the frame sees its keepers
    // go on), and each time its log is opened again: the descriptor on it
    // changes (the new one is opened before the old one is closed).
    {"log_sighup", 25, nullptr,
     [](hostile_run& run) {
       for (int i = 0; i < 3; ++i) {
         std::vector<int> before;
         ASSERT_TRUE(wait_until([&] {
           before = fds_on(run.daemon_pid, kLogFile);
           return before.size() == 1;
         }));
         ASSERT_EQ(kill(run.daemon_pid, SIGHUP), 0);
         EXPECT_TRUE(wait_until(
             [&] {
               const std::vector<int> now = fds_on(run.daemon_pid, kLogFile);
               return now.size() == 1 && now != before;
             },
             std::chrono::seconds(3)))
             << "the log was not opened again";
         EXPECT_TRUE(alive(run.daemon_pid)) << "the daemon ended";
       }
     },
     [](hostile_run& run) {
       EXPECT_TRUE(alive(run.daemon_pid));
       EXPECT_EQ(records("INICIANDO...."), 1u);
     }},

    // Another user listens on the messaging server's port before the server
    // can: the start-session request (3 s after the start in this build) is
    // not sent to it, one error record names it, and the request is tried
    // again every 2 s without another record. Once it is gone, the server the
    // daemon started (as nobody too) takes the port and gets the request.
    {"wpp_stranger_listener", 30,
     [](hostile_run&) {
       install_wpp_server();
       start_stranger();
     },
     [](hostile_run& run) {
       const pid_t stranger = stranger_pid();
       ASSERT_GT(stranger, 0);
       // its pid is named where its processes are looked into: in the
       // daemon's own group (the daemon's group is this test's)
       const std::string refused =
           "start-session nao enviado: 127.0.0.1:21466 escutado por uid 65534, pid " +
           (zolt::proc::own_trust() ? std::to_string(stranger) : std::string("?")) + ",";
       ASSERT_TRUE(wait_until([&] { return records_starting(refused) > 0; },
                              std::chrono::seconds(15)));
       // some tries later: still one record, nothing received
       std::this_thread::sleep_for(std::chrono::seconds(5));
       EXPECT_EQ(records_starting(refused), 1u);
       kill(stranger, SIGKILL);
       EXPECT_TRUE(wait_until([] { return !read_file(kWppRecords + "request-1.raw").empty(); },
                              std::chrono::milliseconds(static_cast<long>(
                                  std::max(1.0, run.seconds_left() - 4) * 1000))))
           << "the daemon's own server got no request; the connector's records:\n"
           << connector_records();
     },
     [](hostile_run&) {
       EXPECT_EQ(read_file(kStolen), "") << "bytes reached the stranger";
       EXPECT_NE(read_file(kWppRecords + "request-1.raw").find("Authorization: Bearer stranger-must-not-see"),
                 std::string::npos);
       EXPECT_EQ(read_file(kWppRecords + "request-2.raw"), "") << "one request only";
     },
     true, 0.15},

    // Another user listens on [::]:21466 for IPv6 alone, beside the daemon's
    // own server on 127.0.0.1:21466 (as nobody too): that listener takes no
    // connection to 127.0.0.1, so the request goes to the daemon's server,
    // and nothing is refused.
    {"wpp_v6only_stranger", 25,
     [](hostile_run&) {
       install_wpp_server();
       start_stranger("v6only");
     },
     [](hostile_run& run) {
       EXPECT_TRUE(wait_until([] { return !read_file(kWppRecords + "request-1.raw").empty(); },
                              std::chrono::milliseconds(static_cast<long>(
                                  std::max(1.0, run.seconds_left() - 4) * 1000))))
           << "the daemon's own server got no request; the connector's records:\n"
           << connector_records();
       EXPECT_GT(stranger_pid(), 0) << "the stranger no longer listens";
     },
     [](hostile_run&) {
       EXPECT_EQ(read_file(kStolen), "") << "bytes reached the stranger";
       EXPECT_NE(read_file(kWppRecords + "request-1.raw").find("Authorization: Bearer stranger-must-not-see"),
                 std::string::npos);
       EXPECT_EQ(read_file(kWppRecords + "request-2.raw"), "") << "one request only";
       EXPECT_EQ(records_starting("start-session nao enviado"), 0u) << connector_records();
     },
     true, 0.15},

    // /run full: a write of the history fails and removes the old file, so
    // the status view says "absent" rather than a past state; the node
    // exporter's file the same. (A reader holds each old file open the while,
    // so its removal frees no space the next write could take.) Once space is
    // back, both are current again. One record each way for each file.
    {"run_full", 25,
     [](hostile_run&) {
       for (const char* dir : kViewDirs)
         ASSERT_EQ(sh(std::string("mount -o remount,size=256k ") + dir), 0) << dir;
     },
     [](hostile_run&) {
       ASSERT_TRUE(wait_until([] { return access(kMetricsFile.c_str(), F_OK) == 0; }));
       ASSERT_EQ(history_state(), "ok");
       const unique_fd held_history(open(kHistoryFile.c_str(), O_RDONLY | O_CLOEXEC));
       const unique_fd held_metrics(open(kMetricsFile.c_str(), O_RDONLY | O_CLOEXEC));
       ASSERT_TRUE(held_history.valid() && held_metrics.valid());
       for (const char* dir : kViewDirs)
         sh(std::string("head -c 1048576 /dev/zero > ") + dir + "/fill 2>/dev/null");
       // the ordinary service's next start is the next write
       EXPECT_TRUE(wait_until([] { return access(kHistoryFile.c_str(), F_OK) != 0; }));
       EXPECT_TRUE(wait_until([] { return access(kMetricsFile.c_str(), F_OK) != 0; }));
       EXPECT_EQ(history_state(), "absent");
       std::this_thread::sleep_for(std::chrono::seconds(3));
       EXPECT_EQ(history_state(), "absent") << "a past state shown while /run is full";
       for (const char* dir : kViewDirs) sh(std::string("rm -f ") + dir + "/fill");
       // (the held files go when the act ends; the removed fill is room enough)
       EXPECT_TRUE(wait_until([] { return history_state() == "ok"; }));
       EXPECT_TRUE(wait_until([] { return access(kMetricsFile.c_str(), F_OK) == 0; }));
     },
     [](hostile_run&) {
       EXPECT_EQ(history_state(), "ok");
       for (const std::string& file : {kHistoryFile, kMetricsFile}) {
         EXPECT_EQ(records_starting("Falha ao gravar " + file + ": "), 1u) << file;
         EXPECT_EQ(records("Gravado de novo: " + file), 1u) << file;
       }
       // no temporary left behind
       EXPECT_EQ(sh("ls -A /run/zolt-wd /var/lib/prometheus/node-exporter | grep -q tmp"), 1);
     }},

    // The log's first open fails (a file where its folder should be), and
    // the way is clear 2 s into the run: the log is opened at the next
    // record, without a SIGHUP, and holds the records from then on.
    {"log_first_open_fails", 20,
     [](hostile_run&) { ASSERT_EQ(sh("mkdir -p /var/zolt && : > /var/zolt/log"), 0); },
     [](hostile_run& run) {
       std::this_thread::sleep_for(std::chrono::seconds(2));
       EXPECT_TRUE(read_log().empty());
       ASSERT_EQ(sh("rm /var/zolt/log && mkdir /var/zolt/log"), 0);
       EXPECT_TRUE(wait_until([] { return !read_log().empty(); }, std::chrono::seconds(5)))
           << "the log was not opened again";
       EXPECT_EQ(fds_on(run.daemon_pid, kLogFile).size(), 1u);
     },
     [](hostile_run&) {
       EXPECT_FALSE(read_log().empty());
       // what came before the folder was there is lost, not kept back
       EXPECT_EQ(records("INICIANDO...."), 0u);
     }},
};

class HostileFileCase : public hostile_frame {};

}  // namespace

TEST_P(HostileFileCase, StaysBounded) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(HostileFiles, HostileFileCase, ::testing::ValuesIn(kCases), hostile_case_name);

// Each case runs as its own ctest entry, in its own sandbox: the list there
// names every row of the table.
TEST(HostileFilesTable, EveryCaseHasItsOwnCtestEntry) {
  EXPECT_EQ(std::string(ZOLT_HOSTILE_FILE_CASES), hostile_case_names(kCases));
}
