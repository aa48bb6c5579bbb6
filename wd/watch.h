// The watch: the daemon's main thread after start-up. It looks at every
// keeper thread's wait (utils/waits.h), tells the service manager the
// daemon is alive while none is stuck, and keeps the views that live outside
// the history file (the node exporter's file, the manager's status line) in
// step with the book.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/waits.h"

#include "wd/status.h"

namespace zolt {

struct watch_timing {
  int64_t wake_ms;       // the longest the watch sleeps
  int64_t ping_ms;       // between two WATCHDOG=1 (0: no watchdog)
  int64_t threshold_ms;  // past a wait's end, a keeper is stuck
};
// Pure: the watch's timing for a watchdog period (0: none). Pings come at
// half the period; a keeper counts as stuck at the period past its wait's
// end, never later than 30 s, so that a stuck keeper stops the pings before
// the manager's patience ends twice over.
watch_timing watch_timing_for(uint64_t watchdog_us);

// Pure: the manager's status line for a report: "31 kept, 29 running, 2 missing"
// (and ", 1 STUCK" while keepers are stuck).
std::string status_line(const status_report& report);

// What the watch keeps between its looks at the threads' waits.
struct thread_watch {
  std::vector<waits::news> said;  // the last look's news; its buffer is reused
};
// One look at every thread's wait (utils/waits.h): a thread newly stuck is
// one error record naming it and where it waits ("TRAVADO: <thread>,
// esperando em <where>"), one that came back an info record ("Voltou:
// <thread>"); the book is told what changed (a thread stuck or back,
// started or ended) and published once. Returns how many threads are stuck.
size_t watch_threads(int64_t threshold_ms, thread_watch& memory);

// Watches until `*stop` is set (null: for ever).
void run_watch(const std::atomic<bool>* stop);

// The watch on a thread of its own while the main thread is busy starting
// (the boot script may take as long as it takes); stopped before the main
// thread watches itself.
class startup_watch {
 public:
  startup_watch();
  ~startup_watch();
  startup_watch(const startup_watch&) = delete;
  startup_watch& operator=(const startup_watch&) = delete;

 private:
  struct shared;
  shared* shared_;
};

}  // namespace zolt
