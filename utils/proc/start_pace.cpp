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

int start_pace::wait_left() const {
  const int64_t since = since_start();
  return since >= floor_ms_ ? 0 : static_cast<int>(floor_ms_ - since);
}

}  // namespace zolt
