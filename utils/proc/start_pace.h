// The floor on how often a keeper starts its program again.
//
// A program that dies as soon as it starts (a configuration it rejects, a
// missing library) must not be started in a tight loop: each start forks a
// shell and the program, and at full pace that is a whole core of a small
// board. Keepers whose start returns at once (the program goes to the
// background) or whose program may end at once keep starts at least
// kStartFloorMs apart.
//
// Every keeper also paces a program that keeps ending at once (a missing
// library, a setting it rejects, a start the system refuses): the first
// kQuickBurst quick ends whose starts fall within kQuickWindowMs are started
// again at the keeper's own pace (100 ms for most), and from then on the
// program starts at most once every kQuickRunMs, until a run lasts longer.
#pragma once

#include <cstdint>

namespace zolt {

// The pace at which keepers look again at a program that runs: a program that
// dies at once then costs at most one start in that time.
constexpr int kStartFloorMs = 5000;

// A run shorter than this is a quick end; a paced program starts at most
// once in this time.
constexpr int kQuickRunMs = 1000;
// This many quick ends in a row, their starts within kQuickWindowMs, and the
// program is paced.
constexpr int kQuickBurst = 5;
constexpr int kQuickWindowMs = 10000;

// The starts of a program's last quick runs in a row.
struct quick_ends {
  int64_t starts[kQuickBurst] = {};  // a ring; `next` is the oldest once full
  int count = 0;                     // quick runs in a row, at most kQuickBurst
  int next = 0;
};
// Pure: the run started at `start_ms` ended at `end_ms` (a start refused by
// the system ends where it starts).
void note_end(quick_ends& q, int64_t start_ms, int64_t end_ms);
// Pure: how long from `now_ms` the next start must wait, 0 for at once: the
// rest of kQuickRunMs since the last start (`last_start_ms`) once the last
// kQuickBurst runs all ended quickly with their starts within kQuickWindowMs.
int quick_wait_ms(const quick_ends& q, int64_t last_start_ms, int64_t now_ms);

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
  // The run started last ended now.
  void ended();
  // What remains before a program that keeps ending at once may start again.
  int quick_wait_left() const;
  // A burst of starts the system refused: true for the first of them (the one
  // to report), false for the others; a start that succeeds ends the burst.
  bool refused();
  void not_refused() { refusing_ = false; }

 private:
  // Milliseconds since the last start (a large value before the first).
  int64_t since_start() const;

  int floor_ms_;
  bool started_ = false;
  int64_t last_start_ms_ = 0;
  quick_ends quick_;
  bool refusing_ = false;
};

}  // namespace zolt
