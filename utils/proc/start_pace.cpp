// The floor on how often a keeper starts its program again.
#include "utils/proc/start_pace.h"

#include <limits>

#include "utils/clock.h"

namespace zolt {

void start_pace::started() {
  started_ = true;
  last_start_ms_ = clock().monotonic_ms();
}

int64_t start_pace::since_start() const {
  if (!started_) return std::numeric_limits<int64_t>::max() / 2;
  return clock().monotonic_ms() - last_start_ms_;
}

void note_end(quick_ends& q, int64_t start_ms, int64_t end_ms) {
  if (end_ms - start_ms >= kQuickRunMs) {
    q = quick_ends{};
    return;
  }
  q.starts[q.next] = start_ms;
  q.next = (q.next + 1) % kQuickBurst;
  if (q.count < kQuickBurst) ++q.count;
}

int quick_wait_ms(const quick_ends& q, int64_t last_start_ms, int64_t now_ms) {
  // (a clock behind the last start is not the clock that saw it)
  if (q.count < kQuickBurst || now_ms < last_start_ms) return 0;
  // full ring: `next` holds the oldest of the last kQuickBurst quick starts
  if (last_start_ms - q.starts[q.next] > kQuickWindowMs) return 0;
  const int64_t left = last_start_ms + kQuickRunMs - now_ms;
  return left > 0 ? static_cast<int>(left) : 0;
}

void start_pace::ended() {
  if (started_) note_end(quick_, last_start_ms_, clock().monotonic_ms());
}

int start_pace::quick_wait_left() const {
  return started_ ? quick_wait_ms(quick_, last_start_ms_, clock().monotonic_ms()) : 0;
}

bool start_pace::refused() {
  const bool first = !refusing_;
  refusing_ = true;
  return first;
}

int start_pace::wait_left() const {
  const int64_t since = since_start();
  return since >= floor_ms_ ? 0 : static_cast<int>(floor_ms_ - since);
}

}  // namespace zolt
