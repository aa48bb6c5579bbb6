// The table of programs: every program the daemon keeps and every operation
// that keeps none, one row each; the orders in which the run sequence starts
// the operations and the console menu offers them; and the -stop-all kill
// list.
//
// An operation finds its row at compile time (row_of): a row that is not
// there, or two that answer, do not compile. The orders are lists: a row
// added anywhere renumbers nothing.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "wd/program_row.h"
#include "wd/suite_files.h"

namespace zolt {

namespace program_table {

using W = ZOLT::ZOLTWd;
using d = keeper_dir;
using t = start_trace;
using c = program_choice;
using k = keeper_kind;
using f = file_check;

// A row's operation, its name given once.
#define ZOLT_OPERATION(name) .service = #name, .operation = &W::name

// Kept programs first, in the status view's order, then the operations that
// keep no program.
inline constexpr program_row kRows[] = {
    {ZOLT_OPERATION(devices), .file_name = "zolt-devices.exe", .thread_name = "zolt-devices",
     .before = "Start: %s", .before_line = 67, .after = "Stopped: %s", .after_line = 69},
    {ZOLT_OPERATION(devices2), .file_name = "zolt-devices2.exe", .thread_name = "zolt-devices2",
     .before = "Start: %s", .before_line = 90, .after = "Stopped: %s", .after_line = 92},
    {ZOLT_OPERATION(gatrel_messenger), .file_name = "gatrel-messenger.exe",
     .thread_name = "gmessenger"},
    {ZOLT_OPERATION(bridge), .file_name = "zolt-fornel.exe", .thread_name = "fornel"},
    {ZOLT_OPERATION(braskcs), .own_thread = true, .dir = d::zolt_cs, .file_name = "zolt-cs.exe",
     .thread_name = "zoltcs", .function = record_function::operation, .pause_ms = 500},
    {ZOLT_OPERATION(braskmonitor), .dir = d::zolt_cs, .file_name = "zolt-monitor.exe",
     .thread_name = "zoltmonitor"},
    {ZOLT_OPERATION(tocsa_cloud), .dir = d::zolt_cs, .file_name = "tocsa-cloud.exe",
     .thread_name = "tocsacloud"},
    {ZOLT_OPERATION(zolt_messenger), .dir = d::zolt_cs, .file_name = "zolt-messenger.exe",
     .thread_name = "zoltmess"},
    {ZOLT_OPERATION(braskinternet), .file_name = "zolt-internet.exe", .thread_name = "binternet"},
    {ZOLT_OPERATION(quelo_bridge), .file_name = "quelo-bridge.exe", .thread_name = "quelo-bridge"},
    {ZOLT_OPERATION(tocsa), .file_name = "tocsa.exe", .thread_name = "tocsa"},
    {ZOLT_OPERATION(rinda), .file_name = "rinda.exe", .thread_name = "rinda"},
    {ZOLT_OPERATION(halvo), .file_name = "halvo.exe", .thread_name = "halvo",
     .before = "Start: %s", .before_line = 262, .after = "Stoped: %s", .after_line = 264},
    // the updater: its keeper tests that the file is there, then the check
    // step tests that it may run
    {ZOLT_OPERATION(update), .kind = k::own, .dir = d::update, .file_name = "zolt-queloup.exe"},
    // the access server: its local program, or its cloud one (a plain loop
    // each, chosen once when the keeper starts)
    {ZOLT_OPERATION(gatrel), .choice = c::gatrel_local, .file_name = "gatrel-server.exe",
     .thread_name = "gserver", .trace = t::info},
    {ZOLT_OPERATION(gatrel), .choice = c::gatrel_cloud, .dir = d::zolt_cs,
     .file_name = "zolt-gatrel-server-cs.exe", .thread_name = "gserver", .trace = t::info},
    {ZOLT_OPERATION(gatrel_fcgi), .own_thread = true, .kind = k::own, .choice = c::fcgi,
     .file_name = "gatrel-fcgi.exe"},
    {ZOLT_OPERATION(brasknetwork), .kind = k::own, .file_name = "zolt-network.exe",
     .args = "-main"},
    // started by the run sequence itself, before every keeper, in haproxy mode
    {ZOLT_OPERATION(Run), .kind = k::own, .choice = c::haproxy, .file_name = "zolt-haproxy",
     .path = "/opt/BraskTecnologia/app/haproxy/bin/zolt-haproxy",
     .args = "-f /var/zolt/.etc/haproxy/haproxy-gatrel.conf"},
    {ZOLT_OPERATION(tkAsterisk), .kind = k::own, .choice = c::asterisk_layout,
     .file_name = kAsteriskName, .check = f::exists},
    // the VPN server and the VPN client, told apart by their arguments; the
    // server's keeper tests its configuration, the client's tests nothing
    {ZOLT_OPERATION(tkVpnServer), .kind = k::own, .choice = c::openvpn,
     .file_name = kOpenvpnName, .args = kVpnServerArgs, .check = f::exists,
     .tested_file = kVpnServerConfig},
    {ZOLT_OPERATION(wd_zolt_vpn), .kind = k::own, .choice = c::vpn_client,
     .file_name = kOpenvpnName, .check = f::none},
    // the web stack: nginx and php-fpm, one operation
    {ZOLT_OPERATION(httpd), .kind = k::own, .file_name = kNginxName, .path = kNginxExe,
     .check = f::exists},
    {ZOLT_OPERATION(httpd), .kind = k::own, .file_name = kPhpFpmName, .path = kPhpFpmExe, .check = f::exists},
    // the media program: in the cloud its cloud program, started again each
    // time it ends without a test (or, in haproxy mode, the ladder's first rung)
    {ZOLT_OPERATION(lumar), .own_thread = true, .kind = k::own, .choice = c::lumar_local,
     .file_name = "lumar.exe"},
    {ZOLT_OPERATION(lumar), .own_thread = true, .kind = k::own, .choice = c::lumar_cloud,
     .dir = d::zolt_cs, .file_name = "zolt-lumar-cs.exe", .check = f::none},
    // lumar2.exe runs under wine: the row's file is wine itself, and the
    // program must not be empty (a copy that has not finished)
    {ZOLT_OPERATION(lumar2), .kind = k::own, .file_name = "lumar2.exe", .path = kWineExe,
     .check = f::exists, .nonempty_file = kLumar2Program},
    {ZOLT_OPERATION(okalo), .kind = k::own, .choice = c::okalo_local, .file_name = "okalo.exe"},
    {ZOLT_OPERATION(okalo), .choice = c::okalo_cloud, .dir = d::zolt_cs,
     .file_name = "zolt-okalo-cs.exe", .thread_name = "zolt-okalo-cs", .trace = t::info},
    {ZOLT_OPERATION(okalolpr), .file_name = "okalolpr.exe", .thread_name = "okalolpr",
     .trace = t::info, .before = "...", .before_line = 135},
    // the messaging connector's companions, then its Node server
    {ZOLT_OPERATION(zolt_wpp), .dir = d::zolt_cs, .file_name = "zolt-wpp",
     .thread_name = "zolt-wpp", .before = "Start: %s", .before_line = 32,
     .after = "Stopped: %s", .after_line = 32},
    {ZOLT_OPERATION(zolt_wpp), .dir = d::zolt_cs, .file_name = "zolt-quelo-telegram.exe",
     .thread_name = "quelotelegram", .before = "Start: %s", .before_line = 33,
     .after = "Stopped: %s", .after_line = 33},
    {ZOLT_OPERATION(zolt_wpp), .dir = d::zolt_cs, .file_name = "zolt-wpp-ctw.exe",
     .thread_name = "braskwppctw", .before = "Start: %s", .before_line = 34,
     .after = "Stopped: %s", .after_line = 34},
    {ZOLT_OPERATION(zolt_wpp), .dir = d::zolt_cs, .file_name = "quelo-track-email.exe",
     .thread_name = "quelo-track-email.exe", .before = "Start: %s", .before_line = 35,
     .after = "Stopped: %s", .after_line = 35},
    // started by its start script, which the keeper does not test
    {ZOLT_OPERATION(zolt_wpp), .kind = k::own, .choice = c::wpp_server, .file_name = "node",
     .path = "/usr/bin/node", .check = f::none},
    // operations that keep no program of the table
    {ZOLT_OPERATION(LogClean), .kind = k::task},
    {ZOLT_OPERATION(tkLUMARs_CS), .kind = k::task},
};

#undef ZOLT_OPERATION

// The order in which the run sequence starts the operations.
inline constexpr operation_fn kStartOrder[] = {
    &W::devices2,       &W::tocsa,          &W::rinda,         &W::quelo_bridge,
    &W::braskcs,        &W::gatrel_fcgi,    &W::braskmonitor,  &W::tocsa_cloud,
    &W::zolt_messenger, &W::lumar,          &W::lumar2,        &W::halvo,
    &W::gatrel,         &W::gatrel_messenger, &W::httpd,       &W::bridge,
    &W::okalo,          &W::okalolpr,       &W::tkVpnServer,   &W::braskinternet,
    &W::brasknetwork,   &W::tkAsterisk,     &W::LogClean,      &W::wd_zolt_vpn,
    &W::update,         &W::devices,        &W::zolt_wpp,
};

// The console menu, in its order: the choice is the place in the list, and
// the line says it as printed.
struct menu_entry {
  operation_fn operation;
  const char* text;
};
inline constexpr menu_entry kMenu[] = {
    {&W::tocsa, " 1 - Tocsa\n"},
    {&W::rinda, " 2 - Rinda\n"},
    {&W::halvo, " 3 - Halvo\n"},
    {&W::gatrel, " 4 - Gatrel Server\n"},
    {&W::lumar, " 5 - Lumar CLIENT\n"},
    {&W::gatrel_fcgi, " 6 - Gatrel WebServer CLIENT\n"},
    {&W::tkLUMARs_CS, " 7 - cLUMAR CLOUD\n"},
    {&W::braskcs, " 8 - CLOUD WebServer\n"},
};

// The -stop-all kill list, by name: its two groups, each killed in its order.
// Beside the kept programs, other programs of the suite, of other
// installations and of the suite's other platform; the supervisor itself
// last.
inline constexpr const char* kStopWebAndMedia[] = {
    "zolt-cphp-cgi.exe", "zolt-Cpi-cgi.exe", "nginx.exe",  "zolt-nginx.exe", "iisexpress.exe",
    "halvo.exe",         "drapo2.exe",       "lanvix.exe", "lumar.exe",      "lumar2.exe",
    "tocsa.exe",         "rinda.exe",        "zolt-fornel.exe",
};
inline constexpr const char* kStopServers[] = {
    "gatrel-server.exe",     "gatrel-fcgi.exe",       "gatrel-ws.exe",
    "cloud.exe",             "gatrel-tasks.exe",      "gatrel-messenger.exe",
    "zolt-zumbra-c.exe",     "zolt-video-stream.exe", "okalo.exe",
    "okaloqr.exe",           "okalolpr.exe",          "okalofacial.exe",
    "okaloanalytic.exe",     "zolt-video.exe",        "tocsa-cloud.exe",
    "zolt-gatrel-server-cs.exe", "zolt-lumar-cs.exe", "zolt-okalo-cs.exe",
    "zolt-cs.exe",           "zolt-erp-server.exe",   "zolt-messenger.exe",
    "zolt-monitor.exe",      "zolt-internet.exe",     "zolt-devices.exe",
    "zolt-devices2.exe",     "zolt-wpp-ctw.exe",      "zolt-quelo-telegram.exe",
    "mattermost",            "quelo-track-email.exe", "zolt-wd.exe",
};

}  // namespace program_table

using program_table::kMenu;
using program_table::kStartOrder;
using program_table::kStopServers;
using program_table::kStopWebAndMedia;
using program_table::menu_entry;

// Every row, in the status view's order.
inline constexpr const program_row* programs_begin() { return program_table::kRows; }
inline constexpr const program_row* programs_end() {
  return program_table::kRows + sizeof program_table::kRows / sizeof program_table::kRows[0];
}

// Whether a row's operation is `operation`, decided by the compiler as the
// sameness of two template arguments rather than by comparing the member
// pointers: under the sanitizers' null check GCC cannot evaluate that
// comparison while it compiles.
template <operation_fn operation>
struct operation_tag {};
template <operation_fn operation, size_t row>
inline constexpr bool row_is_of =
    std::is_same_v<operation_tag<program_table::kRows[row].operation>, operation_tag<operation>>;

inline constexpr size_t kRowCount = sizeof program_table::kRows / sizeof program_table::kRows[0];

// The index of an operation's first row; kRowCount for none. (Indexes, not
// pointers: the null check cannot be evaluated while compiling either.)
template <operation_fn operation, size_t... row>
consteval size_t first_row_index(std::index_sequence<row...>) {
  size_t found = kRowCount;
  ((found = found != kRowCount ? found : row_is_of<operation, row> ? row : kRowCount), ...);
  return found;
}
template <operation_fn operation>
inline constexpr size_t kFirstRowIndex = first_row_index<operation>(std::make_index_sequence<kRowCount>());

// The first row of an operation, which speaks for its others in the orders
// (its name, whether it is a keeper loop); nullptr for an operation without one.
constexpr const program_row* first_row(operation_fn operation) {
  for (const program_row* row = programs_begin(); row != programs_end(); ++row)
    if (row->operation == operation) return row;
  return nullptr;
}

// The one row of `operation` that keeps a program and that `picks` accepts.
template <operation_fn operation, class Pick, size_t... row>
consteval const program_row& only_row(Pick picks, std::index_sequence<row...>) {
  size_t found = kRowCount;
  int count = 0;
  (((row_is_of<operation, row> && keeps_program(program_table::kRows[row]) &&
     picks(program_table::kRows[row]))
        ? (found = row, ++count)
        : 0),
   ...);
  if (count > 1) throw "two rows of this operation answer";
  if (count == 0) throw "no row of this operation keeps such a program";
  return program_table::kRows[found];
}

// The one row through which `operation` keeps a program under `choice`:
// resolved when the code is compiled, and a compile error when there is none
// or more than one.
template <operation_fn operation>
consteval const program_row& row_of(program_choice choice = program_choice::always) {
  return only_row<operation>([choice](const program_row& r) { return r.choice == choice; },
                             std::make_index_sequence<kRowCount>());
}

// The same for an operation whose rows differ in their program alone (httpd:
// nginx and php-fpm): its row of `file_name`.
template <operation_fn operation>
consteval const program_row& row_of(std::string_view file_name) {
  return only_row<operation>(
      [file_name](const program_row& r) { return r.file_name && file_name == r.file_name; },
      std::make_index_sequence<kRowCount>());
}

namespace program_table {

// Every operation of the orders has its rows; the rows of one operation
// agree on what the orders take from the first.
template <size_t... entry>
consteval bool start_order_has_rows(std::index_sequence<entry...>) {
  return ((kFirstRowIndex<kStartOrder[entry]> != kRowCount) && ...);
}
template <size_t... entry>
consteval bool menu_has_rows(std::index_sequence<entry...>) {
  return ((kFirstRowIndex<kMenu[entry].operation> != kRowCount) && ...);
}
template <size_t... row>
consteval bool rows_agree(std::index_sequence<row...>) {
  return ((kRows[kFirstRowIndex<kRows[row].operation>].own_thread == kRows[row].own_thread) && ...);
}
static_assert(start_order_has_rows(std::make_index_sequence<std::size(kStartOrder)>()) &&
                  menu_has_rows(std::make_index_sequence<std::size(kMenu)>()),
              "an operation of the start order or the menu has no row");
static_assert(rows_agree(std::make_index_sequence<kRowCount>()),
              "the rows of one operation disagree on their thread");

}  // namespace program_table

}  // namespace zolt
