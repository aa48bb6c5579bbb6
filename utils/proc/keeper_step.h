// One pass of a keeper: a decision, and the loop step that carries it out.
//
// Every keeper makes the same pass: is its program's file there (and, for
// most, executable), does a copy run already, may a start come now; then it
// starts the program and waits for its end, or waits until it looks again.
// decide() is that choice alone, from what the pass found and the start
// floor: no file, process table, clock or log is touched. keeper_step() finds
// the facts, asks decide(), has the keeper's state noted, lets the keeper
// write its own records and make its own start, and does the waiting.
//
// A keeper is a value (`keeper`) built once on its thread: the program it
// keeps, its file, its start pace, the process it found last and its entry in
// the book are its members. What kind of keeper it is (its timing, its
// records, its hooks) is a keeper_job, which holds nothing of a pass.
#pragma once

#include <cstdint>
#include <string>

#include "utils/proc/book.h"
#include "utils/proc/find_kept.h"
#include "utils/proc/history.h"
#include "utils/proc/start_pace.h"
#include "utils/waits.h"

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

// A keeper's fixed waits, in milliseconds, and how it waits: written with
// designated fields, what a keeper leaves out is the default below.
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
  bool tests_file = true;  // false: the file is not looked at (it is the keeper's own)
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

// What a keeper finds of its program's file at `path`: missing, not
// executable (when it tests that), or present.
file_test test_file(const char* path, bool tests_executable);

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
// A keeper's wait records, with the function text they carry. `floor`, when
// it has a text, is said once a burst of quick ends (until a run lasts the
// floor); its job's say() writes it.
struct keeper_records {
  const char* function = nullptr;
  wait_record missing, not_executable, elsewhere, floor;
  // A start the system refused, once a burst; "%s" the system's error.
  // Without a text, "Falha ao iniciar <program>: <error>".
  wait_record refused;
};

// A keeper: the program it keeps and what it carries from pass to pass.
// Built on the keeper's own thread: its entry in the book (taken here, given
// back at its end) is published under that thread's name.
class keeper {
 public:
  // `exe`: the file a process of another user must run to count
  // (utils/proc/table.h); empty: `path`.
  keeper(program_key key, std::string path, std::string exe = {});
  keeper(const keeper&) = delete;
  keeper& operator=(const keeper&) = delete;

  const program_key& key() const { return key_; }
  const char* path() const { return path_.c_str(); }
  const char* executable() const { return exe_.empty() ? path_.c_str() : exe_.c_str(); }
  start_pace& pace() { return pace_; }
  // Where the look-up last found the program: checked first on the next
  // pass; and the look-up's texts, made at its first look
  // (utils/proc/find_kept.h). A keeper may look its program up two ways
  // (`way` 0 or 1), each with its own.
  long* last_found(int way = 0) { return &last_found_[way]; }
  kept_query* query(int way = 0) { return &query_[way]; }

  // Its state in the book (published when it changes).
  void note(keeper_state::phase state, long pid, int64_t wait_ms) const;
  // A start of its program (pid 0 when unknown) and its end.
  start_mark started(long pid, int64_t since_ms = -1) const;
  void ended(const start_mark& mark, int wait_status) const;

  // The floor record of the current burst is out; the last run's status.
  bool floor_said = false;
  int last_status = 0;

 private:
  program_key key_;
  std::string path_, exe_;
  start_pace pace_;
  long last_found_[2] = {};
  kept_query query_[2];
  book_entry entry_;
};

// What a start() returns when it withdrew without starting anything (the
// keeper is being stopped): no start, no end, no pace.
constexpr int kStartWithdrawn = -2;

// What kind of keeper: its timing, its records, and the hooks where it
// differs from the others. Holds nothing of a pass; one job may serve many
// keepers.
class keeper_job {
 public:
  keeper_job(const keeper_timing& timing, const keeper_records& records)
      : timing_(timing), records_(records) {}
  virtual ~keeper_job() = default;
  keeper_job(const keeper_job&) = delete;
  keeper_job& operator=(const keeper_job&) = delete;

  const keeper_timing& timing() const { return timing_; }
  const keeper_records& records() const { return records_; }

  // The keeper's own records of a decision (before its wait or its start):
  // by default its wait record, when it has one.
  virtual void say(keeper& k, const keeper_decision& d);
  // Just before the look-up, for a file that may run.
  virtual void before_look_up(keeper&) {}
  // The look-up: the key's name and arguments (name mode when there are
  // none), the keeper's file, from where it found the program last.
  virtual int look_up(keeper& k);
  // The start: whatever comes before it, then the program until it ends;
  // run_program's result (-1 with errno: the system refused the start), or
  // kStartWithdrawn.
  virtual int start(keeper& k) = 0;

 private:
  keeper_timing timing_;
  const keeper_records& records_;
};

// One pass of keeper `k` of kind `job`: the facts, decide(), the keeper's
// state noted, its records, the start and its run, the waits. Returns what
// was decided. After a run the wait is the decision's, or longer for a
// program that keeps ending at once (start_pace.h); the first start of a
// burst the system refuses is an error record naming the program and the
// system's error.
keeper_decision keeper_step(keeper& k, keeper_job& job);

// What follows a run in every keeper: the pace learns of the end, a refused
// start is reported once a burst, and the keeper waits `wait_ms` (as `kind`
// says), or, paced, until its program may start again. `status` and `error`
// are run_program's result and errno.
void after_run(keeper& k, const keeper_records* records, int status, int error, int wait_ms,
               sleep_kind kind);

// The exec path of every keeper: starts `command` through the shell for
// keeper `k` and waits for it by its pid (the thread's wait on "program"),
// noting the start and the end in the book; returns its wait status, or -1
// with errno when it could not be started (fork or exec refused).
int run_program(keeper& k, const char* command);

}  // namespace zolt::proc
