// The book of keeper states: the stuck judgement, what is published and when,
// and the watch over a keeper whose program ended while it did not come back.
#include "utils/proc/keeper_state.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/test_sink.h"
#include "utils/proc/history.h"
#include "utils/proc/shell.h"

// Declared here for posix_spawn below, which takes the process environment as its last argument.
extern char** environ;

namespace {

using zolt::keeper_state::stuck_since;
using zolt::keeper_state::wait_record;

// The table pins down stuck_since: it returns -1 while the keeper is not stuck, otherwise the
// moment its wait counts as ended. Stuck means now is past that end by more than the threshold,
// strictly, so with an end of 1000 and a threshold of 30000 a now of 31000 gives -1 and 31001
// gives 1000.
TEST(KeeperState, StuckIsTheThresholdPastTheEndOfTheWait) {
  // Builds a wait_record field by field; a deadline of -1 and a pid of 0 give the wait no known
  // end.
  auto wait = [](const char* where, int64_t since, int64_t deadline, long pid, bool exempt) {
    wait_record w;
    w.where = where;
    w.since_ms = since;
    w.deadline_ms = deadline;
    w.pid = pid;
    w.exempt = exempt;
    return w;
  };
  // gone is when the waited program was seen to have ended, -1 if never; expected is the returned
  // end, or -1.
  struct {
    const char* what;
    wait_record w;
    int64_t gone, now, threshold, expected;
  } cases[] = {
      {"sleep, at the threshold", wait("sleep", 0, 1000, 0, false), -1, 31000, 30000, -1},
      {"sleep, past it", wait("sleep", 0, 1000, 0, false), -1, 31001, 30000, 1000},
      {"a shorter threshold", wait("sleep", 0, 1000, 0, false), -1, 5001, 4000, 1000},
      {"a program that lives", wait("program", 0, -1, 42, false), -1, 9000000, 30000, -1},
      {"a program gone, keeper not back yet", wait("program", 0, -1, 42, false), 5000, 35000, 30000,
       -1},
      {"a program gone, keeper not back", wait("program", 0, -1, 42, false), 5000, 35001, 30000,
       5000},
      {"gone before the deadline", wait("command", 0, 50000, 42, false), 2000, 32001, 30000, 2000},
      {"a deadline before the end", wait("command", 0, 1000, 42, false), 2000, 31001, 30000, 1000},
      {"a wait without an end it knows", wait("command", 0, -1, 0, false), -1, 9000000, 30000, -1},
      {"work within its bound", wait(nullptr, 1000, -1, 0, false), -1, 61000, 30000, -1},
      {"work past its bound", wait(nullptr, 1000, -1, 0, false), -1, 61001, 30000, 31000},
      {"the boot script", wait("command", 0, -1, 42, true), 5000, 9000000, 30000, -1},
      {"an exempt sleep", wait("sleep", 0, 1000, 0, true), -1, 9000000, 30000, -1},
  };
  // The end is the earlier of deadline and gone: deadline 50000 and gone 2000 at now 32001 give
  // 30001 > 30000 and return 2000. Work, with no where, is bounded at since plus threshold: since
  // 1000 gives 31000, stuck only after 61000. An exempt record is never stuck.
  for (const auto& c : cases)
    EXPECT_EQ(stuck_since(c.w, c.gone, c.now, c.threshold), c.expected) << c.what;
}

// Each test publishes into its own fresh temporary directory, so history.json there shows only
// what this test wrote.
class KeeperStateBook : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-keepers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    zolt::proc::publish_history(dir_.c_str());
  }
  void TearDown() override {
    // Clears the publication directory before that directory is removed.
    zolt::proc::publish_history("");
    std::filesystem::remove_all(dir_);
  }
  // This test's keeper as the published file gives it; null when absent.
  nlohmann::json mine(const std::string& thread, bool expected = true) {
    std::string text;
    // 1 << 20 caps the read at 1 MiB; anything but ok fails the test.
    EXPECT_EQ(zolt::read_regular_file((dir_ + "/history.json").c_str(), 1 << 20, &text),
              zolt::read_result::ok);
    zolt::proc::history_file file;
    std::string fault;
    // Reading through history_from_json as well checks that the published text is a valid history
    // file, not only that the keeper is in it.
    EXPECT_TRUE(zolt::proc::history_from_json(text, &file, &fault)) << fault;
    const nlohmann::json doc = nlohmann::json::parse(text);
    for (const nlohmann::json& k : doc["keepers"])
      if (k["thread"] == thread) return k;
    // With expected false an absent keeper is the wanted outcome, and the null return alone tells
    // the caller.
    if (expected) ADD_FAILURE() << "no keeper " << thread << " in " << text;
    return nullptr;
  }
  std::string dir_;
};

