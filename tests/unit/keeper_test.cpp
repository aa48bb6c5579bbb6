// One keeper pass, situation by situation, in virtual time and with a
// recording shell: what it logs, what it runs and how long it then waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "unit/support/fixed_lookup.h"
#include "unit/support/recording_shell.h"
#include "utils/clock.h"
#include "utils/log/test_sink.h"
#include "utils/proc/keeper_step.h"
#include "wd/keeper.h"
#include "wd/kept_programs.h"
#include "wd/program_table.h"
#include "wd/status.h"

namespace {

const char kCheckFn[] = "static int ZOLT::sSystem::CheckExecute(const char*, const char*, const char*)";
const char kDevicesFn[] = "ZOLT::ZOLTWd::devices()::<lambda()>";

struct shell_scope {
  explicit shell_scope(zolt::Shell& s) { zolt::install_shell(&s); }
  ~shell_scope() { zolt::install_shell(nullptr); }
};

// The name this test process runs under, as the process table shows it.
std::string own_program_name() {
  char exe[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(path.rfind('/') + 1);
}

class KeeperPass : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-keeper-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/zolt-devices.exe";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void make_program(mode_t mode) {
    std::ofstream(path_) << "#!/bin/sh\n";
    chmod(path_.c_str(), mode);
  }
  // Runs one pass of the devices row on `path_`, searching `exe_name`.
  void pass(const char* exe_name) {
    zolt::program_row row = zolt::row_of<&ZOLT::ZOLTWd::devices>();
    row.file_name = exe_name;
    zolt::plain_keeper k(row, path_);
    k.pass();
  }

  std::string dir_, path_;
  zolt::VirtualClock clock_;
  zolt::ScopedClock clock_scope_{clock_};
  zolt::RecordingShell shell_;
  shell_scope shell_scope_{shell_};
  zolt::scoped_log_capture log_;
};

struct expected_record {
  const char* function;
  int line;
  std::string message;
};

void expect_records(const std::vector<zolt::recorded_log>& got,
                    const std::vector<expected_record>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].severity, zolt::sev_info);
    EXPECT_EQ(got[i].function, want[i].function);
    EXPECT_EQ(got[i].line, want[i].line);
    EXPECT_EQ(got[i].message, want[i].message);
  }
}

}  // namespace

TEST_F(KeeperPass, MissingProgramIsReportedAndWaitedOutThirtySeconds) {
  pass("zolt-devices.exe");
  expect_records(log_.records(), {{kDevicesFn, 67, "Start: " + path_},
                                  {kCheckFn, 875, path_ + " N\xe3o existe"},
                                  {kDevicesFn, 69, "Stopped: " + path_}});
  EXPECT_TRUE(shell_.commands().empty());
  EXPECT_EQ(clock_.slept_ms(), 30000);
}

TEST_F(KeeperPass, OnlyTheOwnerExecuteBitMakesAProgramRunnable) {
  // none runs, whatever a sandbox beside this test runs under the same name
  zolt::FixedLookup none(0);
  zolt::ScopedProcessLookup lookup_scope(none);
  make_program(0655);  // group and others may execute, the owner may not
  pass("zolt-devices.exe");
  expect_records(log_.records(), {{kDevicesFn, 67, "Start: " + path_},
                                  {kCheckFn, 880, path_ + " N\xe3o \xe9 execut\xe1vel"},
                                  {kDevicesFn, 69, "Stopped: " + path_}});
  EXPECT_TRUE(shell_.commands().empty());
  EXPECT_EQ(clock_.slept_ms(), 30000);

  log_.clear();
  make_program(0744);
  pass("zolt-devices.exe");
  EXPECT_EQ(shell_.commands(), std::vector<std::string>{path_});
  EXPECT_EQ(log_.records().size(), 2u);
}

TEST_F(KeeperPass, ProgramNotRunningIsStartedAndFollowedByAHundredMilliseconds) {
  // none runs, whatever a sandbox beside this test runs under the same name
  zolt::FixedLookup none(0);
  zolt::ScopedProcessLookup lookup_scope(none);
  make_program(0755);
  pass("zolt-devices.exe");
  EXPECT_EQ(shell_.commands(), std::vector<std::string>{path_});
  EXPECT_EQ(clock_.slept_ms(), 100);
  expect_records(log_.records(),
                 {{kDevicesFn, 67, "Start: " + path_}, {kDevicesFn, 69, "Stopped: " + path_}});
}

TEST_F(KeeperPass, RunningProgramIsLeftAloneForFiveSeconds) {
  make_program(0755);
  // this test process is "running", whatever the path says
  const std::string running = own_program_name();
  pass(running.c_str());
  EXPECT_TRUE(shell_.commands().empty());
  EXPECT_EQ(clock_.slept_ms(), 5000);
  expect_records(log_.records(), {{kDevicesFn, 67, "Start: " + path_},
                                  {kCheckFn, 909, "JA ESTA RODANDO: " + running},
                                  {kDevicesFn, 69, "Stopped: " + path_}});
}

// (the supervisor's own directory is checked in the sandbox: reading it
// creates the suite's directories)
TEST(KeeperPath, IsTheDirectoryFollowedByTheFileName) {
  zolt::program_row row = zolt::row_of<&ZOLT::ZOLTWd::devices>();
  row.dir = zolt::keeper_dir::zolt_cs;
  EXPECT_EQ(zolt::keeper_path(row, "/var/zolt/bin/").str(), "/opt/BraskTecnologia/app/zolt-cs/bin/zolt-devices.exe");
  row.dir = zolt::keeper_dir::update;
  EXPECT_EQ(zolt::keeper_path(row, "/var/zolt/bin/").str(), "/opt/BraskTecnologia/app/update/bin/zolt-devices.exe");
  row.dir = zolt::keeper_dir::app_bin;
  EXPECT_EQ(zolt::keeper_path(row, "/srv/suite/bin/").str(), "/srv/suite/bin/zolt-devices.exe");
}

// Every program the status view lists, which is every program a keeper looks
// up, is registered as kept: none can be taken for another whose name holds
// its own.
TEST(KeptPrograms, EveryProgramTheKeepersLookUpIsRegistered) {
  const std::vector<std::string> kept = zolt::kept_program_names();
  const zolt::status_report report = zolt::collect_status("/var/zolt/bin/zolt-wd");
  ASSERT_FALSE(report.programs.empty());
  for (const zolt::status_program& p : report.programs)
    EXPECT_NE(std::find(kept.begin(), kept.end(), p.name), kept.end()) << p.name;
  for (const char* companion : {"zolt-wpp", "zolt-wpp-ctw.exe"})
    EXPECT_NE(std::find(kept.begin(), kept.end(), companion), kept.end()) << companion;
}
