// What each thread of the daemon waits for, and the judgement of a thread
// stuck in its wait.
//
// Every keeper thread has a slot from the moment it starts (start_thread_retrying
// registers it under its name; threads that keep on the caller's thread and
// the daemon's main thread register themselves). The slot holds the wait the
// thread is in now and the end that wait should have: a sleep's deadline, a
// command's deadline, a look-up's bound, a program's life (its pid); between
// waits, a bound on its work. The sleeps, the exec path and the
// process-table look-up say so by themselves (wait_scope): a wait is the
// thread's, whichever keeper runs on it.
//
// The watch (watch_waits, on the main thread) finds the threads whose wait
// has outlived its end by more than the threshold. A pass only compares
// times: the only question it asks the kernel is whether a waited program
// has ended, and only once that wait is past its next check (a program's
// life has no end of its own; the thread notes the end itself when its wait
// returns). This module writes no record and publishes nothing: the watch
// gets the news (a thread registered or let go, stuck or back), says it, and
// tells the book.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zolt::waits {

// How long a thread may outlive the end of its wait before it counts as stuck.
constexpr int64_t kStuckAfterMs = 30000;
// The end of a stretch of work between two waits, and of a process-table
// look-up: neither takes more than a fraction of a second on a sound machine.
constexpr int64_t kWorkBoundMs = 30000;
constexpr int64_t kLookUpBoundMs = 10000;
// Slots; a thread started beyond them is not watched (its start says so).
constexpr size_t kMaxKeepers = 96;

// A wait as the watch sees it.
struct wait_record {
  const char* where = nullptr;  // "sleep", "program", "command", "look-up", ...; null: working
  int64_t since_ms = 0;         // monotonic
  int64_t deadline_ms = -1;     // -1: none (a program's life)
  long pid = 0;                 // the program waited for, when there is one
  bool exempt = false;          // a wait that may take as long as it takes
};

// Pure: the moment (monotonic ms) from which a thread in wait `w` counts as
// stuck at `now_ms`, or -1 while it is not. The end of the wait is its
// deadline, or the moment its program was seen gone (`program_gone_ms`, -1
// while it lives), whichever comes first; between waits, the work bound after
// the last one. Stuck is `threshold_ms` past that end; the moment returned is
// the end itself. An exempt wait, or one with no end yet, is never stuck.
int64_t stuck_since(const wait_record& w, int64_t program_gone_ms, int64_t now_ms,
                    int64_t threshold_ms);

// Pure: when the watch next asks whether the program of a wait begun at
// `since_ms` has ended, having last asked at `asked_ms` (-1: never): a
// threshold after the wait began, then once a threshold.
int64_t next_program_check(int64_t since_ms, int64_t asked_ms, int64_t threshold_ms);

// Registers the calling thread as `name` until the scope ends; `failed` is
// set when every slot is taken (the caller says so once).
class thread_scope {
 public:
  explicit thread_scope(const char* name, bool main = false, bool* failed = nullptr);
  ~thread_scope();
  thread_scope(const thread_scope&) = delete;
  thread_scope& operator=(const thread_scope&) = delete;

 private:
  int index_;
};

// A registration of a thread: the serial it was given (unique for the
// daemon's life; 0: a thread that is not watched), its name, whether it is the
// daemon's main thread, and when it was registered.
struct thread_ident {
  uint64_t serial = 0;
  std::string name;
  bool main = false;
  int64_t registered_mono_ms = 0;
  int64_t registered_wall_us = 0;
};
// The calling thread's registration, for the keeper built on it.
thread_ident this_thread();

// The calling thread waits at `where` until `deadline_ms` (monotonic; -1 for
// none) or, with `pid`, for that program's end; the wait before it comes back
// when the scope ends. A wait on the pid the thread already waits for keeps
// the outer wait's name. Nothing for threads that are not registered.
class wait_scope {
 public:
  wait_scope(const char* where, int64_t deadline_ms, long pid = 0);
  ~wait_scope();
  wait_scope(const wait_scope&) = delete;
  wait_scope& operator=(const wait_scope&) = delete;

 private:
  bool active_ = false;
  wait_record outer_;
};

// The calling thread's waits inside the scope are not judged (the boot script).
class exempt_scope {
 public:
  exempt_scope();
  ~exempt_scope();
  exempt_scope(const exempt_scope&) = delete;
  exempt_scope& operator=(const exempt_scope&) = delete;

 private:
  bool active_ = false;
  bool outer_ = false;
};

// What a pass of the watch found: a thread registered or let go since the
// last pass, a thread newly stuck (where it waits, and since when its wait
// should have ended), or a stuck one that came back.
struct news {
  enum class kind : uint8_t { registered, left, stuck, back };
  kind what = kind::registered;
  thread_ident thread;  // left, stuck, back: the serial and the name
  std::string where;
  int64_t stuck_since_wall_us = 0;
};
// Looks at every thread's wait now (see above); the changes go to `out`
// (cleared first), a thread's registration before its other news. Returns
// how many threads are stuck.
size_t watch_waits(int64_t threshold_ms, std::vector<news>* out);
size_t stuck_count();

}  // namespace zolt::waits
