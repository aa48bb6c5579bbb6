// The keeper's decision as a table: what a pass found and the floor in, what
// it does and for how long out; no thread, no clock, no file.
#include "utils/proc/keeper_step.h"

#include <gtest/gtest.h>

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
