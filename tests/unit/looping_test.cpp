// The looping executor's cycle, in virtual time with a recording shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "unit/support/fixed_lookup.h"
#include "unit/support/recording_shell.h"
#include "utils/clock.h"
#include "utils/log/test_sink.h"
#include "utils/system.h"

namespace {

const char kLoopFn[] = "void ZOLT::_ExecuteLooping2(u_string, u_string, u_string, u_string)";

class Looping : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-looping-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/zolt-network.exe";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void make_program(mode_t mode) {
    std::ofstream(path_) << "#!/bin/sh\n";
    chmod(path_.c_str(), mode);
  }
  // Lets the cycle run `runs` commands, then removes the program so it returns.
  void stop_after(int runs) {
    shell_.set_handler([this, runs](const std::string&) {
      if (static_cast<int>(shell_.commands().size()) >= runs) unlink(path_.c_str());
      return 0;
    });
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : log_.records()) {
      EXPECT_EQ(r.function, kLoopFn);
      out.push_back(std::to_string(r.line) + " " + r.message);
    }
    return out;
  }

  std::string dir_, path_;
  zolt::VirtualClock clock_;
  zolt::ScopedClock clock_scope_{clock_};
  zolt::RecordingShell shell_;
  zolt::ScopedShell shell_scope_{shell_};
  zolt::scoped_log_capture log_;
};

}  // namespace

TEST_F(Looping, MissingOrNotExecutableProgramReturnsAfterTwoSeconds) {
  ZOLT::_ExecuteLooping2(path_.c_str(), "zolt-network.exe", "-main", "");
  EXPECT_EQ(messages(), std::vector<std::string>{"800 " + path_ + " N\xe3o existe"});
  EXPECT_EQ(clock_.slept_ms(), 2000);

  log_.clear();
  make_program(0644);
  ZOLT::_ExecuteLooping2(path_.c_str(), "zolt-network.exe", "-main", "");
  EXPECT_EQ(messages(), std::vector<std::string>{"805 " + path_ + " N\xe3o \xe9 execut\xe1vel"});
  EXPECT_TRUE(shell_.commands().empty());
}

// A job that ran is started again 500 ms after it ends; one that ended at
// once waits out 5 s from its last start, so a program that dies as it starts
// costs one start in 5 s.
TEST_F(Looping, JobIsRunWithPrefixAndArgumentsAndRestartedHalfASecondAfterItEndsButAtMostEveryFiveSeconds) {
  const struct {
    int run_ms;
    int64_t slept_ms;
  } cases[] = {
      {60000, 500 + 500 + 2000},
      {3000, 500 + 1500 + 500 + 1500 + 2000},
      {0, 500 + 4500 + 500 + 4500 + 2000},
  };
  // nothing runs, whatever the machine runs
  zolt::FixedLookup nothing(0);
  zolt::ScopedProcessLookup use_lookup(nothing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_ms);
    make_program(0755);
    shell_.clear();
    log_.clear();
    const int64_t slept_before = clock_.slept_ms();
    shell_.set_handler([this, c](const std::string&) {
      clock_.advance_ms(c.run_ms);
      if (shell_.commands().size() >= 2) unlink(path_.c_str());
      return 0;
    });
    ZOLT::_ExecuteLooping2(path_.c_str(), "zolt-network.exe", "-main", "nice");
    const std::string line = "nice " + path_ + " -main";
    EXPECT_EQ(shell_.commands(), (std::vector<std::string>{line, line}));
    const std::string asked = "820 RODANDO?: exeName : zolt-network.exe FullName: " + path_ +
                              " Args    : -main cmdline : " + line;
    EXPECT_EQ(messages(), (std::vector<std::string>{asked, "840 EXECUTANDO: zolt-network.exe " + line,
                                                    asked, "840 EXECUTANDO: zolt-network.exe " + line,
                                                    "800 " + path_ + " N\xe3o existe"}));
    EXPECT_EQ(clock_.slept_ms() - slept_before, c.slept_ms);
  }
}

TEST_F(Looping, EmptyArgumentsNeverCountAsRunning) {
  make_program(0755);
  stop_after(1);
  // this test process is running, but a job without arguments is started anyway
  char self[4096] = {0};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string name = std::string(self).substr(std::string(self).rfind('/') + 1);
  ZOLT::_ExecuteLooping2(path_.c_str(), name.c_str(), "", "");
  EXPECT_EQ(shell_.commands(), std::vector<std::string>{path_});
}