TEST_F(KeeperStateBook, OnlyAChangeOfStateIsWritten) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  const zolt::proc::program_key key{"zolt-keeper-state-test.exe", ""};
  {
    // The scope makes this thread a keeper, published at once in state starting.
    zolt::keeper_state::keeper_scope keeper("keeper-state-test");
    EXPECT_EQ(mine("keeper-state-test")["state"], "starting");
    struct {
      const char* what;
      std::function<void()> act;
      bool written;
      const char* state;
      long pid;
    } steps[] = {
        {"missing", [&] { zolt::keeper_state::note_missing(key, 30000); }, true, "missing", 0},
        {"missing again, a later look", [&] { zolt::keeper_state::note_missing(key, 30000); },
         false, "missing", 0},
        {"elsewhere", [&] { zolt::keeper_state::note_elsewhere(key, 99, 5000); }, true, "elsewhere",
         99},
        {"the same copy", [&] { zolt::keeper_state::note_elsewhere(key, 99, 5000); }, false,
         "elsewhere", 99},
        {"another copy", [&] { zolt::keeper_state::note_elsewhere(key, 100, 5000); }, true,
         "elsewhere", 100},
        {"paced", [&] { zolt::keeper_state::note_paced(key, 600); }, true, "paced", 0},
    };
    for (const auto& s : steps) {
      const uint64_t before = zolt::proc::publications();
      // Each step moves the clock on a second, so a repeated note comes at a later time; with
      // state and pid unchanged it must still not publish.
      clock.advance_ms(1000);
      s.act();
      // publications() counts writes; any change means at least one write happened.
      EXPECT_EQ(zolt::proc::publications() != before, s.written) << s.what;
      const nlohmann::json k = mine("keeper-state-test");
      EXPECT_EQ(k["state"], s.state) << s.what;
      EXPECT_EQ(k["pid"], s.pid) << s.what;
      EXPECT_EQ(k["program"], key.name) << s.what;
    }
    // a start and an end publish the state with the book's own record of them
    const uint64_t before = zolt::proc::publications();
    // record_start publishes running with the given pid and the clock's monotonic time as
    // since_mono_ms; record_end with its mark returns the keeper to starting, one write each.
    const zolt::proc::start_mark mark = zolt::proc::record_start(key, 4321);
    EXPECT_EQ(zolt::proc::publications(), before + 1);
    EXPECT_EQ(mine("keeper-state-test")["state"], "running");
    EXPECT_EQ(mine("keeper-state-test")["pid"], 4321);
    EXPECT_EQ(mine("keeper-state-test")["since_mono_ms"], clock.monotonic_ms());
    zolt::proc::record_end(mark, 0);
    EXPECT_EQ(zolt::proc::publications(), before + 2);
    EXPECT_EQ(mine("keeper-state-test")["state"], "starting");
  }
  // Leaving the keeper_scope removes the keeper from the published file.
  EXPECT_TRUE(mine("keeper-state-test", false).is_null()) << "a thread that ended is no keeper";
}

