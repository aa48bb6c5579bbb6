// u_timer: a named timer of the seconds kind, the milliseconds kind or a pool
// class (see hal/timer.h).
#include "hal/timer.h"

#include <cstring>

#include "hal/timer_ticks.h"
#include "utils/clock.h"

namespace {

// Whole seconds of the monotonic clock, kept to 32 bits like the deadline: a
// wall clock set back must not hold a timer up.
int32_t now_seconds() {
  const int64_t ms = zolt::clock().monotonic_ms();
  const int64_t s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return static_cast<int32_t>(static_cast<uint32_t>(s));
}

constexpr const char not_ready_text[] = "NAO INICIALIZADO";

}  // namespace

u_timer::u_timer(int kind, const char* name) : kind_(kind) {
  std::strcpy(name_, "SEM NOME");
  if (name != nullptr) {
    std::strncpy(name_, name, sizeof(name_) - 1);
    name_[sizeof(name_) - 1] = '\0';
  }
  if (kind_ == kind_seconds)
    deadline_ = now_seconds();
  else if (kind_ == kind_millis)
    deadline_ = hal_timer_ms_counter();
  else
    slot_ = HAL_Timer_Add2(kind_, name_);
}

u_timer::~u_timer() { HAL_Timer_Release(slot_); }

u_timer& u_timer::operator=(int period) {
  if (kind_ == kind_seconds) {
    deadline_ =
        static_cast<int32_t>(static_cast<uint32_t>(now_seconds()) + static_cast<uint32_t>(period));
  } else if (kind_ == kind_millis) {
    deadline_ = static_cast<int32_t>(static_cast<uint32_t>(hal_timer_ms_counter()) +
                                     static_cast<uint32_t>(period));
  } else if (slot_ == nullptr) {
    hal_fatal_exit(-1, not_ready_text, false);
  } else {
    HAL_Timer_SetCount(slot_, period);
  }
  return *this;
}

bool u_timer::Stopped() {
  if (kind_ == kind_seconds) return zolt::timer_wrap_diff(deadline_, now_seconds()) < 0;
  if (kind_ == kind_millis) return zolt::timer_wrap_diff(deadline_, hal_timer_ms_counter()) < 0;
  if (slot_ == nullptr) {
    hal_fatal_exit(-1, not_ready_text, false);
    return true;
  }
  return HAL_Timer_Count(slot_) == 0;
}
