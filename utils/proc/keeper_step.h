// One pass of a keeper: a decision, and the loop step that carries it out.
//
// Every keeper makes the same pass: is its program's file there (and, for
// most, executable), does a copy run already, may a start come now; then it
// starts the program and waits for its end, or waits until it looks again.
// decide() is that choice alone, from what the pass found and the start
// floor: no file, process table, clock or log is touched. keeper_step() finds
// the facts, asks decide(), has the keeper's state noted once, lets the
// keeper write its own records and make its own start, and does the waiting.
// The keepers differ only in their timing and their hooks (keeper_job).
#pragma once

#include <cstdint>

#include "utils/proc/history.h"
#include "utils/proc/start_pace.h"

namespace zolt::proc {

enum class keeper_action : uint8_t {
  start,                // start the program and wait for its end
  wait_elsewhere,       // a copy runs that this keeper did not start (or the table is unreadable)
  wait_missing,         // the file is not there
  wait_not_executable,  // the file has no owner-execute bit
  wait_floor,           // its last start is less than the floor ago: it died at once
};

enum class file_test : uint8_t { present, missing, not_executable };

// Where a keeper waits out the start floor (utils/proc/start_pace.h).
enum class floor_rule : uint8_t {
  none,
  before_start,  // a pass that would start waits out the rest of the floor instead
  after_run,     // after a run and its own wait, the rest of the floor
};

// How a wait is slept: u_sleep_ms, or the device layer's u_delay_ms.
enum class sleep_kind : uint8_t { sleep, delay };

// A keeper's fixed waits, in milliseconds (in this order, for brace
// initialisation: missing, not executable, elsewhere, after run, pause).
struct keeper_timing {
  int missing_ms = 0;
  int not_executable_ms = 0;
  int elsewhere_ms = 0;
  int after_run_ms = 0;  // once the program it started has ended
  int pause_ms = 0;      // after every pass, whatever it decided, in the same sleep
  floor_rule floor = floor_rule::none;
  bool tests_executable = true;  // false: a present file may always run
  sleep_kind file_waits = sleep_kind::sleep;  // missing and not executable
  sleep_kind after_run = sleep_kind::sleep;
};

// What a pass found.
struct keeper_facts {
  file_test file = file_test::present;
  int found = 0;          // the look-up (made only for a file that may run): pid, 0 none, -1 unreadable
  int floor_left_ms = 0;  // what remains of the start floor now
};

struct keeper_decision {
  keeper_action action = keeper_action::start;
  int wait_ms = 0;  // start: after the run; otherwise until the next pass
  long pid = 0;     // wait_elsewhere: what the look-up found
};

// The choice, in the keepers' own order: the file, then a running copy (-1
// counts as one: a start on every pass would pile copies up), then the floor.
keeper_decision decide(const keeper_timing& timing, const keeper_facts& facts);

// The wait a step ends with: the decision's own, or after a run the rest of
// the floor (`floor_left_ms` once the after-run wait is over) for a keeper
// that paces after its runs; 0 for none.
int floor_after_run(const keeper_timing& timing, int floor_left_ms);

// The record a keeper writes when it decides to wait (nullptr text: none).
// Its one "%s", when it has one, is the file's path or the program's name.
struct wait_record {
  int severity = 0;
  int line = 0;
  const char* text = nullptr;
  bool names_path = false;  // false: the program's name
};
// A keeper's wait records, with the function text they carry.
struct keeper_records {
  const char* function = nullptr;
  wait_record missing, not_executable, elsewhere;
};

// A keeper as the step sees it: the program it keeps, where its file is, its
// timing, and the hooks where it differs from the others.
class keeper_job {
 public:
  keeper_job(program_key key, const char* path, const keeper_timing& timing,
             const keeper_records& records)
      : key_(std::move(key)), path_(path), timing_(timing), records_(records) {}
  virtual ~keeper_job() = default;
  keeper_job(const keeper_job&) = delete;
  keeper_job& operator=(const keeper_job&) = delete;

  const program_key& key() const { return key_; }
  const char* path() const { return path_; }
  const keeper_timing& timing() const { return timing_; }

  // The keeper's own records of a decision (before its wait or its start):
  // by default its wait record, when it has one.
  virtual void say(const keeper_decision& d);
  // Just before the look-up, for a file that may run.
  virtual void before_look_up() {}
  // The look-up: FindProcess with the key's name and arguments (name mode
  // when there are none) and the file the keeper would start.
  virtual int look_up();
  // The file the keeper starts, which a process of another user must run to
  // count (utils/proc/table.h): the path, unless the keeper says otherwise.
  virtual const char* executable() const { return path_; }
  // The start: whatever comes before it, then the program until it ends;
  // run_program's result (-1 with errno: the system refused the start).
  virtual int start() = 0;

 private:
  program_key key_;
  const char* path_;
  keeper_timing timing_;
  const keeper_records& records_;
};

// One pass of `job`: the facts, decide(), the keeper's state noted, its
// records, the start and its run, the waits. Returns what was decided.
// After a run the wait is the decision's, or longer for a program that keeps
// ending at once (start_pace.h); the first start of a burst the system
// refuses is an error record naming the program and the system's error.
keeper_decision keeper_step(keeper_job& job, start_pace& pace);

// What follows a run in every keeper: `pace` learns of the end, a refused
// start is reported once a burst, and the keeper waits `wait_ms` (as `kind`
// says), or, paced, until its program may start again. `status` and `error`
// are run_program's result and errno.
void after_run(start_pace& pace, const program_key& key, int status, int error, int wait_ms,
               sleep_kind kind);

}  // namespace zolt::proc
