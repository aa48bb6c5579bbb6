// The keeper's decision as a table: what a pass found and the floor in, what
// it does and for how long out; no thread, no clock, no file.
#include "utils/proc/check_execute.h"
#include "utils/proc/keeper_step.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "unit/support/fixed_lookup.h"
#include "unit/support/recording_shell.h"
#include "utils/clock.h"
#include "utils/log/test_sink.h"
#include "utils/proc/start_pace.h"
#include "utils/system.h"

namespace {

using zolt::proc::decide;
using zolt::proc::file_test;
using zolt::proc::floor_after_run;
using zolt::proc::floor_rule;
using zolt::proc::keeper_action;
using zolt::proc::keeper_facts;
using zolt::proc::keeper_timing;

keeper_timing timing(floor_rule floor, int pause_ms) {
  keeper_timing t;
  t.missing_ms = 30000;
  t.not_executable_ms = 20000;
  t.elsewhere_ms = 5000;
  t.after_run_ms = 100;
  t.pause_ms = pause_ms;
  t.floor = floor;
  return t;
}

}  // namespace

TEST(KeeperDecision, EachSituationGivesItsActionAndWait) {
  const floor_rule none = floor_rule::none, before = floor_rule::before_start,
                   after = floor_rule::after_run;
  const struct {
    const char* what;
    floor_rule floor;
    int pause_ms;
    file_test file;
    int found;
    int floor_left_ms;
    keeper_action action;
    int wait_ms;
    long pid;
  } cases[] = {
      {"missing", none, 0, file_test::missing, 0, 0, keeper_action::wait_missing, 30000, 0},
      // a missing file wins over what the floor or a stale look-up would say
      {"missing within the floor", before, 500, file_test::missing, 42, 3000,
       keeper_action::wait_missing, 30500, 0},
      {"not executable", none, 0, file_test::not_executable, 0, 0,
       keeper_action::wait_not_executable, 20000, 0},
      {"running elsewhere", none, 0, file_test::present, 42, 0, keeper_action::wait_elsewhere,
       5000, 42},
      // an unreadable process table counts as a running copy: no start
      {"table unreadable", before, 500, file_test::present, -1, 0,
       keeper_action::wait_elsewhere, 5500, -1},
      // a running copy wins over the floor: it is not this keeper's to pace
      {"running within the floor", before, 0, file_test::present, 7, 4000,
       keeper_action::wait_elsewhere, 5000, 7},
      {"none runs", none, 0, file_test::present, 0, 0, keeper_action::start, 100, 0},
      {"none runs, pause", none, 3000, file_test::present, 0, 0, keeper_action::start, 3100, 0},
      {"within the floor", before, 500, file_test::present, 0, 4000, keeper_action::wait_floor,
       4500, 0},
      {"floor over", before, 500, file_test::present, 0, 0, keeper_action::start, 600, 0},
      // the floor of a keeper that paces after its runs never holds a start
      {"floor after runs", after, 0, file_test::present, 0, 4000, keeper_action::start, 100, 0},
      {"no floor", none, 0, file_test::present, 0, 4000, keeper_action::start, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keeper_facts facts;
    facts.file = c.file;
    facts.found = c.found;
    facts.floor_left_ms = c.floor_left_ms;
    const zolt::proc::keeper_decision d = decide(timing(c.floor, c.pause_ms), facts);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.wait_ms, c.wait_ms);
    EXPECT_EQ(d.pid, c.pid);
  }
}

TEST(KeeperDecision, OnlyAKeeperThatPacesAfterItsRunsWaitsOutTheFloorThere) {
  EXPECT_EQ(floor_after_run(timing(floor_rule::after_run, 0), 4500), 4500);
  EXPECT_EQ(floor_after_run(timing(floor_rule::after_run, 0), 0), 0);
  EXPECT_EQ(floor_after_run(timing(floor_rule::before_start, 0), 4500), 0);
  EXPECT_EQ(floor_after_run(timing(floor_rule::none, 0), 4500), 0);
}

