// The table of programs and the keeper loop shared by its plain rows.
//
// Every program the daemon keeps, and every other one that -stop-all ends, is
// one row of one table (wd/programs.cpp): its name, folder, arguments, which
// keeper keeps it and under which settings, the file that keeper tests, the
// operation's place in the start order and the console menu, and its place in
// the stop-all kill list; an operation that keeps no program is a row too (a
// task). A plain row is also the whole description of its keeper: one pass
// checks and (re)starts its program once, and the loop repeats passes for
// ever. The keepers, the plan (wd/plan.h) and through it the status views,
// the start order, the console menu, the look-up's kept names and stop-all
// all read the table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/string.h"
#include "wd/supervisor.h"

namespace zolt {

namespace proc {
class keeper;
}

// Where a keeper's executable lives.
enum class keeper_dir {
  app_bin,  // the supervisor's own directory (AppPathBin)
  zolt_cs,  // "/opt/BraskTecnologia/app/zolt-cs/bin/"
  update,   // "/opt/BraskTecnologia/app/update/bin/"
};

// How the starter announces the keeper before its thread starts.
enum class start_trace { debug, info };

// Who keeps a program of the table.
enum class keeper_kind : uint8_t {
  plain,  // the keeper loop below, on the row itself
  own,    // the keeper operation named by `service`, with a loop of its own
  none,   // nobody: -stop-all ends it, the daemon does not keep it
  task,   // an operation that keeps no program of its own (a place in the start
          // order or the console menu only): no view lists it
};

// Under which settings a keeper uses a row, and with which arguments.
enum class program_choice : uint8_t {
  always,
  gatrel_local,     // unless the access server runs as its cloud program
  gatrel_cloud,     // only then
  fcgi,             // one instance, or in haproxy mode one per rung of kGatrelFcgiRungs
  lumar_local,      // none in the cloud; one instance, or in haproxy mode one per rung of kLumarRungs
  lumar_cloud,      // in the cloud only; the first rung's arguments in haproxy mode
  okalo_local,      // until the video service moves to the cloud
  okalo_cloud,      // from then on
  haproxy,          // in haproxy mode only
  asterisk_layout,  // the executable of the telephony layout in use
  openvpn,          // "openvpn" where the shell finds it in PATH, with the row's arguments
  vpn_client,       // the same, with the VPN client's arguments, while there is a VPN entry
  wpp_server,       // when the messaging connector's start script is there
};

// What a keeper tests of its program's file before it looks the program up.
enum class file_check : uint8_t {
  executable,  // the file is there and may run (else "missing", "not executable")
  exists,      // the file is there (a present file may always run)
  none,        // nothing: the keeper starts its command whatever is installed
};

// The -stop-all kill list: its two groups, each killed in its own order.
enum class stop_group : uint8_t { none, web_and_media, servers };

// One row of the table, written with designated fields; what a row leaves out
// is the default below.
struct keeper_row {
  const char* service;  // the ZOLTWd operation, also the debug trace's label

  // The operation as the run sequence and the console start it. Every row of
  // one operation says the same.
  void (ZOLT::ZOLTWd::*operation)() = nullptr;
  int start_rank = 0;        // its place in the run sequence's start order; 0: not started there
  bool own_thread = false;   // the operation is a keeper loop: the starter gives it a thread
  int menu_place = 0;        // its choice in the console menu; 0: not in the menu
  const char* menu_text = nullptr;  // the menu's line, as printed

  // The program's place in the suite.
  keeper_kind kind = keeper_kind::plain;
  program_choice choice = program_choice::always;
  keeper_dir dir = keeper_dir::app_bin;
  const char* file_name = nullptr;  // also the name searched in the process table
  const char* path = nullptr;       // a fixed executable; nullptr: `dir` + `file_name`
  const char* args = "";            // the argument text the keeper looks up and starts with
  // What the keeper tests before it looks the program up: `check` on
  // `tested_file` (nullptr: the program's path), and a file that must not be
  // empty (nullptr: none).
  file_check check = file_check::executable;
  const char* tested_file = nullptr;
  const char* nonempty_file = nullptr;

  // A plain row's keeper loop.
  const char* thread_name = nullptr;  // the kernel keeps 15 characters
  start_trace trace = start_trace::debug;
  // The records around each check (nullptr: none) and their lines.
  const char* before = nullptr;
  int before_line = 0;
  const char* after = nullptr;
  int after_line = 0;
  int pause_ms = 0;  // the keeper's own pause after each check (0: none)
  // The function text the keeper's records carry, as operators know it.
  const char* function_text = nullptr;

  stop_group stop = stop_group::none;
  int stop_place = 0;  // its place in its group's kill order
};

// The row keeps a program (it is neither only -stop-all's nor a task).
constexpr bool keeps_program(const keeper_row& row) {
  return row.kind == keeper_kind::plain || row.kind == keeper_kind::own;
}

// The executable's full path: the row's directory followed by its file name;
// `bin_dir` (ending in "/") is the directory of the rows kept beside the
// supervisor (u_AppPathBin() for the keepers).
u_string keeper_path(const keeper_row& row, const char* bin_dir);

// One pass of the row's keeper `k`: the "before" record, the plain keeper
// pass (utils/proc/check_execute.h), the "after" record, the pause.
void keeper_pass(const keeper_row& row, proc::keeper& k);

// The keeper's thread body: names the thread, builds the path, passes for ever.
[[noreturn]] void keeper_loop(const keeper_row& row);
// The same for the plan's instance of a row (wd/plan.h): its path.
[[noreturn]] void keeper_loop(const keeper_row& row, const std::string& path);

// The starter: writes the start trace and starts keeper_loop on a new thread.
// (Rows of keepers that run on the caller's thread are run with keeper_loop.)
void start_keeper(const keeper_row& row);

// The plain row of a keeper operation, or nullptr.
const keeper_row* find_keeper(const char* service);
// The row that keeper operation `service` uses under `choice` (the only one
// of a keeper that keeps one program); nullptr when there is none.
const keeper_row* find_program(const char* service,
                               program_choice choice = program_choice::always);
// Every row, in the order of the status view (kept programs first, then the
// tasks, then the ones only -stop-all ends).
const keeper_row* programs_begin();
const keeper_row* programs_end();
// Each operation once (its first row speaks for the rest) that has a place
// in `place` (start_rank or menu_place: 0 for none), in that place's order:
// the start order and the console menu, as views of the table.
std::vector<const keeper_row*> operations_by(int keeper_row::*place);

// The start trace of a keeper operation named `service`: a debug trace
// labelled with the name, or an info record "..." carrying the operation's
// function text ("void ZOLT::ZOLTWd::<service>()").
void write_start_trace(const char* service, start_trace trace);

}  // namespace zolt
