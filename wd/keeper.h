// The keeper loop shared by the services of the catalogue: a row describes a
// keeper, one pass checks and (re)starts its program once, and the loop
// repeats passes for ever.
#pragma once

#include "utils/string.h"

namespace zolt {

// Where a keeper's executable lives.
enum class keeper_dir {
  app_bin,  // the supervisor's own directory (AppPathBin)
  zolt_cs,  // "/opt/BraskTecnologia/app/zolt-cs/bin/"
  update,   // "/opt/BraskTecnologia/app/update/bin/"
};

// How the starter announces the keeper before its thread starts.
enum class start_trace { debug, info };

struct keeper_row {
  const char* service;      // the ZOLTWd operation, also the debug trace's label
  const char* thread_name;  // the kernel keeps 15 characters
  keeper_dir dir;
  const char* file_name;  // also the name searched in the process table
  start_trace trace;
  // The records around each check (nullptr: none) and their lines.
  const char* before;
  int before_line;
  const char* after;
  int after_line;
  int pause_ms;  // the keeper's own pause after each check (0: none)
  // The function text the keeper's records carry, as operators know it.
  const char* function_text;
};

// The executable's full path: the row's directory followed by its file name;
// `bin_dir` (ending in "/") is the directory of the rows kept beside the
// supervisor (u_AppPathBin() for the keepers).
u_string keeper_path(const keeper_row& row, const char* bin_dir);

// One pass: the "before" record, CheckExecute, the "after" record, the pause.
void keeper_pass(const keeper_row& row, const u_string& path);

// The keeper's thread body: names the thread, builds the path, passes for ever.
[[noreturn]] void keeper_loop(const keeper_row& row);

// The starter: writes the start trace and starts keeper_loop on a new thread.
// (Rows of keepers that run on the caller's thread are run with keeper_loop.)
void start_keeper(const keeper_row& row);

// The row of a service of the catalogue, or nullptr.
const keeper_row* find_keeper(const char* service);
// The catalogue's rows, in table order.
const keeper_row* catalogue_begin();
const keeper_row* catalogue_end();

// The start trace of a keeper operation named `service`: a debug trace
// labelled with the name, or an info record "..." carrying the operation's
// function text ("void ZOLT::ZOLTWd::<service>()").
void write_start_trace(const char* service, start_trace trace);

}  // namespace zolt
