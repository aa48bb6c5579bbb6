// What each keeper thread is doing: the book of keeper states, and the watch
// that finds a keeper stuck.
//
// Every keeper thread has a slot from the moment it starts (start_thread_retrying
// registers it under the keeper's name; keepers that run on the caller's
// thread and the daemon's main thread register themselves). A slot holds two
// things:
//   - the keeper's state, as operators read it: starting, running (pid,
//     since), a copy started elsewhere runs (pid), its file missing or not
//     executable (next look), paced (next start). It is published with the
//     history file, and only when it changes: the same state with a later
//     deadline is no change, so an idle daemon writes nothing;
//   - the wait it is in now and the end that wait should have: a sleep's
//     deadline, a program's life (its pid), a look-up's bound; between waits,
//     a bound on its work. The sleeps, the exec path and the process-table
//     look-up say so by themselves (wait_scope).
// The watch (watch_keepers, on the main thread) finds the keepers whose wait
// has outlived its end by more than the threshold: one error record each, and
// "stuck" in the published state until the keeper comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zolt::proc {
struct program_key;
}

namespace zolt::keeper_state {

enum class phase : uint8_t { starting, running, elsewhere, missing, not_executable, paced };
// "starting", "running", "elsewhere", "missing", "not executable", "paced".
const char* phase_name(phase p);
bool phase_from_name(const std::string& name, phase* out);

// A keeper's published state: what the history file carries for it.
struct keeper_record {
  std::string thread;   // the keeper, by the name its thread was started with
  bool main = false;    // the daemon's main thread
  std::string program;  // the program it keeps, once it has named one; empty before
  std::string args;
  phase state = phase::starting;
  long pid = 0;               // running or elsewhere (0 when the table could not be read)
  int64_t since_mono_ms = 0;  // when this state began
  int64_t since_wall_us = 0;
  int64_t next_mono_ms = 0;  // missing, not executable, paced: the next look or start (0: none)
  int64_t every_ms = 0;      // missing, not executable, elsewhere: the look's period
  bool stuck = false;
  int64_t stuck_since_wall_us = 0;  // when its wait should have ended
  std::string stuck_where;          // where it waits
};

// How long a keeper may outlive the end of its wait before it counts as stuck.
constexpr int64_t kStuckAfterMs = 30000;
// The end of a stretch of work between two waits, and of a process-table
// look-up: neither takes more than a fraction of a second on a sound machine.
constexpr int64_t kWorkBoundMs = 30000;
constexpr int64_t kLookUpBoundMs = 10000;
// Slots in the book; a thread started beyond them is not watched (a record says so).
constexpr size_t kMaxKeepers = 96;

// A wait as the watch sees it.
struct wait_record {
  const char* where = nullptr;  // "sleep", "program", "command", "look-up", ...; null: working
  int64_t since_ms = 0;         // monotonic
  int64_t deadline_ms = -1;     // -1: none (a program's life)
  long pid = 0;                 // the program waited for, when there is one
  bool exempt = false;          // a wait that may take as long as it takes
};

// Pure: the moment (monotonic ms) from which a keeper in wait `w` counts as
// stuck at `now_ms`, or -1 while it is not. The end of the wait is its
// deadline, or the moment its program was seen gone (`program_gone_ms`, -1
// while it lives), whichever comes first; between waits, the work bound after
// the last one. Stuck is `threshold_ms` past that end; the moment returned is
// the end itself. An exempt wait, or one with no end yet, is never stuck.
int64_t stuck_since(const wait_record& w, int64_t program_gone_ms, int64_t now_ms,
                    int64_t threshold_ms);

// Registers the calling thread as keeper `name` until the scope ends.
class keeper_scope {
 public:
  explicit keeper_scope(const char* name, bool main = false);
  ~keeper_scope();
  keeper_scope(const keeper_scope&) = delete;
  keeper_scope& operator=(const keeper_scope&) = delete;

 private:
  int index_;
};

// The calling keeper waits at `where` until `deadline_ms` (monotonic; -1 for
// none) or, with `pid`, for that program's end; the wait before it comes back
// when the scope ends. A wait on the pid the keeper already waits for keeps
// the outer wait's name. Nothing for threads that are no keepers.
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

// The calling keeper's decision about `key`, published when it changes the
// state (another state, pid or program). `wait_ms` is how long until it looks
// again (or, paced, starts).
void note_missing(const proc::program_key& key, int64_t wait_ms);
void note_not_executable(const proc::program_key& key, int64_t wait_ms);
void note_elsewhere(const proc::program_key& key, long pid, int64_t wait_ms);
void note_paced(const proc::program_key& key, int64_t wait_ms);
// The exec path's own: the program started with `pid` (0 when unknown), and
// it ended (the keeper is starting it again). They change the state without
// publishing it: the history's record of the start or the end that follows
// publishes both.
void set_running(const proc::program_key& key, long pid);
void set_starting();

// Hands the published states (an entry with an empty thread name is a free
// slot) to `use`, under the book's lock.
void with_published(void (*use)(const std::vector<keeper_record>&, void*), void* context);
// Copies of the published states (for the daemon's own views).
void published(std::vector<keeper_record>* out);

// Looks at every keeper's wait now: a program waited for that is gone or a
// zombie is noted; a keeper newly stuck is one error record naming it and
// where it waits, and a stuck keeper that came back one info record; any
// change is published. Returns how many keepers are stuck.
size_t watch_keepers(int64_t threshold_ms);
size_t stuck_count();

}  // namespace zolt::keeper_state
