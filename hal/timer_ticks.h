// Tick arithmetic of the timer pool: which classes a tick carries, where the
// decade prescalers stand, and how a slot's count follows from the number of
// ticks since it was armed. Pure functions of their arguments; the pool
// (hal/timer_pool.cpp) feeds them the tick index it derives from the clock.
//
// Ticks are numbered 1, 2, 3, ... from HAL_Timer_Init; "tick n" is the n-th
// one and "after n ticks" means ticks 1..n have happened. Indexes are 64-bit,
// so the phase of the decade prescalers never suffers from the 32-bit wrap of
// the counters the timers read.
#pragma once

#include <cstdint>

namespace zolt {

// Tick classes: the bits of a slot's class.
constexpr unsigned timer_class_1ms = 0x04;    // every tick
constexpr unsigned timer_class_10ms = 0x20;   // every 10th tick
constexpr unsigned timer_class_100ms = 0x08;  // every 100th tick
constexpr unsigned timer_class_1s = 0x10;     // every 1000th tick
constexpr unsigned timer_class_any = 0x3C;    // every bit a tick can carry

// The class mask of tick n: 0x04, plus 0x20 on every 10th, 0x08 on every
// 100th and 0x10 on every 1000th tick. 0 for n below 1 (no such tick).
unsigned timer_tick_mask(int64_t n);

// The three decade prescalers after n ticks, as the tick leaves them: each
// counts 9, 8, ..., 0 and is reloaded with 9 on the tick that finds it at 0.
struct timer_prescalers {
  int first, second, third;
};
timer_prescalers timer_prescalers_after(int64_t n);

// How many of ticks 1..n carry a bit of `cls` (each such tick counts a slot of
// that class down once, whatever the number of shared bits).
int64_t timer_class_ticks(unsigned cls, int64_t n);

// A slot's count is kept as one 64-bit word, so a reader never sees half of an
// arming:
//  - counting: the word is the value of timer_class_ticks at which the count
//    reaches 0 (the count plus the class ticks at arming); always >= 0;
//  - fixed: the word has its top bit set and holds the count in its low 32
//    bits. Used for counts of 0 or below (a tick only counts down counts above
//    0, so they never change) and for classes no tick carries.
int64_t timer_arm_word(unsigned cls, int32_t count, int64_t n);
// The count a slot armed with `word` shows after n ticks; never below 0 when
// it was armed with a positive count.
int32_t timer_word_count(int64_t word, unsigned cls, int64_t n);

// The signed 32-bit difference a - b, taken modulo 2^32: how timers compare
// deadlines with counters that wrap.
inline int32_t timer_wrap_diff(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace zolt
