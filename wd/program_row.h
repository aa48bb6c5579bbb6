// One row of the table of programs (wd/program_table.h): a program the daemon
// keeps, an operation that keeps none (a task), or a program only -stop-all
// ends. A plain row is also the whole description of its keeper.
#pragma once

#include <cstdint>

#include "wd/supervisor.h"

namespace zolt {

// Where a keeper's executable lives.
enum class keeper_dir : uint8_t {
  app_bin,  // the supervisor's own directory (AppPathBin)
  zolt_cs,  // "/opt/BraskTecnologia/app/zolt-cs/bin/"
  update,   // "/opt/BraskTecnologia/app/update/bin/"
};

// How the starter announces the keeper before its thread starts.
enum class start_trace : uint8_t { debug, info };

// Who keeps a program of the table.
enum class keeper_kind : uint8_t {
  plain,  // the plain keeper loop (wd/keeper.h), on the row itself
  own,    // the keeper operation of the row, with a loop of its own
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

// The function text a plain keeper's records carry, as operators know it:
// the operation's thread body ("ZOLT::ZOLTWd::<service>()::<lambda()>"), or
// the operation itself ("void ZOLT::ZOLTWd::<service>()") for a keeper that
// runs on the operation's own thread.
enum class record_function : uint8_t { thread_body, operation };

using operation_fn = void (ZOLT::ZOLTWd::*)();

// One row, written with designated fields; what a row leaves out is the
// default below.
struct program_row {
  // The ZOLTWd operation that keeps it (also the debug trace's label and the
  // name its records and threads carry), as the run sequence and the console
  // start it. Every row of one operation says the same.
  const char* service = nullptr;
  operation_fn operation = nullptr;
  bool own_thread = false;  // the operation is a keeper loop: the starter gives it a thread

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
  record_function function = record_function::thread_body;
  // The records around each check (nullptr: none) and their lines.
  const char* before = nullptr;
  int before_line = 0;
  const char* after = nullptr;
  int after_line = 0;
  int pause_ms = 0;  // the keeper's own pause after each check (0: none)
};

// The row keeps a program (it is not a task).
constexpr bool keeps_program(const program_row& row) { return row.kind != keeper_kind::task; }

}  // namespace zolt
