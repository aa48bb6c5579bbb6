// Named timers and the timer pool: expiry of the seconds and milliseconds
// kinds, the pool slots against a literal 1 ms tick with decade prescalers,
// wrap of the 32-bit counters, allocation and reuse of slots, the fatal
// exits, many threads at once, and an idle pool that runs no thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hal/hal.h"
#include "hal/timer_ticks.h"
#include "utils/clock.h"

namespace {

struct exit_call {
  int code;
  std::string text;
  bool quiet;
};

std::mutex exits_lock;
std::vector<exit_call> exits;

void record_exit(int code, const char* text, bool quiet) {
  std::lock_guard<std::mutex> hold(exits_lock);
  exits.push_back({code, text, quiet});
}

std::vector<exit_call> recorded_exits() {
  std::lock_guard<std::mutex> hold(exits_lock);
  return exits;
}

// A virtual clock for the test, an initialised pool anchored to it, and a
// fatal exit that records instead of ending the process.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(exits_lock);
      exits.clear();
    }
    previous_exit_ = hal_set_fatal_exit(&record_exit);
    HAL_Timer_Init();
  }
  void TearDown() override {
    HAL_Timer_Init();  // frees what a failed test left allocated
    hal_set_fatal_exit(previous_exit_);
  }

  zolt::VirtualClock clock_;
  zolt::ScopedClock scope_{clock_};
  hal_fatal_exit_fn previous_exit_ = nullptr;
};

// The pool as a thread ticking every millisecond would run it: three decade
// prescalers loaded with 9, and every slot sharing a bit with the tick's mask
// counted down while above 0.
struct reference_pool {
  int prescaler[3] = {9, 9, 9};
  int64_t ticks = 0;
  std::vector<unsigned> cls;
  std::vector<int> count;

  unsigned tick() {
    ++ticks;
    unsigned mask;
    if (prescaler[0] > 0) {
      --prescaler[0];
      mask = 0x04;
    } else {
      prescaler[0] = 9;
      if (prescaler[1] > 0) {
        --prescaler[1];
        mask = 0x24;
      } else {
        prescaler[1] = 9;
        if (prescaler[2] > 0) {
          --prescaler[2];
          mask = 0x2C;
        } else {
          prescaler[2] = 9;
          mask = 0x3C;
        }
      }
    }
    for (size_t i = 0; i < cls.size(); ++i)
      if ((cls[i] & mask) != 0 && count[i] > 0) --count[i];
    return mask;
  }
};

TEST_F(TimerTest, PoolCountsLikeAOneMillisecondTick) {
  const std::vector<unsigned> classes = {0x04, 0x20, 0x08, 0x10, 0x24, 0x28,
                                         0x18, 0x30, 0x3C, 0x01, 0x00, 0xC0};
  reference_pool ref;
  std::vector<hal_timer_handle> handles;
  std::mt19937 rng(20240306);
  for (unsigned c : classes) {
    handles.push_back(HAL_Timer_Add2(static_cast<int>(c), "ref"));
    ref.cls.push_back(c);
    const int start = static_cast<int>(rng() % 12);
    ref.count.push_back(start);
    HAL_Timer_SetCount(handles.back(), start);
  }

  while (ref.ticks < 6000) {
    // Ticks come from the clock and from explicit HAL_Timer_Tick calls alike.
    const int step = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < step; ++i) {
      const unsigned mask = ref.tick();
      ASSERT_EQ(zolt::timer_tick_mask(ref.ticks), mask) << "tick " << ref.ticks;
    }
    if (rng() % 2)
      clock_.advance_ms(step);
    else
      for (int i = 0; i < step; ++i) HAL_Timer_Tick();

    ASSERT_EQ(hal_timer_tick_counter(), static_cast<uint32_t>(ref.ticks));
    ASSERT_EQ(hal_timer_ms_counter(), static_cast<int32_t>(ref.ticks));
    const zolt::timer_prescalers p = zolt::timer_prescalers_after(ref.ticks);
    ASSERT_EQ(p.first, ref.prescaler[0]) << "tick " << ref.ticks;
    ASSERT_EQ(p.second, ref.prescaler[1]) << "tick " << ref.ticks;
    ASSERT_EQ(p.third, ref.prescaler[2]) << "tick " << ref.ticks;
    for (size_t i = 0; i < handles.size(); ++i)
      ASSERT_EQ(HAL_Timer_Count(handles[i]), ref.count[i])
          << "class 0x" << std::hex << classes[i] << std::dec << " at tick " << ref.ticks;

    // Now and then re-arm a slot, also while it is still counting.
    if (rng() % 40 == 0) {
      const size_t i = rng() % handles.size();
      const int value = static_cast<int>(rng() % 40) - 2;
      ref.count[i] = value;
      HAL_Timer_SetCount(handles[i], value);
    }
  }
}