// A program that keeps ending at once: the first five quick ends whose starts
// fall within 10 s are started again at once, then at most once a second
// until a run lasts a second or more.
TEST(QuickEnds, PaceTheSixthQuickStartUntilARunLasts) {
  const struct {
    const char* what;
    std::vector<std::pair<int64_t, int64_t>> runs;  // start, end
    int64_t now_ms;
    int wait_ms;
  } cases[] = {
      {"none yet", {}, 0, 0},
      {"four quick ends", {{0, 10}, {110, 120}, {220, 230}, {330, 340}}, 340, 0},
      {"five quick ends within 10 s", {{0, 10}, {110, 120}, {220, 230}, {330, 340}, {440, 450}},
       450, 990},
      {"five, and the second half gone", {{0, 10}, {110, 120}, {220, 230}, {330, 340}, {440, 450}},
       900, 540},
      {"five, a second after the last start", {{0, 10}, {110, 120}, {220, 230}, {330, 340}, {440, 450}},
       1440, 0},
      {"five spread over more than 10 s",
       {{0, 10}, {3000, 3010}, {6000, 6010}, {9000, 9010}, {12000, 12010}}, 12010, 0},
      {"a run that lasted ends the burst",
       {{0, 10}, {110, 120}, {220, 230}, {330, 340}, {440, 2440}}, 2440, 0},
      {"paced runs stay paced",
       {{0, 10}, {110, 120}, {220, 230}, {330, 340}, {440, 450}, {1440, 1450}, {2440, 2450}},
       2450, 990},
      // a start the system refused ends where it starts: a quick end too
      {"refused starts", {{0, 0}, {100, 100}, {200, 200}, {300, 300}, {400, 400}}, 400, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zolt::quick_ends q;
    int64_t last_start = 0;
    for (const auto& [start, end] : c.runs) {
      zolt::note_end(q, start, end);
      last_start = start;
    }
    EXPECT_EQ(zolt::quick_wait_ms(q, last_start, c.now_ms), c.wait_ms);
  }
}

namespace {

class QuickKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-quick-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/" + name();
    std::ofstream(path_) << "#!/bin/sh\n";
    chmod(path_.c_str(), 0755);
    keeper_.emplace(zolt::proc::program_key{name(), ""}, path_);
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // each test its own program: the pace follows the program's name
  std::string name() const {
    return std::string("zolt-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Start times of `passes` passes of the plain keeper, each run lasting `run_ms`.
  std::vector<int64_t> starts(int passes, int run_ms) {
    std::vector<int64_t> at;
    shell_.set_handler([&](const std::string&) {
      at.push_back(clock_.monotonic_ms());
      clock_.advance_ms(run_ms);
      return 0;
    });
    for (int i = 0; i < passes; ++i) zolt::proc::check_execute(*keeper_);
    return at;
  }

  std::string dir_, path_;
  zolt::VirtualClock clock_;
  zolt::ScopedClock clock_scope_{clock_};
  zolt::RecordingShell shell_;
  zolt::ScopedShell shell_scope_{shell_};
  zolt::FixedLookup none_{0};
  zolt::ScopedProcessLookup lookup_scope_{none_};
  zolt::scoped_log_capture log_;
  // one keeper for the whole test: its pace carries over from pass to pass
  std::optional<zolt::proc::keeper> keeper_;
};

std::vector<int64_t> gaps(const std::vector<int64_t>& at) {
  std::vector<int64_t> out;
  for (size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
  return out;
}

}  // namespace

TEST_F(QuickKeeper, AProgramEndingAtOnceIsStartedAtMostOnceASecondAfterFiveQuickEnds) {
  const std::vector<int64_t> at = starts(8, 50);
  EXPECT_EQ(gaps(at), (std::vector<int64_t>{150, 150, 150, 150, 1000, 1000, 1000}));
}

TEST_F(QuickKeeper, AProgramThatRunsAWhileIsStartedAgainAfterAHundredMilliseconds) {
  const std::vector<int64_t> at = starts(8, 1000);
  EXPECT_EQ(gaps(at), std::vector<int64_t>(7, 1100));
}

TEST_F(QuickKeeper, ARefusedStartIsOneErrorRecordABurstAndPacedLikeAQuickEnd) {
  int refused = 4;
  std::vector<int64_t> at;
  shell_.set_handler([&](const std::string&) {
    at.push_back(clock_.monotonic_ms());
    if (refused-- > 0) {
      errno = EAGAIN;
      return -1;
    }
    clock_.advance_ms(2000);
    return 0;
  });
  for (int i = 0; i < 6; ++i) zolt::proc::check_execute(*keeper_);
  refused = 7;
  for (int i = 0; i < 7; ++i) zolt::proc::check_execute(*keeper_);
  std::vector<std::string> errors;
  for (const zolt::recorded_log& r : log_.records())
    if (r.severity == zolt::sev_error) errors.push_back(r.message);
  const std::string record = "Falha ao iniciar " + name() + ": " + std::strerror(EAGAIN);
  EXPECT_EQ(errors, std::vector<std::string>(2, record)) << "one a burst";
  // four refused, two that ran; then five refused at once, the rest paced
  EXPECT_EQ(gaps(at), (std::vector<int64_t>{100, 100, 100, 100, 2100, 2100, 100, 100, 100, 100,
                                            1000, 1000}));
}