TEST_F(KeeperStateBook, AProgramThatEndedWhileItsKeeperDidNotComeBackIsOneRecord) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::scoped_log_capture log;
  auto stuck_records = [&log] {
    int n = 0;
    for (const zolt::recorded_log& r : log.records())
      n += r.message == "TRAVADO: wedged-test, esperando em program";
    return n;
  };
  char true_path[] = "/bin/true";
  char* const argv[] = {true_path, nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, true_path, nullptr, nullptr, argv, environ), 0);
  {
    zolt::keeper_state::keeper_scope keeper("wedged-test");
    // A wait on the child with no deadline: only the child's end can give it an end.
    zolt::keeper_state::wait_scope waiting("program", -1, child);
    // the program ends and stays a zombie: nobody waits for it
    siginfo_t info{};
    // WNOWAIT waits for the exit without reaping, so the child stays a zombie until waitpid below.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    // The first watch sets the gone time at clock zero; 30000 ms later the wait sits exactly at
    // the threshold, so it is stuck only one millisecond after that.
    zolt::keeper_state::watch_keepers(30000);  // sees it gone now
    clock.advance_ms(30000);
    zolt::keeper_state::watch_keepers(30000);
    EXPECT_EQ(stuck_records(), 0) << "not yet past the threshold";
    EXPECT_FALSE(mine("wedged-test")["stuck"].is_object());
    clock.advance_ms(1);
    zolt::keeper_state::watch_keepers(30000);
    // A later watch within the same episode must not log again.
    clock.advance_ms(60000);
    zolt::keeper_state::watch_keepers(30000);
    EXPECT_EQ(stuck_records(), 1) << "once per stuck episode";
    const nlohmann::json k = mine("wedged-test");
    ASSERT_TRUE(k["stuck"].is_object()) << k;
    EXPECT_EQ(k["stuck"]["where"], "program");
    // stuck_count is not reset by this fixture, so only a lower bound is checked.
    EXPECT_GE(zolt::keeper_state::stuck_count(), 1u);
  }
  int status = 0;
  // Reaps the zombie child.
  waitpid(child, &status, 0);
}

TEST_F(KeeperStateBook, ASleepKnowsItsDeadlineAndTheBootScriptIsNotJudged) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::keeper_state::keeper_scope keeper("sleeper-test");
  {
    // Under exempt_scope the wait is never judged, even an hour past its deadline of 100.
    zolt::keeper_state::exempt_scope boot_script;
    zolt::keeper_state::wait_scope waiting("command", 100);
    clock.advance_ms(3600 * 1000);
    zolt::keeper_state::watch_keepers(30000);
    EXPECT_TRUE(mine("sleeper-test")["stuck"].is_null());
  }
  {
    // The deadline is one second ahead; 31001 ms later the clock is 30001 past it, one over the
    // threshold.
    zolt::keeper_state::wait_scope waiting("sleep", clock.monotonic_ms() + 1000);
    clock.advance_ms(31001);
    zolt::keeper_state::watch_keepers(30000);
    EXPECT_EQ(mine("sleeper-test")["stuck"]["where"], "sleep");
  }
  // back at work: on time again, until its work outlives its bound
  zolt::keeper_state::watch_keepers(30000);
  EXPECT_TRUE(mine("sleeper-test")["stuck"].is_null());
}

// A command's wait ends at its deadline, with the time to end it: the watch
// judges it (it cannot outlive that end here: the shell ends it first, so
// virtual time is moved past it while the command runs).
TEST_F(KeeperStateBook, ACommandsWaitEndsAtItsDeadlineAndIsJudged) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  std::atomic<bool> started{false};
  std::thread keeper([&started] {
    zolt::keeper_state::keeper_scope scope("command-test");
    started.store(true);
    // The command is bounded at 2000 ms; the thread stays inside run_command while the main thread
    // moves virtual time.
    zolt::run_command("sleep 30", 2000);
  });
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Real time, not virtual: started only says the scope exists, and the pause lets the thread
  // enter its command wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // in its command now
  // The wait's end is the command's bound plus the grace to kill it and the bound on reaping it.
  const int64_t end = 2000 + zolt::kCommandKillGraceMs + zolt::kCommandReapBoundMs;
  clock.advance_ms(end + 30000);
  zolt::keeper_state::watch_keepers(30000);
  EXPECT_TRUE(mine("command-test")["stuck"].is_null()) << "not yet past the threshold";
  clock.advance_ms(1);
  zolt::keeper_state::watch_keepers(30000);
  EXPECT_EQ(mine("command-test")["stuck"]["where"], "command");
  // The join comes after the checks, since the thread returns only once run_command does.
  keeper.join();
}

}  // namespace