struct pool_case {
  const char* what;
  int cls;
  int64_t armed_at;  // ticks after HAL_Timer_Init
  int count;
  std::vector<std::pair<int64_t, int>> expect;  // ticks after init, count
};

TEST_F(TimerTest, PoolSlotExamples) {
  // clang-format off
  const pool_case cases[] = {
      {"1 s class, count 3, armed at tick 0", 0x10, 0, 3,
       {{999, 3}, {1000, 2}, {2000, 1}, {2999, 1}, {3000, 0}, {60000, 0}}},
      {"1 s class armed mid-second", 0x10, 500, 3, {{999, 3}, {1000, 2}, {2999, 1}, {3000, 0}}},
      {"1 ms class", 0x04, 10, 3, {{12, 1}, {13, 0}, {500, 0}}},
      {"10 ms and 1 s bits count once per tick", 0x30, 0, 101, {{999, 2}, {1000, 1}, {1010, 0}}},
      {"no tick bit never counts", 0x40, 0, 7, {{100000, 7}}},
      {"count 0 stays 0", 0x04, 5, 0, {{6, 0}, {10, 0}}},
  };
  // clang-format on
  for (const pool_case& c : cases) {
    SCOPED_TRACE(c.what);
    HAL_Timer_Init();
    const int64_t t0 = clock_.monotonic_ms();
    hal_timer_handle h = HAL_Timer_Add2(c.cls, c.what);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(HAL_Timer_Count(h), 0);  // a new slot has count 0
    clock_.advance_ms(c.armed_at);
    HAL_Timer_SetCount(h, c.count);
    EXPECT_EQ(HAL_Timer_Count(h), c.count);
    for (const auto& e : c.expect) {
      clock_.advance_ms(t0 + e.first - clock_.monotonic_ms());
      EXPECT_EQ(HAL_Timer_Count(h), e.second) << "at tick " << e.first;
    }
    HAL_Timer_Release(h);
  }
}

struct timer_step {
  int64_t at_ms;  // after construction
  int arm;        // >= 0 (or -1 below): arm with this period at that moment
  int stopped;    // 0/1: expected Stopped() at that moment; -1: no check
};
constexpr int no_arm = -1000;

struct timer_case {
  const char* what;
  int kind;
  int64_t start_ms;  // monotonic ms (from a clock at 0) at construction
  std::vector<timer_step> steps;
};

constexpr int64_t two_31 = int64_t{1} << 31;
constexpr int64_t two_32 = int64_t{1} << 32;

