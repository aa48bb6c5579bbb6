// The plain keeper: a row of the table of programs (wd/program_row.h) kept by
// one loop, the same for every plain row. One pass checks and (re)starts its
// program once; the loop repeats passes for ever.
#pragma once

#include <string>

#include "utils/proc/keeper_step.h"
#include "utils/string.h"
#include "wd/plan.h"
#include "wd/program_row.h"

namespace zolt {

// The executable's full path: the row's directory followed by its file name;
// `bin_dir` (ending in "/") is the directory of the rows kept beside the
// supervisor (u_AppPathBin() for the keepers).
u_string keeper_path(const program_row& row, const char* bin_dir);

// The function text a row's keeper records carry (record_function).
std::string function_text(const program_row& row);

// What `row`'s keeper keeps under the plan in force (wd/plan.h): the plan's
// first entry of the row, or, when the plan lists none, the row's own program
// beside the supervisor.
kept_instance plan_entry_of(const program_row& row);

// The program key a keeper of plan entry `k` looks its program up by: the
// row's file name and the entry's arguments, kept as the entry's row.
proc::program_key key_of(const kept_instance& k);

// The keeper value of plan entry `k`, built on the keeper's own thread: its
// program by key_of, the file it tests (the entry's tested file when it names
// one, else its path) and the executable a process of another user must run
// to count (the entry's path).
proc::keeper keeper_of(const kept_instance& k);

// A plain row's keeper: its plan entry (its row, path and arguments), the
// function text of its records and the keeper value of its passes
// (utils/proc/keeper_step.h), built once on the keeper's own thread.
class plain_keeper {
 public:
  explicit plain_keeper(kept_instance plan);
  // The row's program at `path`, as the plan would list it.
  plain_keeper(const program_row& row, std::string path);
  plain_keeper(const plain_keeper&) = delete;
  plain_keeper& operator=(const plain_keeper&) = delete;

  const program_row& row() const { return *plan_.row; }
  const kept_instance& plan() const { return plan_; }
  proc::keeper& value() { return keeper_; }

  // One pass: the "before" record, the plain keeper pass
  // (utils/proc/check_execute.h), the "after" record, the pause.
  void pass();

 private:
  const kept_instance plan_;
  std::string function_;
  proc::keeper keeper_;
};

// The keeper's thread body: names the thread, takes the row's plan entry,
// passes for ever.
[[noreturn]] void keeper_loop(const program_row& row);
// The same for a plan entry the caller took (wd/plan.h).
[[noreturn]] void keeper_loop(const kept_instance& plan);

// The starter: writes the start trace and starts keeper_loop on a new thread.
// (Rows of keepers that run on the caller's thread are run with keeper_loop.)
void start_keeper(const program_row& row);

// The start trace of a keeper operation named `service`: a debug trace
// labelled with the name, or an info record "..." carrying the operation's
// function text ("void ZOLT::ZOLTWd::<service>()").
void write_start_trace(const char* service, start_trace trace);

}  // namespace zolt
