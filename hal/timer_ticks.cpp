// Tick arithmetic of the timer pool (see hal/timer_ticks.h).
#include "hal/timer_ticks.h"

#include <limits>

namespace zolt {
namespace {

constexpr int64_t fixed_flag = std::numeric_limits<int64_t>::min();

// Ticks 1..n that are multiples of `every`.
int64_t multiples(int64_t n, int64_t every) { return n < 1 ? 0 : n / every; }

}  // namespace

unsigned timer_tick_mask(int64_t n) {
  if (n < 1) return 0;
  unsigned mask = timer_class_1ms;
  if (n % 10 == 0) mask |= timer_class_10ms;
  if (n % 100 == 0) mask |= timer_class_100ms;
  if (n % 1000 == 0) mask |= timer_class_1s;
  return mask;
}

timer_prescalers timer_prescalers_after(int64_t n) {
  if (n < 0) n = 0;
  return {9 - static_cast<int>(n % 10), 9 - static_cast<int>(n / 10 % 10),
          9 - static_cast<int>(n / 100 % 10)};
}

int64_t timer_class_ticks(unsigned cls, int64_t n) {
  // The classes nest: every 1000th tick is also a 100th, 10th and plain tick,
  // so a slot is counted on the ticks of its finest class.
  if (cls & timer_class_1ms) return multiples(n, 1);
  if (cls & timer_class_10ms) return multiples(n, 10);
  if (cls & timer_class_100ms) return multiples(n, 100);
  if (cls & timer_class_1s) return multiples(n, 1000);
  return 0;
}

int64_t timer_arm_word(unsigned cls, int32_t count, int64_t n) {
  if (count <= 0 || (cls & timer_class_any) == 0)
    return fixed_flag | static_cast<int64_t>(static_cast<uint32_t>(count));
  return count + timer_class_ticks(cls, n);
}

int32_t timer_word_count(int64_t word, unsigned cls, int64_t n) {
  if (word < 0) return static_cast<int32_t>(static_cast<uint32_t>(word & 0xFFFFFFFF));
  const int64_t left = word - timer_class_ticks(cls, n);
  if (left <= 0) return 0;
  // Only after the tick index went back (a second HAL_Timer_Init) can this
  // exceed the armed count; keep it an int.
  return left > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                    : static_cast<int32_t>(left);
}

}  // namespace zolt
