// The table of programs and the keeper loop shared by its plain rows.
//
// Every program the daemon keeps, and every other one that -stop-all ends, is
// one row of one table (wd/programs.cpp): its name, folder, arguments, which
// keeper keeps it and under which settings, and its place in the stop-all
// kill list. A plain row is also the whole description of its keeper: one
// pass checks and (re)starts its program once, and the loop repeats passes
// for ever. The keepers, the look-up's kept names, the status view and
// stop-all all read the table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/string.h"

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
  asterisk_layout,  // the executable of the telephony layout in use
  openvpn,          // "openvpn" where the shell finds it in PATH, with the row's arguments
  vpn_client,       // the same, with the VPN client's arguments
  wpp_server,       // when the messaging connector's start script is there
};

// The -stop-all kill list: its two groups, each killed in its own order.
enum class stop_group : uint8_t { none, web_and_media, servers };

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

  // The program's place in the suite.
  keeper_kind kind = keeper_kind::plain;
  const char* path = nullptr;  // a fixed executable; nullptr: `dir` + `file_name`
  const char* args = "";       // the argument text the keeper looks up and starts with
  program_choice choice = program_choice::always;
  stop_group stop = stop_group::none;
  int stop_place = 0;  // its place in its group's kill order
};

// The executable's full path: the row's directory followed by its file name;
// `bin_dir` (ending in "/") is the directory of the rows kept beside the
// supervisor (u_AppPathBin() for the keepers).
u_string keeper_path(const keeper_row& row, const char* bin_dir);

// One pass of the row's keeper `k`: the "before" record, the plain keeper
// pass (utils/proc/check_execute.h), the "after" record, the pause.
void keeper_pass(const keeper_row& row, proc::keeper& k);

// The keeper's thread body: names the thread, builds the path, passes for ever.
[[noreturn]] void keeper_loop(const keeper_row& row);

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
// ones only -stop-all ends).
const keeper_row* programs_begin();
const keeper_row* programs_end();

// What a keeper's choice of rows depends on.
struct program_settings {
  std::string bin_dir;  // the supervisor's own directory, ending in "/"
  bool cloud_gatrel_server = false, cloud_lumar = false, cloud_okalo = false;
  bool haproxy_mode = false;
  uint64_t memory_bytes = 0;
  bool wpp_server = false;     // the connector's start script is there
  std::string asterisk_exe;    // the telephony layout in use
  std::string openvpn;         // where the shell finds "openvpn"
  std::string vpn_client_args;
};
// A program as its keeper would look it up and start it now.
struct kept_instance {
  const keeper_row* row;
  std::string path;
  std::string args;
  int port = 0;  // a rung of an instance ladder: its port
};
// Every kept program the keepers would use under `settings`, in table order.
std::vector<kept_instance> kept_instances(const program_settings& settings);

// The start trace of a keeper operation named `service`: a debug trace
// labelled with the name, or an info record "..." carrying the operation's
// function text ("void ZOLT::ZOLTWd::<service>()").
void write_start_trace(const char* service, start_trace trace);

}  // namespace zolt
