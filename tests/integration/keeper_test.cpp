// The devices keeper of the real daemon against the fake service, in the
// sandbox: restarts, refusals, a hand-started copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "support/daemon_log.h"
#include "support/sandbox.h"

using namespace zolt_test;

namespace {

const std::string kProgram = "/var/zolt/bin/zolt-devices.exe";
const std::string kStarts = "/run/zolt-fake/zolt-devices.exe.starts";
const std::string kMode = "/run/zolt-fake/zolt-devices.exe.mode";

class DevicesKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /run/zolt-fake/*");
    sh("mkdir -p /var/zolt/bin && cp '" + zolt_wd_binary() + "' /var/zolt/bin/zolt-wd");
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
  }
  void start_daemon() { daemon_ = Child({"/var/zolt/bin/zolt-wd"}); }
  std::vector<std::string> start_lines() { return split_lines(read_file(kStarts)); }
  int records(const std::string& message) { return count_messages(read_log(), message); }

  Child daemon_;
};

}  // namespace

TEST_F(DevicesKeeper, ProgramThatExitsAtOnceIsRestartedAfterAHundredMillisecondsFiveTimesThenOnceASecond) {
  install_fake_service(kProgram, 0755);
  write_file(kMode, "exit 0\n");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return start_lines().size() >= 8; }));
  daemon_.kill_and_wait();

  // the daemon's own marks of consecutive starts (its "Start:" records; the
  // program's notes of its start wander by the time it takes to get going):
  // the first five quick ends are followed by the 100 ms delay (and not much
  // more: the pass itself is a file test and one scan of the table); from
  // then on the program keeps ending at once and starts about once a second
  std::vector<long long> at;
  for (const log_line& l : read_log())
    if (l.function == "ZOLT::ZOLTWd::devices" && l.message == "Start: " + kProgram) at.push_back(l.time_ms);
  ASSERT_GE(at.size(), 8u);
  for (size_t i = 1; i < at.size(); ++i) {
    long long gap = at[i] - at[i - 1];
    if (gap < 0) gap += 24LL * 3600 * 1000;  // the log's times are of the day
    if (i < 5) {
      EXPECT_GE(gap, 100) << i;
      EXPECT_LT(gap, 1000) << i;
    } else {
      // a record is stamped a moment after the mark the floor counts from
      EXPECT_GE(gap, 990) << i;
      EXPECT_LT(gap, 2000) << i;
    }
  }
  // each run is framed by its records
  std::vector<std::string> keeper;
  for (const log_line& l : read_log())
    if (l.function == "ZOLT::ZOLTWd::devices") keeper.push_back(std::to_string(l.line) + " " + l.message);
  ASSERT_GE(keeper.size(), 2 * (at.size() - 1));
  for (size_t i = 0; i + 1 < keeper.size(); i += 2) {
    EXPECT_EQ(keeper[i], "67 Start: " + kProgram);
    EXPECT_EQ(keeper[i + 1], "69 Stopped: " + kProgram);
  }
}

TEST_F(DevicesKeeper, OwnerExecuteBitDecides) {
  install_fake_service(kProgram, 0644);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return records(kProgram + " N\xe3o \xe9 execut\xe1vel") == 1; }));
  EXPECT_TRUE(start_lines().empty());
  // the devices keeper's own records (other keepers say "execut..." too)
  for (const log_line& l : read_log())
    if (l.message.find(kProgram) != std::string::npos && l.message.find("execut") != std::string::npos) {
      EXPECT_EQ(l.function, "ZOLT::sSystem::CheckExecute");
      EXPECT_EQ(l.line, 880);
    }
  daemon_.kill_and_wait();

  // 0744 runs (the next pass would come 30 s later, so start afresh)
  sh("rm -f /var/zolt/log/*");
  chmod(kProgram.c_str(), 0744);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return start_lines().size() == 1; }));
}

TEST_F(DevicesKeeper, MissingProgramIsReported) {
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return records(kProgram + " N\xe3o existe") == 1; }));
  // the keeper's own records frame the report, on the keeper's thread
  std::vector<log_line> mine;
  long tid = 0;
  for (const log_line& l : read_log())
    if (l.function == "ZOLT::ZOLTWd::devices" && !tid) tid = l.tid;
  for (const log_line& l : read_log())
    if (l.tid == tid) mine.push_back(l);
  ASSERT_GE(mine.size(), 2u);
  EXPECT_EQ(mine[0].line, 67);
  EXPECT_EQ(mine[0].message, "Start: " + kProgram);
  EXPECT_EQ(mine[1].function, "ZOLT::sSystem::CheckExecute");
  EXPECT_EQ(mine[1].line, 875);
  EXPECT_EQ(mine[1].message, kProgram + " N\xe3o existe");
}

TEST_F(DevicesKeeper, HandStartedCopyIsLeftAloneThenReplacedWithinFiveSeconds) {
  install_fake_service(kProgram, 0755);
  Child by_hand({kProgram});
  ASSERT_TRUE(wait_until([&] { return start_lines().size() == 1; }));
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return records("JA ESTA RODANDO: zolt-devices.exe") >= 2; },
                         std::chrono::seconds(12)));
  std::vector<log_line> seen;
  for (const log_line& l : read_log())
    if (l.message == "JA ESTA RODANDO: zolt-devices.exe") seen.push_back(l);
  EXPECT_EQ(seen[0].function, "ZOLT::sSystem::CheckExecute");
  EXPECT_EQ(seen[0].line, 909);
  long long gap = seen[1].time_ms - seen[0].time_ms;
  EXPECT_GE(gap, 5000);
  EXPECT_LT(gap, 6500);
  EXPECT_EQ(start_lines().size(), 1u) << "no second copy while the first runs";

  by_hand.kill_and_wait();
  ASSERT_TRUE(wait_until([&] { return start_lines().size() == 2; }, std::chrono::seconds(7)));
}

// The shell replaces itself with the program: the service is the daemon's own
// child, under its own name, and a start costs no shell.
TEST_F(DevicesKeeper, ServiceIsTheDaemonsOwnChild) {
  install_fake_service(kProgram, 0755);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return start_lines().size() == 1; }));
  const std::vector<fake_start> starts = fake_starts(kProgram);
  ASSERT_EQ(starts.size(), 1u);
  const std::string stat = read_file("/proc/" + starts[0].pid + "/stat");
  const size_t close = stat.rfind(')');
  ASSERT_NE(close, std::string::npos) << stat;
  long ppid = 0;
  ASSERT_EQ(1, std::sscanf(stat.c_str() + close + 1, " %*c %ld", &ppid));
  EXPECT_EQ(ppid, static_cast<long>(daemon_.pid()));

  // killed, it comes back the same way
  kill(std::stoi(starts[0].pid), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return start_lines().size() == 2; }));
  const std::string again = read_file("/proc/" + fake_starts(kProgram)[1].pid + "/stat");
  ASSERT_EQ(1, std::sscanf(again.c_str() + again.rfind(')') + 1, " %*c %ld", &ppid));
  EXPECT_EQ(ppid, static_cast<long>(daemon_.pid()));
}