TEST_F(TimerTest, SecondsAndMillisecondsExpiry) {
  // clang-format off
  const timer_case cases[] = {
      // Armed with 900 in second t: still running through second t+900.
      {"seconds, armed at the start of a second", 16, 7000000,
       {{0, 900, 0}, {900999, no_arm, 0}, {901000, no_arm, 1}}},
      {"seconds, armed at the end of a second", 16, 7000999,
       {{0, 900, 0}, {900000, no_arm, 0}, {900001, no_arm, 1}}},
      {"seconds, polled every 30 s: seen at 930 s", 16, 7000400,
       {{0, 900, 0}, {900000, no_arm, 0}, {930000, no_arm, 1}}},
      {"seconds, never armed", 16, 7000500, {{0, no_arm, 0}, {499, no_arm, 0}, {500, no_arm, 1}}},
      {"seconds, re-armed before expiry", 16, 7000000,
       {{0, 10, 0}, {9000, 10, 0}, {19999, no_arm, 0}, {20000, no_arm, 1}}},
      {"millis, armed with 0", 4, 1234, {{0, 0, 0}, {1, no_arm, 1}}},
      {"millis, armed with 500", 4, 1234, {{0, 500, 0}, {500, no_arm, 0}, {501, no_arm, 1}}},
      {"millis, never armed", 4, 1234, {{0, no_arm, 0}, {1, no_arm, 1}}},
      {"millis, negative period", 4, 1234, {{0, -1, 1}}},
      {"millis, re-armed", 4, 1234,
       {{0, 500, 0}, {400, 500, 0}, {900, no_arm, 0}, {901, no_arm, 1}}},
      // The counters wrap: int32 at 2^31 ticks, uint32 at 2^32.
      {"millis across the signed wrap", 4, two_31 - 300,
       {{0, 500, 0}, {300, no_arm, 0}, {500, no_arm, 0}, {501, no_arm, 1}}},
      {"millis across the unsigned wrap", 4, two_32 - 300,
       {{0, 500, 0}, {300, no_arm, 0}, {500, no_arm, 0}, {501, no_arm, 1}}},
      {"seconds across the signed wrap", 16, (two_31 - 300) * 1000,
       {{0, 900, 0}, {300000, no_arm, 0}, {900999, no_arm, 0}, {901000, no_arm, 1}}},
  };
  // clang-format on
  for (const timer_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A clock of its own, so the seconds fall where the case puts them.
    zolt::VirtualClock clock;
    zolt::install_clock(&clock);
    HAL_Timer_Init();
    clock.advance_ms(c.start_ms);
    u_timer t(c.kind, c.what);
    for (const timer_step& s : c.steps) {
      clock.advance_ms(c.start_ms + s.at_ms - clock.monotonic_ms());
      if (s.arm != no_arm) t = s.arm;
      if (s.stopped >= 0) {
        EXPECT_EQ(t.Stopped(), s.stopped == 1) << "at " << s.at_ms << " ms";
      }
    }
    zolt::install_clock(&clock_);
  }
  EXPECT_TRUE(recorded_exits().empty());
}

TEST_F(TimerTest, MillisecondCounterWrapsAt32Bits) {
  clock_.advance_ms(two_31 - 1);
  EXPECT_EQ(hal_timer_ms_counter(), INT32_MAX);
  clock_.advance_ms(1);
  EXPECT_EQ(hal_timer_ms_counter(), INT32_MIN);
  EXPECT_EQ(hal_timer_tick_counter(), uint32_t{1} << 31);
  clock_.advance_ms(two_31);
  EXPECT_EQ(hal_timer_ms_counter(), 0);
  EXPECT_EQ(hal_timer_tick_counter(), 0u);
}

