// Sleeps, time stamps and the local date: the virtual clock for periods, the
// real clock for signal behaviour and units.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "utils/clock.h"

namespace {

using zolt::ScopedClock;
using zolt::VirtualClock;

// Remembers every period that reaches the clock.
class ListeningClock : public VirtualClock {
 public:
  // Records the period, then lets the base clock account for it, so slept and monotonic time still
  // advance.
  void sleep_ms(int ms) override {
    periods.push_back(ms);
    VirtualClock::sleep_ms(ms);
  }
  // A delay is recorded and then forwarded to the base sleep_ms, so both kinds add to the same
  // counters: 250 + 7 gives the 257 checked below.
  void delay_ms(int ms) override {
    periods.push_back(ms);
    VirtualClock::sleep_ms(ms);
  }
  std::vector<int> periods;
};

// Each case gets a fresh virtual clock whose counters start at zero. 181 and INT_MAX throw before
// any time passes, so both counters stay 0. 0 and -3 neither throw nor sleep.
TEST(SleepSeconds, LimitIs180AndAboveThrowsWithoutSleeping) {
  const struct {
    int seconds;
    bool throws;
    int64_t slept_ms;
  } cases[] = {
      {1, false, 1000},  {180, false, 180000}, {181, true, 0},
      {INT_MAX, true, 0}, {0, false, 0},        {-3, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    VirtualClock vc;
    ScopedClock use(vc);
    bool thrown = false;
    try {
      u_sleep_s(c.seconds);
    } catch (const char* what) {
      thrown = true;
      EXPECT_STREQ("Tempo em segundos muito longo verifique", what);
    }
    EXPECT_EQ(c.throws, thrown);
    EXPECT_EQ(c.slept_ms, vc.slept_ms());
    // Nothing but the sleep moves this clock, so the monotonic reading must equal the time slept.
    EXPECT_EQ(c.slept_ms, vc.monotonic_ms());
  }
}

// Zero, negative and INT_MIN periods are filtered before the clock, so none is recorded; only the
// two positive calls reach it, in call order.
TEST(SleepMs, NonPositivePeriodsNeverReachTheClock) {
  ListeningClock lc;
  ScopedClock use(lc);
  for (int ms : {0, -1, INT_MIN}) {
    u_sleep_ms(ms);
    u_delay_ms(ms);
  }
  EXPECT_TRUE(lc.periods.empty());
  u_sleep_ms(250);
  u_delay_ms(7);
  EXPECT_EQ((std::vector<int>{250, 7}), lc.periods);
  EXPECT_EQ(257, lc.slept_ms());
}

// The stamp is taken 42 ms into second S and is truncated to S. After 119957 ms the clock reads S
// + 119.999 s, which is 119 whole seconds, so the result is false. One more millisecond gives
// exactly S + 120 s and true. Limit 0 at 0 s is true, so reaching the limit counts.
TEST(ElapsedSeconds, TrueFromTheLimitOn) {
  const struct {
    int64_t after_ms;
    int limit_s;
    bool expected;
  } cases[] = {
      {119000, 120, false}, {120000, 120, true}, {121000, 120, true},
      {0, 0, true},         {0, 1, false},
      // whole seconds count: the stamp is taken at .042 of its second
      {119957, 120, false}, {119958, 120, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after_ms);
    VirtualClock vc;  // starts 42 ms past a whole second
    ScopedClock use(vc);
    const int stamp = u_time_s();
    vc.advance_ms(c.after_ms);
    EXPECT_EQ(c.expected, u_elapsed_s(stamp, c.limit_s));
  }
}

// The start of 1700000000500000 µs is half a second past 1700000000 s. A 2000 ms sleep plus a 600
// ms advance moves wall time by 2.6 s to 1700000003.1 s, which truncates to 1700000003.
TEST(VirtualClock, WallTimeMovesWithSleepsAndAdvances) {
  VirtualClock vc(1700000000500000LL);
  ScopedClock use(vc);
  EXPECT_EQ(1700000000, u_time_s());
  u_sleep_s(2);
  vc.advance_ms(600);
  // Monotonic time counts sleeps and advances; slept_ms counts only sleeps.
  EXPECT_EQ(2600, vc.monotonic_ms());
  EXPECT_EQ(2000, vc.slept_ms());
  EXPECT_EQ(1700000003100000LL, vc.wall_us());
  EXPECT_EQ(1700000003, u_time_s());
}

// Eight threads each sleep 2000 times for 3 ms, giving 48000 ms in total. Any update lost between
// threads would leave a smaller sum.
TEST(VirtualClock, ConcurrentSleepersLoseNoTime) {
  VirtualClock vc;
  ScopedClock use(vc);
  std::vector<std::thread> sleepers;
  for (int t = 0; t < 8; ++t)
    sleepers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) u_sleep_ms(3);
    });
  for (auto& s : sleepers) s.join();
  EXPECT_EQ(8 * 2000 * 3, vc.slept_ms());
  EXPECT_EQ(8 * 2000 * 3, vc.monotonic_ms());
}

