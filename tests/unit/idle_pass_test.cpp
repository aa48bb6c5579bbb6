// An idle keeper's pass allocates nothing: a keeper that finds its program
// running elsewhere looks again every few seconds for as long as the daemon
// lives, so its pass must not touch the heap (a board's memory would creep
// and fragment). Counted with the test binary's own operator new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "utils/clock.h"
#include "utils/proc/bounded_read.h"
#include "utils/proc/check_execute.h"
#include "utils/proc/keeper_step.h"
#include "utils/waits.h"

#if !defined(ZOLT_ASAN_BUILD) && !defined(ZOLT_TSAN_BUILD)
#define ZOLT_COUNT_ALLOCATIONS 1

namespace {
thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

// The name of this test's own process, as the kernel keeps it.
std::string own_task_name() {
  char name[32] = {};
  FILE* f = std::fopen("/proc/self/comm", "r");
  if (f) {
    if (std::fgets(name, sizeof name, f)) name[std::strcspn(name, "\n")] = 0;
    std::fclose(f);
  }
  return name;
}

// A check pass that looks its program up by its whole command line, as the
// VPN client does.
class command_line_job : public zolt::proc::check_job {
 public:
  explicit command_line_job(std::string text) : text_(std::move(text)) {}
  int look_up(zolt::proc::keeper& k) override {
    return zolt::proc::find_kept_by_command_line(text_.c_str(), k.key().name.c_str(),
                                                 k.executable(), k.last_found(), k.query());
  }

 private:
  std::string text_;
};

TEST(IdlePass, AKeeperWhoseProgramRunsElsewhereAllocatesNothingOnItsPass) {
#ifndef ZOLT_COUNT_ALLOCATIONS
  GTEST_SKIP() << "sanitizers own operator new; counted in the plain build";
#else
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::waits::thread_scope thread("idle-pass-test");
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // a program with an argument text longer than a short string holds, this
  // run's own (another run's on the same machine is not the one sought)
  const std::string long_args = std::to_string(100000000000000000LL + getpid());
  const pid_t sleeper = fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    execl("/bin/sleep", "/bin/sleep", long_args.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // ended however the test ends
  struct ended {
    pid_t pid;
    ~ended() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } end_sleeper{sleeper};
  const std::string command_line = std::string("/bin/sleep ") + long_args;
  struct {
    const char* what;
    zolt::proc::program_key key;
    std::string path;
    long pid;
    bool by_command_line;
  } cases[] = {
      {"by name: this very process", {own_task_name(), ""}, exe, getpid(), false},
      {"by name and arguments", {"sleep", long_args}, "/bin/sleep", sleeper, false},
      {"by the whole command line", {"sleep", ""}, "/bin/sleep", sleeper, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    zolt::proc::keeper k(c.key, c.path);
    zolt::proc::check_job by_name;
    command_line_job by_line(command_line);
    zolt::proc::keeper_job& job = c.by_command_line ? static_cast<zolt::proc::keeper_job&>(by_line)
                                                    : static_cast<zolt::proc::keeper_job&>(by_name);
    // the first pass walks the table, makes its texts and notes the state;
    // the child may take a moment to become the program
    for (int i = 0; i < 200 && *k.last_found() != c.pid; ++i) {
      zolt::proc::keeper_step(k, job);
      if (*k.last_found() != c.pid) usleep(10000);
    }
    ASSERT_EQ(*k.last_found(), c.pid);
    const int64_t slept = clock.slept_ms();
    const size_t handed = zolt::proc::helper_jobs();
    t_counting = true;
    g_allocations.store(0);
    for (int i = 0; i < 3; ++i) zolt::proc::keeper_step(k, job);
    t_counting = false;
    EXPECT_EQ(clock.slept_ms() - slept, 3 * 5000) << "each pass found it running";
    EXPECT_EQ(g_allocations.load(), 0);
    // the process verified on the first pass is asked only its stat, on
    // this thread: no command line or executable handed to a helper
    EXPECT_EQ(zolt::proc::helper_jobs(), handed);
  }
#endif
}

}  // namespace
