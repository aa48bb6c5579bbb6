// How much stack a keeper pass really uses, measured on a painted stack: the
// small thread stack the daemon gives its threads must leave ample headroom.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "utils/clock.h"
#include "utils/log/test_sink.h"
#include "utils/thread.h"
#include "utils/proc/keeper_step.h"
#include "wd/keeper.h"
#include "wd/program_table.h"

namespace {

constexpr unsigned char kPaint = 0xA5;

struct painted_run {
  std::function<void()> body;
};

void* run_painted(void* arg) {
  static_cast<painted_run*>(arg)->body();
  return nullptr;
}

// Bytes of a `size`-byte stack that `body` touched (the stack grows down).
size_t stack_used(size_t size, std::function<void()> body) {
  std::unique_ptr<unsigned char[]> stack(new unsigned char[size]);
  std::memset(stack.get(), kPaint, size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack.get(), size);
  painted_run run{std::move(body)};
  pthread_t thread;
  EXPECT_EQ(pthread_create(&thread, &attr, run_painted, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  size_t untouched = 0;
  while (untouched < size && stack[untouched] == kPaint) ++untouched;
  return size - untouched;
}

}  // namespace

TEST(ThreadStack, KeeperPassUsesAFractionOfTheThreadStack) {
#if defined(ZOLT_ASAN_BUILD) || defined(ZOLT_TSAN_BUILD)
  GTEST_SKIP() << "sanitizers change frame sizes; measured in the plain build";
#endif
  zolt::VirtualClock clock;
  zolt::ScopedClock clock_scope(clock);
  zolt::scoped_log_capture log;
  zolt::program_row row = zolt::row_of<&ZOLT::ZOLTWd::devices>();
  row.file_name = "zolt-no-such-program.exe";
  // a real pass: file tests, a full scan of /proc, /bin/true through the shell,
  // and the records formatted around it
  size_t used = stack_used(zolt::kThreadStackSize, [&] {
    zolt::plain_keeper k(row, "/bin/true");
    k.pass();
  });
  std::printf("keeper pass: %zu bytes of a %zu-byte stack\n", used, zolt::kThreadStackSize);
  EXPECT_GT(used, 0u);
  EXPECT_LT(used * 4, zolt::kThreadStackSize) << "less than four times headroom";
  EXPECT_EQ(log.records().size(), 2u);
}