TEST_F(TimerTest, ReleasedSlotsAreReusedLowestFirst) {
  hal_timer_handle a = HAL_Timer_Add2(0x20, "a");
  std::vector<int> order;
  {
    u_timer b(0x20, "b");
    u_timer c(0x08, "c");
    order = {hal_timer_slot_index(a), hal_timer_slot_index(b.slot()),
             hal_timer_slot_index(c.slot())};
    EXPECT_STREQ(hal_timer_slot_name(c.slot()), "c");
    b = 2;  // a pool-kind timer counts its slot's class: every 10th tick
    clock_.advance_ms(19);
    EXPECT_FALSE(b.Stopped());
    clock_.advance_ms(1);
    EXPECT_TRUE(b.Stopped());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  // Handles that designate no slot change nothing.
  int unrelated = 0;
  HAL_Timer_Release(nullptr);
  HAL_Timer_Release(reinterpret_cast<hal_timer_handle>(&unrelated));
  HAL_Timer_Release(reinterpret_cast<hal_timer_handle>(reinterpret_cast<char*>(a) + 1));
  HAL_Timer_SetCount(reinterpret_cast<hal_timer_handle>(&unrelated), 5);
  EXPECT_EQ(unrelated, 0);
  EXPECT_EQ(HAL_Timer_Count(nullptr), 0);

  hal_timer_handle d = HAL_Timer_Add2(0x04, "d");
  hal_timer_handle e = HAL_Timer_Add2(0x04, "e");
  hal_timer_handle f = HAL_Timer_Add2(0x04, "f");
  EXPECT_EQ(hal_timer_slot_index(d), 1);  // the destroyed timers' slots, lowest first
  EXPECT_EQ(hal_timer_slot_index(e), 2);
  EXPECT_EQ(hal_timer_slot_index(f), 3);  // slot 0 is still held

  HAL_Timer_Init();  // frees every slot
  EXPECT_EQ(hal_timer_slot_index(HAL_Timer_Add2(0x04, "g")), 0);
}

TEST_F(TimerTest, NamesAreCopiedAndCut) {
  const std::string long_name(300, 'x');
  EXPECT_STREQ(u_timer(4, nullptr).name(), "SEM NOME");
  EXPECT_STREQ(u_timer(16, "LogClean").name(), "LogClean");
  EXPECT_EQ(std::string(u_timer(4, long_name.c_str()).name()), long_name.substr(0, 255));
  u_timer pooled(0x20, long_name.c_str());
  EXPECT_EQ(std::string(hal_timer_slot_name(pooled.slot())), long_name.substr(0, 99));
}

TEST_F(TimerTest, ExhaustedPoolAndMissingSlotTakeTheFatalExit) {
  std::vector<hal_timer_handle> held;
  for (int i = 0; i < hal_timer_max_slots; ++i) {
    held.push_back(HAL_Timer_Add2(0x04, "cheio"));
    ASSERT_NE(held.back(), nullptr);
  }
  ASSERT_TRUE(recorded_exits().empty());

  EXPECT_EQ(HAL_Timer_Add2(0x04, "excedente"), nullptr);
  {
    u_timer no_slot(0x20, "sem slot");
    EXPECT_EQ(no_slot.slot(), nullptr);
    no_slot = 5;
    EXPECT_TRUE(no_slot.Stopped());
  }
  const std::vector<exit_call> calls = recorded_exits();
  ASSERT_EQ(calls.size(), 4u);
  const char* texts[] = {"HAL_Timer_Add2 Erro alocando: excedente. MaxTimer: 500 n: 500",
                         "HAL_Timer_Add2 Erro alocando: sem slot. MaxTimer: 500 n: 500",
                         "NAO INICIALIZADO", "NAO INICIALIZADO"};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].text, texts[i]);
    EXPECT_EQ(calls[i].code, -1);
    EXPECT_FALSE(calls[i].quiet);
  }

  HAL_Timer_Release(held[137]);
  EXPECT_EQ(hal_timer_slot_index(HAL_Timer_Add2(0x04, "de novo")), 137);
}

TEST_F(TimerTest, DefaultFatalExitEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        hal_set_fatal_exit(nullptr);
        for (int i = 0; i <= hal_timer_max_slots; ++i) HAL_Timer_Add2(0x04, "ultimo");
      },
      ::testing::ExitedWithCode(255),
      "EXIT FROM FUNCTION: HAL_Timer_Add2 Erro alocando: ultimo\\. MaxTimer: 500 n: 500  CODE: -1");
}

// The kernel thread ids of this process.
std::set<std::string> task_ids() {
  std::set<std::string> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
  }
  return ids;
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::_Exit(1);
}

