// u_datetime: the current local date and time, and its 14-digit compact form.
#include <ctime>
#include <mutex>

#include "utils/clock.h"

namespace {

// The process-wide record every Now() fills. The lock only keeps two callers
// from tearing it; the run sequence is its one real user.
std::mutex record_lock;
u_datetime record;

int64_t floor_seconds(int64_t us) {
  int64_t s = us / 1000000;
  if (us < 0 && us % 1000000 != 0) --s;
  return s;
}

}  // namespace

u_datetime u_datetime::Now() {
  const time_t now = static_cast<time_t>(floor_seconds(zolt::clock().wall_us()));
  tm local{};
  localtime_r(&now, &local);
  std::lock_guard<std::mutex> hold(record_lock);
  record.day = local.tm_mday;
  record.month = local.tm_mon + 1;
  record.year = local.tm_year + 1900;
  record.hour = local.tm_hour;
  record.minute = local.tm_min;
  record.second = local.tm_sec;
  return record;
}

u_string u_datetime::Compact(const u_datetime& when) {
  return u_string::format("%04d%02d%02d%02d%02d%02d", when.year, when.month, when.day, when.hour,
                          when.minute, when.second);
}
