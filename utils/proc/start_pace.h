// The floor on how often a keeper starts its program again.
//
// A program that dies as soon as it starts (a configuration it rejects, a
// missing library) must not be started in a tight loop: each start forks a
// shell and the program, and at full pace that is a whole core of a small
// board. Keepers whose start returns at once (the program goes to the
// background) or whose program may end at once keep starts at least
// kStartFloorMs apart.
#pragma once

#include <cstdint>

namespace zolt {

// The pace at which keepers look again at a program that runs: a program that
// dies at once then costs at most one start in that time.
constexpr int kStartFloorMs = 5000;

// When a program was last started, on the monotonic clock (utils/clock.h).
class start_pace {
 public:
  explicit start_pace(int floor_ms = kStartFloorMs) : floor_ms_(floor_ms) {}
  // Notes a start now.
  void started();
  // What remains of the floor since the last start: 0 when a start may come now.
  int wait_left() const;
  // True when the last run, ended now, lasted less than the floor.
  bool ran_short() const { return wait_left() > 0; }

 private:
  // Milliseconds since the last start (a large value before the first).
  int64_t since_start() const;

  int floor_ms_;
  bool started_ = false;
  int64_t last_start_ms_ = 0;
};

}  // namespace zolt
