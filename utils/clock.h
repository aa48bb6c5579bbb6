// Sleeps and clocks, all through one replaceable clock.
//
// Every wait of the daemon goes through these functions, so a test can install
// a virtual clock and run a 900 s or 180 s cadence without waiting for real.
#pragma once

#include <atomic>
#include <cstdint>

#include "utils/string.h"

namespace zolt {

// The clock seam. The real clock reads CLOCK_MONOTONIC / CLOCK_REALTIME and
// sleeps with clock_nanosleep; a fake one moves virtual time instead.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t monotonic_ms() = 0;   // for waits and deadlines
  virtual int64_t wall_us() = 0;        // microseconds since the epoch, for stamps
  // Sleeps the whole period; an interrupted sleep goes on for what remains.
  virtual void sleep_ms(int ms) = 0;
  // One sleep of ms * 1000 us; an interruption by a signal ends it early.
  virtual void delay_ms(int ms) = 0;
};

// The installed clock, or the real one. Safe to call from any thread.
Clock& clock();
// The clock of the machine, whatever is installed.
Clock& real_clock();
// Installs `c` for the whole process (nullptr restores the real clock).
// Called by tests before any thread sleeps; `c` must outlive its use.
void install_clock(Clock* c);

// A clock that never sleeps: each sleep advances virtual time by its period.
// Wall time moves with monotonic time. Safe for many sleeping threads at once.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(int64_t wall_start_us = 1709728885042000LL) : wall_start_us_(wall_start_us) {}
  int64_t monotonic_ms() override;
  int64_t wall_us() override;
  void sleep_ms(int ms) override;
  void delay_ms(int ms) override { sleep_ms(ms); }
  // Moves time on without counting a sleep.
  void advance_ms(int64_t ms);
  int64_t slept_ms() const;  // total of every sleep so far
  int64_t sleeps() const;    // how many sleeps: the wake-ups a real clock would give

 private:
  const int64_t wall_start_us_;
  std::atomic<int64_t> mono_ms_{0};
  std::atomic<int64_t> slept_ms_{0};
  std::atomic<int64_t> sleeps_{0};
};

// Installs a clock for the lifetime of the scope, then restores the real one.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c) { install_clock(&c); }
  ~ScopedClock() { install_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace zolt

// Sleeps the calling thread; 0 or less returns at once.
void u_sleep_ms(int ms);
// Seconds up to 180 sleep through u_sleep_ms; above that it throws the C string
// "Tempo em segundos muito longo verifique" without sleeping.
void u_sleep_s(int seconds);
// One sleep of ms * 1000 us; a signal ends it early. 0 or less returns at once.
void u_delay_ms(int ms);
// Whole seconds since the epoch, from the clock's wall time.
int u_time_s();
// True when u_time_s() - stamp >= seconds.
bool u_elapsed_s(int stamp, int seconds);

struct u_datetime {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  // The clock's wall time as local time; also kept in a process-wide record.
  static u_datetime Now();
  // "%04d%02d%02d%02d%02d%02d": year, month, day, hour, minute, second.
  static u_string Compact(const u_datetime& when);
};
