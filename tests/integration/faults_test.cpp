// The real daemon when the machine misbehaves, in the sandbox: a log directory
// on a full file system, fork failing for a while, and a service that ignores
// SIGTERM while the suite is stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"

using namespace zolt_test;

namespace {

const std::string kLogDir = "/var/zolt/log";
const std::string kDevices = "/var/zolt/bin/zolt-devices.exe";

off_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Appends `unit` to `path` until the file system refuses; the bytes written.
// The appends of the daemon's log go in the same way (O_APPEND).
long fill(const std::string& path, const std::string& unit) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  long total = 0;
  for (;;) {
    const ssize_t n = write(fd, unit.data(), unit.size());
    if (n <= 0) break;
    total += n;
  }
  const int err = errno;
  close(fd);
  return err == ENOSPC ? total : -1;
}

// Processes named `comm` that still run (zombies left out).
std::vector<pid_t> live_pids(const std::string& comm) {
  std::vector<pid_t> out;
  for (pid_t pid : pids_by_comm(comm)) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
      out.push_back(pid);
  }
  return out;
}

// The soft "Max processes" limit of a process, as /proc shows it.
std::string soft_nproc(pid_t pid) {
  for (const std::string& line : split_lines(read_file("/proc/" + std::to_string(pid) + "/limits")))
    if (line.rfind("Max processes", 0) == 0) {
      const size_t from = line.find_first_not_of(' ', std::string("Max processes").size());
      return line.substr(from, line.find(' ', from) - from);
    }
  return "";
}

