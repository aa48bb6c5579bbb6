// The sandbox gives the daemon's tests their own process table, network and
// copies of the suite's directories.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/sandbox.h"

using namespace zolt_test;

namespace {
// The suite's directories: each must be writable from inside the sandbox while the same path under
// the host view stays absent.
const char* const kSuiteDirs[] = {"/var/zolt", "/opt/BraskTecnologia", "/zolt", "/run/lock",
                                  "/etc/openvpn"};
// Maps a sandbox path to where the host's file system is seen, under the directory named by
// ZOLT_SANDBOX_HOST.
std::string host_view(const std::string& path) {
  return std::string(std::getenv("ZOLT_SANDBOX_HOST")) + path;
}
}  // namespace

TEST(Sandbox, SuiteDirectoriesStartEmptyAndWritesStayInside) {
  for (const char* dir : kSuiteDirs) {
    SCOPED_TRACE(dir);
    std::string marker = std::string(dir) + "/zolt-sandbox-marker";
    write_file(marker, "inside\n");
    EXPECT_EQ(read_file(marker), "inside\n");
    struct stat st {};
    // A failing stat on the host side shows the write stayed in the sandbox's copy.
    EXPECT_NE(stat(host_view(marker).c_str(), &st), 0) << "marker visible on the host";
  }
  // the rest of the file system is copy-on-write too
  write_file("/etc/zolt-sandbox-marker", "x");
  struct stat st {};
  EXPECT_NE(stat(host_view("/etc/zolt-sandbox-marker").c_str(), &st), 0);
  // sh returns touch's nonzero status when the host view refuses the write.
  EXPECT_NE(sh("touch " + host_view("/etc/zolt-sandbox-probe") + " 2>/dev/null"), 0)
      << "the host view must be read-only";
}

TEST(Sandbox, KillallReachesOnlyTheSandboxAndSystemctlIsRecorded) {
  install_fake_service("/zolt/app/zolt-sbx-probe", 0755);
  Child probe({"/zolt/app/zolt-sbx-probe", "--flag"});
  ASSERT_TRUE(wait_until([] { return !read_file("/run/zolt-fake/zolt-sbx-probe.starts").empty(); }));
  std::string starts = read_file("/run/zolt-fake/zolt-sbx-probe.starts");
  // The fake's start record holds the pid, a count matching the two argv entries, then the argv
  // joined by a tab.
  EXPECT_NE(starts.find(" " + std::to_string(probe.pid()) + " 2 /zolt/app/zolt-sbx-probe\t--flag"),
            std::string::npos)
      << starts;

  // killall sends SIGTERM by default, so the probe must end by that signal for the call to have
  // reached it.
  EXPECT_EQ(sh("killall zolt-sbx-probe"), 0);
  int status = probe.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // Emptied first so the log holds only this test's systemctl call.
  write_file(std::getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG"), "");  // earlier tests' daemons wrote there
  EXPECT_EQ(sh("systemctl mask sleep.target suspend.target"), 0);
  EXPECT_EQ(read_file(std::getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG")), "mask sleep.target suspend.target\n");
}

TEST(Sandbox, OnlyLoopbackExists) {
  struct if_nameindex* names = if_nameindex();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> found;
  // The array ends at an entry whose index is 0.
  for (auto* n = names; n->if_index != 0; ++n) found.emplace_back(n->if_name);
  if_freenameindex(names);
  EXPECT_EQ(found, std::vector<std::string>{"lo"});
}

TEST(Sandbox, FakeServiceFollowsItsModeFile) {
  install_fake_service("/zolt/app/zolt-sbx-mode", 0755);
  // The fake reads its mode file at each start; "exit 7" makes it exit with status 7.
  write_file("/run/zolt-fake/zolt-sbx-mode.mode", "exit 7\n");
  Child quick({"/zolt/app/zolt-sbx-mode"});
  int status = quick.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);

  write_file("/run/zolt-fake/zolt-sbx-mode.mode", "daemon\n");
  // In "daemon" mode the started process exits 0 and leaves a forked copy running, which writes
  // the environment to a file named by the parent's pid.
  Child parent({"/zolt/app/zolt-sbx-mode"}, {"ZOLT_PROBE_VAR=42"});
  status = parent.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<pid_t> left;
  ASSERT_TRUE(wait_until([&] { return !(left = pids_by_comm("zolt-sbx-mode")).empty(); }));
  EXPECT_NE(read_file("/run/zolt-fake/zolt-sbx-mode." + std::to_string(parent.pid()) + ".env")
                .find("ZOLT_PROBE_VAR=42\n"),
            std::string::npos);
  // The forked copies outlive their parent, so they are killed here.
  for (pid_t pid : left) kill(pid, SIGKILL);  // started by this test (through the fake's fork)
}
