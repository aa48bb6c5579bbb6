// The real and the virtual clock, the installed-clock switch, and the sleeps
// and time stamps every thread of the daemon uses.
#include "utils/clock.h"

#include <cerrno>
#include <ctime>

#include "utils/waits.h"

namespace zolt {
namespace {

constexpr int64_t kNsPerMs = 1000000;

timespec to_timespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

int64_t read_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class RealClock : public Clock {
 public:
  int64_t monotonic_ms() override { return read_ns(CLOCK_MONOTONIC) / kNsPerMs; }
  int64_t wall_us() override { return read_ns(CLOCK_REALTIME) / 1000; }

  // Sleeps to an absolute monotonic deadline, so a signal only restarts the
  // wait for what remains, and a wall clock set back does not stretch it.
  void sleep_ms(int ms) override {
    if (ms <= 0) return;
    const timespec deadline = to_timespec(read_ns(CLOCK_MONOTONIC) + ms * kNsPerMs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }

  // The device layer's delay: one relative sleep that a signal cuts short.
  void delay_ms(int ms) override {
    if (ms <= 0) return;
    const timespec period = to_timespec(ms * kNsPerMs);
    const int saved = errno;
    nanosleep(&period, nullptr);
    errno = saved;
  }
};

// Null means the real clock; constant-initialised, so usable before main.
std::atomic<Clock*> installed{nullptr};

}  // namespace

Clock& real_clock() {
  // Never destroyed: threads that outlive main may still sleep.
  static Clock* const real = new RealClock;
  return *real;
}

Clock& clock() {
  Clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : real_clock();
}

void install_clock(Clock* c) { installed.store(c, std::memory_order_release); }

int64_t VirtualClock::monotonic_ms() { return mono_ms_.load(); }

int64_t VirtualClock::wall_us() { return wall_start_us_ + mono_ms_.load() * 1000; }

void VirtualClock::sleep_ms(int ms) {
  if (ms <= 0) return;
  slept_ms_.fetch_add(ms);
  mono_ms_.fetch_add(ms);
  sleeps_.fetch_add(1);
}

void VirtualClock::advance_ms(int64_t ms) { mono_ms_.fetch_add(ms); }

int64_t VirtualClock::slept_ms() const { return slept_ms_.load(); }
int64_t VirtualClock::sleeps() const { return sleeps_.load(); }

}  // namespace zolt

void u_sleep_ms(int ms) {
  if (ms <= 0) return;
  // a keeper's sleep ends at a deadline the watch knows
  zolt::waits::wait_scope waiting("sleep", zolt::clock().monotonic_ms() + ms);
  zolt::clock().sleep_ms(ms);
}

void u_sleep_s(int seconds) {
  // The one exception the framework lets out; no caller passes more than 180.
  if (seconds > 180) throw "Tempo em segundos muito longo verifique";
  if (seconds <= 0) return;
  u_sleep_ms(seconds * 1000);
}

void u_delay_ms(int ms) {
  if (ms <= 0) return;
  zolt::waits::wait_scope waiting("sleep", zolt::clock().monotonic_ms() + ms);
  zolt::clock().delay_ms(ms);
}

int u_time_s() {
  int64_t us = zolt::clock().wall_us();
  int64_t s = us / 1000000;
  if (us < 0 && us % 1000000 != 0) --s;  // whole seconds round down, like time()
  return static_cast<int>(s);
}

bool u_elapsed_s(int stamp, int seconds) {
  return static_cast<int64_t>(u_time_s()) - stamp >= seconds;
}
