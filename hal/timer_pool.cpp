// The timer pool: 500 countdown slots, the tick and millisecond counters and
// the ready marker, all derived from the monotonic clock when read (see the
// header comment of hal/timer.h for how that maps onto a 1 ms tick).
#include <atomic>
#include <cstdint>
#include <cstring>

#include "hal/timer.h"
#include "hal/timer_ticks.h"
#include "utils/clock.h"
#include "utils/string.h"

struct hal_timer_slot {
  std::atomic<uint8_t> cls{0};
  std::atomic<uint8_t> in_use{0};
  // The armed count, encoded by zolt::timer_arm_word; 0 reads as a count of 0.
  std::atomic<int64_t> word{0};
  // Written by the allocating thread only, after it has claimed the slot.
  char name[hal_timer_slot_name_size] = {};
};

namespace {

constexpr char ready_marker = 'Z';

hal_timer_slot slots[hal_timer_max_slots];
// One past the highest slot ever allocated. The slots above it were never
// looked at, so their pages (500 slots are 60 KiB) are never mapped.
std::atomic<int> slots_used_end{0};
std::atomic<char> ready{0};
// Monotonic milliseconds at which tick 0 was; each HAL_Timer_Tick moves it one
// back, so it counts as one more tick.
std::atomic<int64_t> tick_origin_ms{0};

// Ticks since HAL_Timer_Init; 0 before it.
int64_t ticks_now() {
  if (ready.load(std::memory_order_acquire) != ready_marker) return 0;
  const int64_t n = zolt::clock().monotonic_ms() - tick_origin_ms.load(std::memory_order_acquire);
  return n < 0 ? 0 : n;  // a clock installed after HAL_Timer_Init may lie behind it
}

}  // namespace

int hal_timer_slot_index(hal_timer_handle handle) {
  // Compared as addresses: a foreign pointer is no error, just no slot.
  const uintptr_t p = reinterpret_cast<uintptr_t>(handle);
  const uintptr_t first = reinterpret_cast<uintptr_t>(&slots[0]);
  if (p < first || p >= first + sizeof(slots)) return -1;
  if ((p - first) % sizeof(hal_timer_slot) != 0) return -1;
  return static_cast<int>((p - first) / sizeof(hal_timer_slot));
}

hal_timer_handle HAL_Timer_Add2(int timer_class, const char* name) {
  for (hal_timer_slot& s : slots) {
    uint8_t free_flag = 0;
    if (!s.in_use.compare_exchange_strong(free_flag, 1, std::memory_order_acq_rel)) continue;
    const int end = static_cast<int>(&s - slots) + 1;
    for (int was = slots_used_end.load(std::memory_order_relaxed);
         was < end && !slots_used_end.compare_exchange_weak(was, end, std::memory_order_acq_rel);) {
    }
    s.cls.store(static_cast<uint8_t>(timer_class), std::memory_order_relaxed);
    s.word.store(0, std::memory_order_relaxed);
    std::strncpy(s.name, name ? name : "", sizeof(s.name) - 1);
    s.name[sizeof(s.name) - 1] = '\0';
    return &s;
  }
  const u_string text =
      u_string::format("HAL_Timer_Add2 Erro alocando: %s. MaxTimer: %d n: %d", name ? name : "",
                       hal_timer_max_slots, hal_timer_max_slots);
  hal_fatal_exit(-1, text.c_str(), false);
  return nullptr;
}

void HAL_Timer_SetCount(hal_timer_handle handle, int value) {
  if (hal_timer_slot_index(handle) < 0) return;
  const unsigned cls = handle->cls.load(std::memory_order_relaxed);
  handle->word.store(zolt::timer_arm_word(cls, value, ticks_now()), std::memory_order_relaxed);
}

int HAL_Timer_Count(hal_timer_handle handle) {
  if (hal_timer_slot_index(handle) < 0) return 0;
  const unsigned cls = handle->cls.load(std::memory_order_relaxed);
  const int64_t word = handle->word.load(std::memory_order_relaxed);
  return zolt::timer_word_count(word, cls, ticks_now());
}

void HAL_Timer_Release(hal_timer_handle handle) {
  if (hal_timer_slot_index(handle) < 0) return;
  handle->in_use.store(0, std::memory_order_release);
}

const char* hal_timer_slot_name(hal_timer_handle handle) {
  return hal_timer_slot_index(handle) < 0 ? "" : handle->name;
}

void HAL_Timer_Init() {
  // Only the slots ever allocated: the others are still as the pool started.
  const int end = slots_used_end.load(std::memory_order_acquire);
  for (int i = 0; i < end; ++i) {
    slots[i].word.store(0, std::memory_order_relaxed);
    slots[i].in_use.store(0, std::memory_order_release);
  }
  // Counters at 0 and prescalers at 9 are what tick 0 means.
  tick_origin_ms.store(zolt::clock().monotonic_ms(), std::memory_order_release);
  ready.store(ready_marker, std::memory_order_release);
}

void HAL_Timer_Tick() {
  if (ready.load(std::memory_order_acquire) != ready_marker) return;
  tick_origin_ms.fetch_sub(1, std::memory_order_acq_rel);
}

uint32_t hal_timer_tick_counter() { return static_cast<uint32_t>(ticks_now()); }

int32_t hal_timer_ms_counter() { return static_cast<int32_t>(hal_timer_tick_counter()); }
