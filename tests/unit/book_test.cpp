// The book of keeper states and the threads' waits: the stuck judgement,
// what is published and when, and the watch over a keeper whose program
// ended while it did not come back.
#include "utils/proc/book.h"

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
#include "utils/proc/keeper_step.h"
#include "utils/proc/shell.h"
#include "utils/waits.h"
#include "wd/watch.h"

extern char** environ;

namespace {

using zolt::keeper_state::phase;
using zolt::waits::stuck_since;
using zolt::waits::wait_record;

// One look of the watch at the threads, as the daemon's main thread makes it.
size_t watch(int64_t threshold_ms) {
  static zolt::thread_watch memory;
  return zolt::watch_threads(threshold_ms, memory);
}

TEST(KeeperState, StuckIsTheThresholdPastTheEndOfTheWait) {
  auto wait = [](const char* where, int64_t since, int64_t deadline, long pid, bool exempt) {
    wait_record w;
    w.where = where;
    w.since_ms = since;
    w.deadline_ms = deadline;
    w.pid = pid;
    w.exempt = exempt;
    return w;
  };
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
  for (const auto& c : cases)
    EXPECT_EQ(stuck_since(c.w, c.gone, c.now, c.threshold), c.expected) << c.what;
}

// The watch asks the kernel about a waited program only once that wait is
// past its next check: a threshold after it began, then once a threshold.
TEST(KeeperState, AProgramsLifeIsAskedAboutOnceAThreshold) {
  const struct {
    int64_t since, asked, threshold, expected;
  } cases[] = {
      {1000, -1, 30000, 31000},   // never asked: a threshold after the wait began
      {1000, 31000, 30000, 61000},  // then a threshold after the last question
      {0, 4000, 4000, 8000},      // a watchdog's shorter threshold
  };
  for (const auto& c : cases)
    EXPECT_EQ(zolt::waits::next_program_check(c.since, c.asked, c.threshold), c.expected);
}

class KeeperStateBook : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-keepers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    zolt::proc::publish_history(dir_.c_str());
  }
  void TearDown() override {
    zolt::proc::publish_history("");
    std::filesystem::remove_all(dir_);
  }
  // This test's keeper as the published file gives it; null when absent.
  nlohmann::json mine(const std::string& thread, bool expected = true) {
    std::string text;
    EXPECT_EQ(zolt::read_regular_file((dir_ + "/history.json").c_str(), 1 << 20, &text),
              zolt::read_result::ok);
    zolt::proc::history_file file;
    std::string fault;
    EXPECT_TRUE(zolt::proc::history_from_json(text, &file, &fault)) << fault;
    const nlohmann::json doc = nlohmann::json::parse(text);
    for (const nlohmann::json& k : doc["keepers"])
      if (k["thread"] == thread) return k;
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
    zolt::waits::thread_scope thread("keeper-state-test");
    watch(30000);  // a thread that started: the watch publishes it
    EXPECT_EQ(mine("keeper-state-test")["state"], "starting");
    const zolt::proc::keeper k(key, "/nonexistent/zolt-keeper-state-test.exe");
    struct {
      const char* what;
      std::function<void()> act;
      bool written;
      const char* state;
      long pid;
    } steps[] = {
        {"missing", [&] { k.note(phase::missing, 0, 30000); }, true, "missing", 0},
        {"missing again, a later look", [&] { k.note(phase::missing, 0, 30000); }, false,
         "missing", 0},
        {"elsewhere", [&] { k.note(phase::elsewhere, 99, 5000); }, true, "elsewhere", 99},
        {"the same copy", [&] { k.note(phase::elsewhere, 99, 5000); }, false, "elsewhere", 99},
        {"another copy", [&] { k.note(phase::elsewhere, 100, 5000); }, true, "elsewhere", 100},
        {"paced", [&] { k.note(phase::paced, 0, 600); }, true, "paced", 0},
    };
    for (const auto& s : steps) {
      const uint64_t before = zolt::proc::publications();
      clock.advance_ms(1000);
      s.act();
      EXPECT_EQ(zolt::proc::publications() != before, s.written) << s.what;
      const nlohmann::json k = mine("keeper-state-test");
      EXPECT_EQ(k["state"], s.state) << s.what;
      EXPECT_EQ(k["pid"], s.pid) << s.what;
      EXPECT_EQ(k["program"], key.name) << s.what;
    }
    // a start and an end publish the state with the book's own record of them
    const uint64_t before = zolt::proc::publications();
    const zolt::proc::start_mark mark = k.started(4321);
    EXPECT_EQ(zolt::proc::publications(), before + 1);
    EXPECT_EQ(mine("keeper-state-test")["state"], "running");
    EXPECT_EQ(mine("keeper-state-test")["pid"], 4321);
    EXPECT_EQ(mine("keeper-state-test")["since_mono_ms"], clock.monotonic_ms());
    // the end is not written on the way to the next start: the start writes
    // both, once
    k.ended(mark, 0);
    EXPECT_EQ(zolt::proc::publications(), before + 1);
    EXPECT_EQ(mine("keeper-state-test")["state"], "running");
    const zolt::proc::start_mark again = k.started(4322);
    EXPECT_EQ(zolt::proc::publications(), before + 2);
    EXPECT_EQ(mine("keeper-state-test")["pid"], 4322);
    EXPECT_EQ(zolt::proc::write_late_end(clock.monotonic_ms()), 0) << "nothing left unwritten";
    // an end that no start follows: the watch writes it once its grace is over
    k.ended(again, 0);
    EXPECT_EQ(zolt::proc::write_late_end(clock.monotonic_ms()), zolt::proc::kEndWriteGraceMs);
    EXPECT_EQ(zolt::proc::publications(), before + 2);
    clock.advance_ms(zolt::proc::kEndWriteGraceMs);
    EXPECT_EQ(zolt::proc::write_late_end(clock.monotonic_ms()), 0);
    EXPECT_EQ(zolt::proc::publications(), before + 3);
    EXPECT_EQ(mine("keeper-state-test")["state"], "starting");
    EXPECT_EQ(zolt::proc::write_late_end(clock.monotonic_ms()), 0);
    EXPECT_EQ(zolt::proc::publications(), before + 3) << "written once";
  }
  watch(30000);  // a thread that ended: the watch publishes it
  EXPECT_TRUE(mine("keeper-state-test", false).is_null()) << "a thread that ended is no keeper";
}

