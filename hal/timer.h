// Named timers (u_timer) and the timer pool (HAL_Timer_*).
//
// A u_timer measures a period in one of three ways, chosen by its kind:
//   kind 16  whole seconds of the monotonic clock;
//   kind 4   the pool's millisecond counter;
//   other    a slot of the 500-slot pool, of that class (a bit mask of tick
//            classes: 0x04 every tick, 0x20 every 10th, 0x08 every 100th,
//            0x10 every 1000th), whose count goes down once on every tick
//            that carries one of its bits, and never below 0.
// A loop arms the timer (`t = period;`) and asks `t.Stopped()` on each pass.
// Deadlines and counters are 32-bit and compared by their signed 32-bit
// difference, so periods below 2^31 work across the counters' wrap.
//
// How the pool keeps time. The pool behaves as if a thread ticked it every
// millisecond from HAL_Timer_Init on: tick n increments the tick counter and
// the millisecond counter, steps the three decade prescalers (9, 8, ..., 0,
// reloaded with 9) and counts down every slot whose class shares a bit with
// the tick's mask. Nothing here wakes up to do that. The number of ticks so
// far is read from the monotonic clock (through the clock seam) as the
// milliseconds since HAL_Timer_Init, plus one for every explicit
// HAL_Timer_Tick call, and everything else follows from it when it is read:
//   - the counters are that number, truncated to 32 bits;
//   - the prescalers and the mask of tick n follow from n (hal/timer_ticks.h);
//   - arming a slot records the tick-class count at which it reaches 0, and
//     HAL_Timer_Count gives the difference to the class ticks so far.
// So every read shows the value the ticking thread would have left, expiry
// falls on exactly the same tick, and on a board where every loop sleeps no
// thread of this layer exists at all: HAL_Timer_Init starts none. A count
// that is set while the pool runs replaces the earlier one (the later write
// wins). The one difference: ticks are exact milliseconds of the monotonic
// clock instead of "a 1 ms sleep plus the tick's work", so the counters do
// not fall behind real time.
//
// HAL_Timer_Init anchors the count of ticks to the clock installed at that
// moment; a test that installs a virtual clock calls HAL_Timer_Init after it.
//
// Threads. Every call may come from any thread; slot state is kept in atomic
// words, slot allocation claims a slot with one compare-and-swap, and nothing
// takes a lock. A u_timer object belongs to one thread.
//
// Failures. Exhausting the pool, or arming or testing a pool-kind timer that
// has no slot, ends the process through the fatal-exit hook below (code -1,
// the text in place of the function name, diagnostics not suppressed).
#pragma once

#include <cstdint>

// ---- the fatal exit ------------------------------------------------------

// Ends the process with `code` after the diagnostics (unless `quiet`);
// `function_text` names where it happened. Meant not to return.
using hal_fatal_exit_fn = void (*)(int code, const char* function_text, bool quiet);

// Installs the fatal exit the timer layer calls (nullptr: the default one) and
// returns the previous one. Framework start-up installs the system's exit
// with diagnostics; tests install one that records. The default writes a
// fatal log record and the line "EXIT FROM FUNCTION: %s  CODE: %d" to
// standard error, then ends the process with exit(code).
hal_fatal_exit_fn hal_set_fatal_exit(hal_fatal_exit_fn fn);
// Calls the installed fatal exit. If it returns (a recording test hook), so
// does this, and the caller carries on as documented at its call.
void hal_fatal_exit(int code, const char* function_text, bool quiet);

// ---- the timer pool ------------------------------------------------------

constexpr int hal_timer_max_slots = 500;
constexpr int hal_timer_slot_name_size = 100;

// A pool slot. Callers only hold handles to slots; the pool reads them.
struct hal_timer_slot;
// Handle to a slot's count, as HAL_Timer_Add2 returns it; null for none.
using hal_timer_handle = hal_timer_slot*;

// Allocates the free slot of the lowest index: sets its class (the low 8 bits
// of `timer_class`), count 0 and in-use flag, copies the name (up to 99
// bytes; null counts as empty) and returns its handle. With no free slot:
// fatal exit with "HAL_Timer_Add2 Erro alocando: <name>. MaxTimer: 500 n: 500"
// and code -1; if that returns, the result is null.
hal_timer_handle HAL_Timer_Add2(int timer_class, const char* name);
// Sets the slot's count (ticks of its class). Null or foreign handles: ignored.
void HAL_Timer_SetCount(hal_timer_handle handle, int value);
// The slot's count; 0 for a null or foreign handle.
int HAL_Timer_Count(hal_timer_handle handle);
// Marks the slot free. Null or foreign handles: ignored.
void HAL_Timer_Release(hal_timer_handle handle);
// Resets the tick and millisecond counters to 0, marks all 500 slots free,
// loads the prescalers with 9 and sets the ready marker. Framework start-up
// calls it once; until then no tick counts anything.
void HAL_Timer_Init();
// One tick on top of those the clock gives: counters, prescalers and slot
// counts advance by exactly one tick. Does nothing before HAL_Timer_Init.
void HAL_Timer_Tick();

// The tick counter (ticks since HAL_Timer_Init, 32-bit unsigned).
uint32_t hal_timer_tick_counter();
// The millisecond counter, the time base of kind-4 timers (same ticks, int).
int32_t hal_timer_ms_counter();
// Index (0..499) of the slot a handle designates, or -1.
int hal_timer_slot_index(hal_timer_handle handle);
// The name the slot was allocated with ("" for a null or foreign handle).
// For the slot's owner: another thread may reuse a released slot.
const char* hal_timer_slot_name(hal_timer_handle handle);

// ---- named timers --------------------------------------------------------

class u_timer {
 public:
  static constexpr int kind_seconds = 16;
  static constexpr int kind_millis = 4;
  static constexpr int name_size = 256;

  // Copies the name (up to 255 bytes; null keeps "SEM NOME"). Kind 16 and 4
  // set the deadline to now, so an unarmed timer is stopped one second / one
  // tick later; any other kind allocates a pool slot of class `kind`.
  u_timer(int kind, const char* name);
  // Releases the pool slot, if any.
  ~u_timer();
  u_timer(const u_timer&) = delete;
  u_timer& operator=(const u_timer&) = delete;

  // Arms the timer: kind 16 for `period` seconds, kind 4 for `period`
  // milliseconds, pool kinds with a count of `period` ticks of their class.
  // Each call replaces the previous deadline or count.
  u_timer& operator=(int period);
  // Kinds 16 and 4: the deadline lies strictly in the past. Pool kinds: the
  // slot's count is 0. A pool kind without a slot takes the fatal exit with
  // "NAO INICIALIZADO" (if that returns: Stopped is true, arming is skipped).
  bool Stopped();

  const char* name() const { return name_; }
  int kind() const { return kind_; }
  // Kind 16: a second of the monotonic clock; kind 4: a millisecond-counter
  // value; pool kinds: unused.
  int32_t deadline() const { return deadline_; }
  hal_timer_handle slot() const { return slot_; }

 private:
  char name_[name_size];
  hal_timer_handle slot_ = nullptr;
  int32_t deadline_ = 0;
  int32_t kind_;
};
