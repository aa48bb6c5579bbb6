// Thread starts the system refuses: each refusal is an error record naming
// the keeper, and the start is tried again every 5 s until the thread exists.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>

#include "utils/clock.h"
#include "utils/log/test_sink.h"
#include "utils/thread.h"

namespace {

std::atomic<int> g_refusals_left{0};

// pthread_create that refuses as the process limit does, a set number of times.
int refusing_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                    void* arg) {
  if (g_refusals_left.fetch_sub(1) > 0) return EAGAIN;
  return pthread_create(thread, attr, body, arg);
}

struct scoped_refusals {
  explicit scoped_refusals(int n) {
    g_refusals_left = n;
    zolt::install_thread_create(refusing_create);
  }
  ~scoped_refusals() { zolt::install_thread_create(nullptr); }
};

}  // namespace

TEST(ThreadStart, RefusedThreadIsAnErrorRecordNamingTheKeeperAndIsTriedAgainEveryFiveSeconds) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::scoped_log_capture log;
  scoped_refusals refuse(3);
  std::promise<void> ran;
  zolt::start_thread_retrying("tocsa", [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(clock.slept_ms(), 3 * 5000);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 3u);
  for (const zolt::recorded_log& r : records) {
    EXPECT_EQ(r.severity, zolt::sev_error);
    EXPECT_EQ(r.function, "void zolt::start_thread_retrying(const char*)");
    EXPECT_EQ(r.line, 44);
    EXPECT_EQ(r.message,
              "Falha ao criar a thread de tocsa: Resource temporarily unavailable; nova tentativa "
              "em 5 s");
  }
}

TEST(ThreadStart, ThreadCreatedAtOnceSaysNothingAndDoesNotWait) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::scoped_log_capture log;
  std::promise<void> ran;
  zolt::start_thread_retrying("rinda", [&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(clock.slept_ms(), 0);
  EXPECT_TRUE(log.records().empty());
}