// Clocks are compared by address. Once the ScopedClock scope closes, clock() must hand back the
// real clock object itself.
TEST(Clock, InstallingNullRestoresTheRealClock) {
  VirtualClock vc;
  {
    ScopedClock use(vc);
    EXPECT_EQ(&vc, &zolt::clock());
  }
  EXPECT_EQ(&zolt::real_clock(), &zolt::clock());
}

// The virtual-clock units are checked against the system: milliseconds against CLOCK_MONOTONIC
// within one second, and wall microseconds, divided down to seconds, against time() within two.
TEST(RealClock, UnitsMatchTheSystemClocks) {
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const int64_t mono_ms = int64_t(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
  const int64_t now_s = time(nullptr);
  EXPECT_NEAR(double(mono_ms), double(zolt::clock().monotonic_ms()), 1000.0);
  EXPECT_NEAR(double(now_s), double(zolt::clock().wall_us() / 1000000), 2.0);
  EXPECT_NEAR(double(now_s), double(u_time_s()), 2.0);
}

// Incremented from the signal handler, which runs outside normal control flow; SetUp resets it for
// each test.
std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

// SIGUSR1 with an empty handler and no SA_RESTART, sent to the test's thread
// every 20 ms while the body runs: every sleep call gets interrupted.
class InterruptedSleep : public ::testing::Test {
 protected:
  // The handler is installed with flags 0, so there is no SA_RESTART and an interrupted sleep
  // returns early. SIGUSR1 is unblocked on this thread, and the previous action and mask are saved
  // for TearDown to put back.
  void SetUp() override {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old_action_));
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &usr1, &old_mask_);
    signals_seen = 0;
  }
  void TearDown() override {
    sigaction(SIGUSR1, &old_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  // Runs body on the calling thread while a second thread sends it SIGUSR1 every 20 ms, and
  // returns only the body's steady-clock duration. done is set after timing stops. The sender is
  // joined before returning because it holds done and sleeper by reference.
  template <typename Body>
  int64_t elapsed_ms_under_signals(Body body) {
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Checking done again skips a signal once the body has already finished.
        if (!done) pthread_kill(sleeper, SIGUSR1);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    sender.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  }

 private:
  struct sigaction old_action_ {};
  sigset_t old_mask_{};
};

// With signals every 20 ms, a 300 ms sleep is interrupted many times yet still takes at least 300
// ms, so it resumes for the time that remains.
TEST_F(InterruptedSleep, SleepGoesOnForWhatRemains) {
  const int64_t elapsed = elapsed_ms_under_signals([] { u_sleep_ms(300); });
  EXPECT_GE(elapsed, 300);
  EXPECT_GE(signals_seen.load(), 1);
}

// The 10 s delay returns well short of its period once a signal arrives.
TEST_F(InterruptedSleep, DelayEndsAtTheFirstSignal) {
  const int64_t elapsed = elapsed_ms_under_signals([] { u_delay_ms(10000); });
  EXPECT_LT(elapsed, 10000);
  EXPECT_GE(signals_seen.load(), 1);
}

// Sets TZ for the scope and restores it.
class ScopedTimeZone {
 public:
  // Remembers whether TZ was set and its value. tzset makes local-time conversion pick up the new
  // zone at once.
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // TZ is unset rather than set to empty when it was absent before, then tzset reloads the zone.
  ~ScopedTimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Fields are zero-padded to fixed widths, year first: year 987 becomes "0987".
TEST(DateTime, CompactIsFourteenDigitsYearFirst) {
  const struct {
    u_datetime when;
    const char* expected;
  } cases[] = {
      {{5, 3, 2024, 7, 8, 9}, "20240305070809"},
      {{31, 12, 1999, 23, 59, 59}, "19991231235959"},
      {{1, 1, 987, 0, 0, 0}, "09870101000000"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.expected, u_datetime::Compact(c.when).c_str());
}

TEST(DateTime, NowIsTheClockInLocalTime) {
  const int64_t at = 1709622489LL * 1000000;  // 2024-03-05 07:08:09 UTC
  const struct {
    const char* tz;
    int64_t extra_us;
    const char* expected;
  } cases[] = {
      {"UTC", 0, "20240305070809"},
      {"UTC", 999999, "20240305070809"},   // fractions are dropped, not rounded
      {"<-03>3", 0, "20240305040809"},     // three hours west of UTC
      {"<+10>-10", 0, "20240305170809"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone tz(c.tz);
    VirtualClock vc(at + c.extra_us);
    ScopedClock use(vc);
    const u_datetime now = u_datetime::Now();
    EXPECT_STREQ(c.expected, u_datetime::Compact(now).c_str());
  }
  // Beyond the compact text, each field of Now() is checked directly in UTC.
  ScopedTimeZone tz("UTC");
  VirtualClock vc(at);
  ScopedClock use(vc);
  const u_datetime now = u_datetime::Now();
  EXPECT_EQ(5, now.day);
  EXPECT_EQ(3, now.month);
  EXPECT_EQ(2024, now.year);
  EXPECT_EQ(7, now.hour);
  EXPECT_EQ(8, now.minute);
  EXPECT_EQ(9, now.second);
}

}  // namespace