// True once the process has a handler for SIGTERM (/proc's SigCgt mask).
bool catches_sigterm(pid_t pid) {
  for (const std::string& line : split_lines(read_file("/proc/" + std::to_string(pid) + "/status")))
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /run/lock/* /run/zolt-fake/*");
    sh("mkdir -p /var/zolt/bin && cp '" + zolt_wd_binary() + "' /var/zolt/bin/zolt-wd");
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
    if (log_mounted_) sh("umount " + kLogDir);
    sh("chown -R 0:0 /var/zolt /run/zolt-fake");
  }

  // A small tmpfs of its own over the daemon's log directory, root's alone as
  // the log wants its folder (a tmpfs is open to all by default).
  void mount_log_dir(const std::string& options) {
    ASSERT_EQ(sh("mkdir -p " + kLogDir + " && mount -t tmpfs -o mode=0755," + options + " zolt-log " +
                 kLogDir),
              0);
    log_mounted_ = true;
  }
  size_t starts(const std::string& path) { return fake_starts(path).size(); }
  // Kills the service's newest process and waits until its keeper has
  // started the next one.
  bool kill_and_see_restart(const std::string& path) {
    const std::vector<fake_start> before = fake_starts(path);
    if (before.empty()) return false;
    kill(std::stoi(before.back().pid), SIGKILL);
    return wait_until([&] { return starts(path) > before.size(); }, std::chrono::seconds(3));
  }

  Child daemon_;
  bool log_mounted_ = false;
};

}  // namespace

// While the log's file system is full every record is lost whole: the one
// that no longer fits leaves no part of itself behind, the file stops growing,
// and the keepers go on. Once there is room again the next records are
// written, and every line of the file is a whole record.
TEST_F(Faults, FullLogFileSystemLosesRecordsWholeWhileSupervisionGoesOnThenLoggingResumes) {
  mount_log_dir("size=64k");
  install_fake_service(kDevices);
  daemon_ = Child({"/var/zolt/bin/zolt-wd"});
  ASSERT_TRUE(wait_until([&] { return starts(kDevices) == 1; }, std::chrono::seconds(15)));
  ASSERT_TRUE(wait_until([&] { return count_messages(read_log(), "Start: " + kDevices) == 1; }));

  // another file takes every free block; the keeper's records then fill
  // what is left of the log's last block, and the file stops growing
  ASSERT_GT(fill(kLogDir + "/filler", std::string(4096, 'x')), 0);
  off_t full = -1;
  for (int round = 0; round < 60 && full < 0; ++round) {
    const off_t before = file_size(kDaemonLog);
    ASSERT_TRUE(kill_and_see_restart(kDevices)) << round;
    usleep(150 * 1000);  // the new run's "Start" record comes just after it starts
    if (file_size(kDaemonLog) == before) full = before;
  }
  ASSERT_GT(full, 0) << "the log never stopped growing";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kill_and_see_restart(kDevices)) << i;
  usleep(300 * 1000);
  EXPECT_TRUE(daemon_.running());
  EXPECT_EQ(file_size(kDaemonLog), full) << "records written into a full file system";

  ASSERT_EQ(unlink((kLogDir + "/filler").c_str()), 0);
  ASSERT_TRUE(kill_and_see_restart(kDevices));
  const std::string after = kFake + "log-after-room";
  ASSERT_TRUE(wait_until([&] {
    write_file(after, read_file(kDaemonLog).substr(static_cast<size_t>(full)));
    return count_messages(read_log(after), "Start: " + kDevices) == 1;
  }));
  // the keeper's own records (other keepers write theirs in between)
  std::vector<std::string> events;
  for (const std::string& e : log_events(after))
    if (e.rfind("ZOLT::ZOLTWd::devices@", 0) == 0) events.push_back(e);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "ZOLT::ZOLTWd::devices@69 Stopped: " + kDevices);
  EXPECT_EQ(events.back(), "ZOLT::ZOLTWd::devices@67 Start: " + kDevices);
  for (const std::string& line : split_lines(read_file(kDaemonLog))) {
    write_file(after, line + "\n");
    EXPECT_EQ(read_log(after).size(), 1u) << "not a whole record: " << line;
  }
  EXPECT_TRUE(daemon_.running());
}

// A log file that cannot be created (no free inode) leaves the log silent
// while it cannot be, and the keepers do not depend on it; once room appears
// the log is opened again with the next record (tried at most once a second).
TEST_F(Faults, LogFileThatCannotBeCreatedIsSilentWhileSupervisionGoesOnThenComesBack) {
  mount_log_dir("size=64k,nr_inodes=1");  // the directory itself takes the one inode
  install_fake_service(kDevices);
  daemon_ = Child({"/var/zolt/bin/zolt-wd"});
  ASSERT_TRUE(wait_until([&] { return starts(kDevices) == 1; }, std::chrono::seconds(15)));
  ASSERT_TRUE(kill_and_see_restart(kDevices));
  EXPECT_FALSE(exists(kDaemonLog));

  ASSERT_EQ(sh("mount -o remount,nr_inodes=64 " + kLogDir), 0);
  // each restart brings records; one of them, a second after the last try at
  // most, opens the log
  EXPECT_TRUE(wait_until([&] { return kill_and_see_restart(kDevices) && !read_log().empty(); }))
      << "the log was not opened again";
  EXPECT_TRUE(daemon_.running());
}

// fork refused for 20 s (the daemon runs as an unprivileged user whose process
// limit is lowered to 1 while it runs, then put back): the keeper of a killed
// service goes on passing without starting anything and without dying, its
// refused starts paced like programs that end at once, one error record for
// the burst; once the limit is lifted the service is back within 2 s.
TEST_F(Faults, KeeperRetriesWhileForkFailsAndRecoversWhenTheLimitIsLifted) {
  // a user of its own (no name needed): the process count the limit is
  // checked against is the user's over the whole machine
  std::random_device random;
  const unsigned uid = 200000 + random() % 1000000;
  const std::string id = std::to_string(uid);
  install_fake_service(kDevices);
  ASSERT_EQ(sh("chown -R " + id + ":" + id + " /var/zolt /run/zolt-fake"), 0);
  daemon_ = Child({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                   "/var/zolt/bin/zolt-wd"});
  ASSERT_TRUE(wait_until([&] { return starts(kDevices) == 1; }, std::chrono::seconds(15)));
  EXPECT_NE(read_file("/proc/" + std::to_string(daemon_.pid()) + "/status").find("Uid:\t" + id),
            std::string::npos);
  usleep(500 * 1000);  // the run sequence starts its last keeper 150 ms after this one

  // Without CAP_SYS_RESOURCE (as in a container) only the process's own user
  // may change its limits, and only its soft limit can go back up.
  const std::string pid = std::to_string(daemon_.pid());
  const std::string as_user = "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
  const std::string soft = soft_nproc(daemon_.pid());
  ASSERT_FALSE(soft.empty());
  ASSERT_EQ(sh(as_user + "prlimit --pid " + pid + " --nproc=1:"), 0);
  ASSERT_EQ(soft_nproc(daemon_.pid()), "1");
  const int passes_before = count_messages(read_log(), "Start: " + kDevices);
  kill(std::stoi(fake_starts(kDevices).back().pid), SIGKILL);
  // every start now fails at once in the shell call, for 20 s: a quick end
  // each, so the first five come at the keeper's pace and the rest once a
  // second, with one error record for the whole burst
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::vector<int64_t> passes;
  for (const log_line& l : read_log())
    if (l.message == "Start: " + kDevices) passes.push_back(l.time_ms);
  passes.erase(passes.begin(), passes.begin() + passes_before);
  ASSERT_GE(passes.size(), 15u) << "the keeper stopped trying";
  EXPECT_LE(passes.size(), 5u + 21u) << "not paced";
  for (size_t i = 6; i < passes.size(); ++i)
    EXPECT_GE(passes[i] - passes[i - 1], 900) << "pass " << i;
  EXPECT_EQ(count_messages(read_log(), "Falha ao iniciar zolt-devices.exe: " +
                                           std::string(std::strerror(EAGAIN))),
            1);
  EXPECT_EQ(starts(kDevices), 1u);
  EXPECT_TRUE(daemon_.running());

  ASSERT_EQ(sh(as_user + "prlimit --pid " + pid + " --nproc=" + soft + ":"), 0);
  ASSERT_TRUE(wait_until([&] { return starts(kDevices) == 2; }, std::chrono::seconds(2)));
  // and it stays kept
  ASSERT_TRUE(kill_and_see_restart(kDevices));
  EXPECT_TRUE(daemon_.running());
}

// "-stop-all" against programs that survive SIGTERM: the kill -9 steps end
// them, the one a running supervisor keeps as well as one started by hand, and
// the supervisor (under its usual name) goes last.
TEST_F(Faults, StopAllEndsProgramsThatIgnoreSigterm) {
  const std::string kept = kBin + "tocsa.exe", by_hand = kBin + "lanvix.exe";
  install_fake_service(kept);
  install_fake_service(by_hand);
  write_file(kFake + "tocsa.exe.mode", "ignore-term\n");
  write_file(kFake + "lanvix.exe.mode", "ignore-term\n");
  ASSERT_EQ(sh("cp /var/zolt/bin/zolt-wd /var/zolt/bin/zolt-wd.exe"), 0);
  daemon_ = Child({"/var/zolt/bin/zolt-wd.exe"});
  Child hand({by_hand});
  ASSERT_TRUE(wait_until([&] { return starts(kept) == 1 && starts(by_hand) == 1; }));
  ASSERT_TRUE(wait_until([&] {
    return catches_sigterm(hand.pid()) && catches_sigterm(std::stoi(fake_starts(kept)[0].pid));
  }));
  // a SIGTERM alone does not end them
  kill(hand.pid(), SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !read_file(kFake + "lanvix.exe.signals").empty(); }));
  usleep(100 * 1000);
  ASSERT_TRUE(hand.running());

  // the stop's shell finds killall through this one, which notes each call:
  // whether a program's handler runs between the stop's SIGTERM and the
  // SIGKILL a few milliseconds later is up to the machine's load, so the
  // order of the steps is read from the calls
  const std::string wrappers = kFake + "path";
  ASSERT_EQ(sh("mkdir -p " + wrappers), 0);
  write_file(wrappers + "/killall",
             "#!/bin/sh\necho \"$*\" >> " + kFake + "killall.calls\nexec /usr/bin/killall \"$@\"\n",
             0755);
  const char* path = std::getenv("PATH");
  Child stop({"/var/zolt/bin/zolt-wd", "-stop-all"},
             {"PATH=" + wrappers + ":" + (path ? path : "/usr/bin:/bin")}, kFake + "stop.out");
  const int status = stop.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_TRUE(wait_until([&] { return !hand.running(); }, std::chrono::seconds(2)))
      << "a program that ignores SIGTERM outlived the stop";
  const int hand_status = hand.wait();
  EXPECT_TRUE(WIFSIGNALED(hand_status) && WTERMSIG(hand_status) == SIGKILL) << hand_status;
  ASSERT_TRUE(wait_until([&] { return !daemon_.running(); }, std::chrono::seconds(2)));
  EXPECT_TRUE(WIFSIGNALED(daemon_.wait()));

  // every copy the supervisor started is gone, killed, as it outlived SIGTERM
  EXPECT_TRUE(wait_until([&] { return live_pids("tocsa.exe").empty(); }, std::chrono::seconds(2)));
  // for each program: SIGTERM first, then SIGKILL
  const std::vector<std::string> calls = split_lines(read_file(kFake + "killall.calls"));
  for (const std::string name : {"tocsa.exe", "lanvix.exe", "zolt-wd.exe"}) {
    const auto term = std::find(calls.begin(), calls.end(), name);
    const auto kill9 = std::find(calls.begin(), calls.end(), "-9 " + name);
    EXPECT_TRUE(term != calls.end() && kill9 != calls.end() && term < kill9) << name;
  }
  EXPECT_EQ(live_pids("zolt-wd.exe").size(), 0u);
}