// Runs in a process of its own (a re-executed copy of this binary), where
// nothing has initialised the pool yet.
void run_before_and_after_init() {
  zolt::VirtualClock clock;
  zolt::ScopedClock scope(clock);
  u_timer millis(4, "Read");
  millis = 1;
  hal_timer_handle slot = HAL_Timer_Add2(0x04, "antes");
  HAL_Timer_SetCount(slot, 5);
  for (int i = 0; i < 1000; ++i) HAL_Timer_Tick();
  clock.advance_ms(600000);
  if (millis.Stopped()) fail("a millisecond timer expired before HAL_Timer_Init");
  if (HAL_Timer_Count(slot) != 5) fail("a slot counted before HAL_Timer_Init");
  if (hal_timer_ms_counter() != 0 || hal_timer_tick_counter() != 0) fail("counters moved");

  // From HAL_Timer_Init on, time counts; still no thread and no sleep.
  const std::set<std::string> before = task_ids();
  HAL_Timer_Init();
  u_timer seconds(16, "LogClean");
  seconds = 900;
  millis = 500;
  u_timer pooled(0x20, "pool");
  pooled = 1000;
  slot = HAL_Timer_Add2(0x10, "ZOLTS4.pc_sem_dado");
  HAL_Timer_SetCount(slot, 5);
  for (int minute = 0; minute < 20; ++minute) {
    clock.advance_ms(60000);
    if (task_ids() != before) fail("the timer layer started a thread");
  }
  if (!seconds.Stopped() || !millis.Stopped() || !pooled.Stopped() || HAL_Timer_Count(slot) != 0)
    fail("timers did not run out after HAL_Timer_Init");
  if (clock.slept_ms() != 0) fail("the timer layer slept on the clock");
  if (task_ids() != before) fail("the timer layer started a thread");
  std::_Exit(0);
}

TEST(TimerPoolProcess, NothingCountsBeforeInitAndNoThreadRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_before_and_after_init(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TimerTest, ManyThreadsShareThePool) {
  constexpr int threads = 35;
  constexpr int rounds = 300;
  std::atomic<int> owner[hal_timer_max_slots];
  for (auto& o : owner) o.store(-1);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};

  // Time goes on while the pool is used: clock steps, explicit ticks, and a
  // thread polling its own timers.
  std::thread ticker([&] {
    u_timer mine(4, "ticker");
    u_timer counting(0x24, "ticker pool");
    mine = 100;
    counting = 100;
    while (!done.load()) {
      clock_.advance_ms(1);
      HAL_Timer_Tick();
      (void)mine.Stopped();
      (void)counting.Stopped();
    }
    if (!mine.Stopped() || !counting.Stopped()) failures.fetch_add(1);
  });
  std::vector<std::thread> users;
  for (int me = 0; me < threads; ++me) {
    users.emplace_back([&, me] {
      const std::string name = "user" + std::to_string(me);
      for (int r = 0; r < rounds; ++r) {
        hal_timer_handle h = HAL_Timer_Add2(0x01, name.c_str());  // a class no tick counts
        const int idx = hal_timer_slot_index(h);
        if (idx < 0 || owner[idx].exchange(me) != -1) {
          failures.fetch_add(1);
          continue;
        }
        HAL_Timer_SetCount(h, me * 1000 + r);
        if (HAL_Timer_Count(h) != me * 1000 + r || name != hal_timer_slot_name(h))
          failures.fetch_add(1);
        owner[idx].store(-1);
        HAL_Timer_Release(h);
      }
    });
  }
  for (std::thread& t : users) t.join();
  while (hal_timer_tick_counter() < 1000) std::this_thread::yield();
  done.store(true);
  ticker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(recorded_exits().empty());

  // Every slot came back: the whole pool can be taken again.
  for (int i = 0; i < hal_timer_max_slots; ++i) HAL_Timer_Add2(0x04, "again");
  EXPECT_TRUE(recorded_exits().empty());
}

// The one test on the machine's own clock: a kind-4 timer of 30 ms runs out,
// and not before 30 ms of monotonic time have passed.
TEST(TimerRealClock, MillisecondTimerFollowsTheMonotonicClock) {
  HAL_Timer_Init();
  const int64_t start = zolt::real_clock().monotonic_ms();
  u_timer t(4, "Read");
  t = 30;
  while (!t.Stopped() && zolt::real_clock().monotonic_ms() - start < 5000) u_sleep_ms(1);
  EXPECT_TRUE(t.Stopped());
  EXPECT_GE(zolt::real_clock().monotonic_ms() - start, 30);
}

}  // namespace