// A keeper's record is its own entry: another thread taking the slot of one
// that ended, or another keeper on the same thread, carries nothing of it
// over, and its program's starts stay counted under the program.
TEST_F(KeeperStateBook, AKeepersEntryIsItsOwnWhateverThreadsComeAndGo) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  const zolt::proc::program_key first{"zolt-entry-first.exe", ""};
  const zolt::proc::program_key second{"zolt-entry-second.exe", "-x"};
  auto starts_of = [](const zolt::proc::program_key& key) -> uint64_t {
    zolt::proc::history_file book;
    zolt::proc::current_history(&book);
    for (const zolt::proc::program_history& h : book.programs)
      if (h.key.name == key.name && h.key.args == key.args) return h.starts;
    return 0;
  };
  const uint64_t first_before = starts_of(first), second_before = starts_of(second);
  std::atomic<int> step{0};
  auto wait_for = [&step](int n) {
    while (step.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // a keeper on a thread of its own, alive through the whole test
  std::thread lasting([&] {
    zolt::waits::thread_scope scope("entry-lasting");
    const zolt::proc::keeper k({"zolt-entry-lasting.exe", ""}, "/nonexistent/lasting");
    k.note(phase::elsewhere, 4242, 5000);
    step.store(1);
    wait_for(3);
    k.note(phase::elsewhere, 4242, 5000);  // the same state: no change
    step.store(4);
  });
  wait_for(1);
  {
    zolt::waits::thread_scope thread("entry-gone");
    const zolt::proc::keeper k(first, "/nonexistent/first");
    k.note(phase::missing, 0, 30000);
    k.ended(k.started(100), 0);
    watch(30000);
    EXPECT_EQ(mine("entry-gone")["state"], "starting");
    EXPECT_EQ(mine("entry-gone")["program"], first.name);
  }
  watch(30000);  // the thread ended
  EXPECT_TRUE(mine("entry-gone", false).is_null());
  {
    // its slot is free: this thread takes it
    zolt::waits::thread_scope thread("entry-next");
    watch(30000);
    EXPECT_EQ(mine("entry-next")["state"], "starting");
    EXPECT_EQ(mine("entry-next")["program"], "") << "nothing of the keeper that ended";
    {
      const zolt::proc::keeper k(first, "/nonexistent/first");
      k.note(phase::paced, 0, 600);
      EXPECT_EQ(mine("entry-next")["state"], "paced");
    }
    // a second keeper on the same thread: a record of its own from its first note
    const zolt::proc::keeper k(second, "/nonexistent/second");
    clock.advance_ms(1000);
    const zolt::proc::start_mark mark = k.started(200);
    const nlohmann::json next = mine("entry-next");
    EXPECT_EQ(next["state"], "running");
    EXPECT_EQ(next["program"], second.name);
    EXPECT_EQ(next["args"], second.args);
    EXPECT_EQ(next["since_mono_ms"], clock.monotonic_ms());
    k.ended(mark, 0);
    k.started(201);
    // the lasting keeper's record went through all of it unchanged
    const nlohmann::json lasting = mine("entry-lasting");
    EXPECT_EQ(lasting["state"], "elsewhere");
    EXPECT_EQ(lasting["pid"], 4242);
    EXPECT_EQ(lasting["program"], "zolt-entry-lasting.exe");
    step.store(3);
    wait_for(4);
  }
  lasting.join();
  watch(30000);
  EXPECT_EQ(starts_of(first), first_before + 1) << "the first program's start, under the program";
  EXPECT_EQ(starts_of(second), second_before + 2);
  zolt::proc::history_file book;
  zolt::proc::current_history(&book);
  for (const zolt::keeper_state::keeper_record& r : book.keepers)
    EXPECT_TRUE(r.thread.rfind("entry-", 0) != 0) << r.thread << ": its thread has ended";
}

// A keeper whose thread the watch has not told the book of yet is published
// under its thread's name from its first note; once the watch tells it, and
// when its thread is found stuck, it is still one record.
TEST_F(KeeperStateBook, AKeeperIsPublishedBeforeTheWatchTellsItsThread) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::waits::thread_scope thread("entry-early");
  const zolt::proc::keeper k({"zolt-entry-early.exe", ""}, "/nonexistent/early");
  k.note(phase::missing, 0, 30000);
  EXPECT_EQ(mine("entry-early")["state"], "missing");
  {
    zolt::waits::wait_scope waiting("sleep", clock.monotonic_ms() + 1000);
    clock.advance_ms(31001);
    watch(30000);
  }
  std::string text;
  ASSERT_EQ(zolt::read_regular_file((dir_ + "/history.json").c_str(), 1 << 20, &text),
            zolt::read_result::ok);
  int records = 0;
  const nlohmann::json doc = nlohmann::json::parse(text);
  for (const nlohmann::json& r : doc["keepers"]) records += r["thread"] == "entry-early";
  EXPECT_EQ(records, 1) << text;
  const nlohmann::json early = mine("entry-early");
  EXPECT_EQ(early["state"], "missing");
  EXPECT_EQ(early["stuck"]["where"], "sleep");
  watch(30000);  // back at work
  EXPECT_TRUE(mine("entry-early")["stuck"].is_null());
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
    zolt::waits::thread_scope thread("wedged-test");
    zolt::waits::wait_scope waiting("program", -1, child);
    // the program ends and stays a zombie: nobody waits for it
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    watch(30000);  // not asked yet: the wait is not past its first check
    clock.advance_ms(30000);
    watch(30000);  // asked now: seen gone
    EXPECT_EQ(stuck_records(), 0) << "not yet past the threshold";
    EXPECT_FALSE(mine("wedged-test")["stuck"].is_object());
    clock.advance_ms(30000);
    watch(30000);
    EXPECT_EQ(stuck_records(), 0) << "at the threshold since it was seen gone";
    clock.advance_ms(1);
    watch(30000);
    clock.advance_ms(60000);
    watch(30000);
    EXPECT_EQ(stuck_records(), 1) << "once per stuck episode";
    const nlohmann::json k = mine("wedged-test");
    ASSERT_TRUE(k["stuck"].is_object()) << k;
    EXPECT_EQ(k["stuck"]["where"], "program");
    EXPECT_GE(zolt::waits::stuck_count(), 1u);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

TEST_F(KeeperStateBook, ASleepKnowsItsDeadlineAndTheBootScriptIsNotJudged) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::waits::thread_scope thread("sleeper-test");
  {
    zolt::waits::exempt_scope boot_script;
    zolt::waits::wait_scope waiting("command", 100);
    clock.advance_ms(3600 * 1000);
    watch(30000);
    EXPECT_TRUE(mine("sleeper-test")["stuck"].is_null());
  }
  {
    zolt::waits::wait_scope waiting("sleep", clock.monotonic_ms() + 1000);
    clock.advance_ms(31001);
    watch(30000);
    EXPECT_EQ(mine("sleeper-test")["stuck"]["where"], "sleep");
  }
  // back at work: on time again, until its work outlives its bound
  watch(30000);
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
    zolt::waits::thread_scope scope("command-test");
    started.store(true);
    zolt::run_command("sleep 30", 2000);
  });
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // in its command now
  const int64_t end = 2000 + zolt::kCommandKillGraceMs + zolt::kCommandReapBoundMs;
  clock.advance_ms(end + 30000);
  watch(30000);
  EXPECT_TRUE(mine("command-test")["stuck"].is_null()) << "not yet past the threshold";
  clock.advance_ms(1);
  watch(30000);
  EXPECT_EQ(mine("command-test")["stuck"]["where"], "command");
  keeper.join();
}

}  // namespace
