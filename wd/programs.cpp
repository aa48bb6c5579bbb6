// The table of programs: every program the daemon keeps, the operations that
// start them, and the ones only -stop-all ends.
#include <algorithm>
#include <cstring>

#include "wd/keeper.h"
#include "wd/services.h"
#include "wd/telephony.h"

namespace zolt {

namespace {

using W = ZOLT::ZOLTWd;
using d = keeper_dir;
using t = start_trace;
using c = program_choice;
using g = stop_group;
using k = keeper_kind;
using f = file_check;

// Every record of the messaging connector's threads carries the function
// text of the thread bodies zolt_wpp starts.
constexpr const char* kWppFn = "ZOLT::ZOLTWd::zolt_wpp()::<lambda()>";

// Kept programs first, in the status view's order, then the operations that
// keep no program, then the programs only -stop-all ends. A row names its
// operation's place in the run sequence's start order (`start_rank`) and in
// the console menu; the rows of one operation say the same.
const keeper_row kPrograms[] = {
    {.service = "devices", .operation = &W::devices, .start_rank = 26,
     .file_name = "zolt-devices.exe", .thread_name = "zolt-devices",
     .before = "Start: %s", .before_line = 67, .after = "Stopped: %s", .after_line = 69,
     .function_text = "ZOLT::ZOLTWd::devices()::<lambda()>", .stop = g::servers, .stop_place = 24},
    {.service = "devices2", .operation = &W::devices2, .start_rank = 1,
     .file_name = "zolt-devices2.exe", .thread_name = "zolt-devices2",
     .before = "Start: %s", .before_line = 90, .after = "Stopped: %s", .after_line = 92,
     .function_text = "ZOLT::ZOLTWd::devices2()::<lambda()>", .stop = g::servers, .stop_place = 25},
    {.service = "gatrel_messenger", .operation = &W::gatrel_messenger, .start_rank = 14,
     .file_name = "gatrel-messenger.exe", .thread_name = "gmessenger",
     .function_text = "ZOLT::ZOLTWd::gatrel_messenger()::<lambda()>", .stop = g::servers,
     .stop_place = 6},
    {.service = "bridge", .operation = &W::bridge, .start_rank = 16,
     .file_name = "zolt-fornel.exe", .thread_name = "fornel",
     .function_text = "ZOLT::ZOLTWd::bridge()::<lambda()>", .stop = g::web_and_media,
     .stop_place = 13},
    {.service = "braskcs", .operation = &W::braskcs, .start_rank = 5, .own_thread = true,
     .menu_place = 8, .menu_text = " 8 - CLOUD WebServer\n",
     .dir = d::zolt_cs, .file_name = "zolt-cs.exe", .thread_name = "zoltcs", .pause_ms = 500,
     .function_text = "void ZOLT::ZOLTWd::braskcs()", .stop = g::servers, .stop_place = 19},
    {.service = "braskmonitor", .operation = &W::braskmonitor, .start_rank = 7,
     .dir = d::zolt_cs, .file_name = "zolt-monitor.exe", .thread_name = "zoltmonitor",
     .function_text = "ZOLT::ZOLTWd::braskmonitor()::<lambda()>", .stop = g::servers,
     .stop_place = 22},
    {.service = "tocsa_cloud", .operation = &W::tocsa_cloud, .start_rank = 8,
     .dir = d::zolt_cs, .file_name = "tocsa-cloud.exe", .thread_name = "tocsacloud",
     .function_text = "ZOLT::ZOLTWd::tocsa_cloud()::<lambda()>", .stop = g::servers,
     .stop_place = 15},
    {.service = "zolt_messenger", .operation = &W::zolt_messenger, .start_rank = 9,
     .dir = d::zolt_cs, .file_name = "zolt-messenger.exe", .thread_name = "zoltmess",
     .function_text = "ZOLT::ZOLTWd::zolt_messenger()::<lambda()>", .stop = g::servers,
     .stop_place = 21},
    {.service = "braskinternet", .operation = &W::braskinternet, .start_rank = 20,
     .file_name = "zolt-internet.exe", .thread_name = "binternet",
     .function_text = "ZOLT::ZOLTWd::braskinternet()::<lambda()>", .stop = g::servers,
     .stop_place = 23},
    {.service = "quelo_bridge", .operation = &W::quelo_bridge, .start_rank = 4,
     .file_name = "quelo-bridge.exe", .thread_name = "quelo-bridge",
     .function_text = "ZOLT::ZOLTWd::quelo_bridge()::<lambda()>"},
    {.service = "tocsa", .operation = &W::tocsa, .start_rank = 2,
     .menu_place = 1, .menu_text = " 1 - Tocsa\n",
     .file_name = "tocsa.exe", .thread_name = "tocsa",
     .function_text = "ZOLT::ZOLTWd::tocsa()::<lambda()>", .stop = g::web_and_media,
     .stop_place = 11},
    {.service = "rinda", .operation = &W::rinda, .start_rank = 3,
     .menu_place = 2, .menu_text = " 2 - Rinda\n",
     .file_name = "rinda.exe", .thread_name = "rinda",
     .function_text = "ZOLT::ZOLTWd::rinda()::<lambda()>", .stop = g::web_and_media,
     .stop_place = 12},
    {.service = "halvo", .operation = &W::halvo, .start_rank = 12,
     .menu_place = 3, .menu_text = " 3 - Halvo\n",
     .file_name = "halvo.exe", .thread_name = "halvo",
     .before = "Start: %s", .before_line = 262, .after = "Stoped: %s", .after_line = 264,
     .function_text = "ZOLT::ZOLTWd::halvo()::<lambda()>", .stop = g::web_and_media,
     .stop_place = 6},
    // the updater: its keeper tests that the file is there, then the check
    // step tests that it may run
    {.service = "update", .operation = &W::update, .start_rank = 25,
     .kind = k::own, .dir = d::update, .file_name = "zolt-queloup.exe"},
    // the access server: its local program, or its cloud one (a plain loop
    // each, chosen once when the keeper starts)
    {.service = "gatrel", .operation = &W::gatrel, .start_rank = 13,
     .menu_place = 4, .menu_text = " 4 - Gatrel Server\n",
     .choice = c::gatrel_local, .file_name = "gatrel-server.exe", .thread_name = "gserver",
     .trace = t::info, .function_text = "ZOLT::ZOLTWd::gatrel()::<lambda()>",
     .stop = g::servers, .stop_place = 1},
    {.service = "gatrel", .operation = &W::gatrel, .start_rank = 13,
     .menu_place = 4, .menu_text = " 4 - Gatrel Server\n",
     .choice = c::gatrel_cloud, .dir = d::zolt_cs, .file_name = "zolt-gatrel-server-cs.exe",
     .thread_name = "gserver", .trace = t::info,
     .function_text = "ZOLT::ZOLTWd::gatrel()::<lambda()>", .stop = g::servers,
     .stop_place = 16},
    {.service = "gatrel_fcgi", .operation = &W::gatrel_fcgi, .start_rank = 6, .own_thread = true,
     .menu_place = 6, .menu_text = " 6 - Gatrel WebServer CLIENT\n",
     .kind = k::own, .choice = c::fcgi, .file_name = "gatrel-fcgi.exe", .stop = g::servers,
     .stop_place = 2},
    {.service = "brasknetwork", .operation = &W::brasknetwork, .start_rank = 21,
     .kind = k::own, .file_name = "zolt-network.exe", .args = "-main"},
    // started by the run sequence itself, before every keeper, in haproxy mode
    {.service = "Run", .kind = k::own, .choice = c::haproxy, .file_name = "zolt-haproxy",
     .path = "/opt/BraskTecnologia/app/haproxy/bin/zolt-haproxy",
     .args = "-f /var/zolt/.etc/haproxy/haproxy-gatrel.conf"},
    {.service = "tkAsterisk", .operation = &W::tkAsterisk, .start_rank = 22,
     .kind = k::own, .choice = c::asterisk_layout, .file_name = kAsteriskName,
     .check = f::exists},
    // the VPN server and the VPN client, told apart by their arguments; the
    // server's keeper tests its configuration, the client's tests nothing
    {.service = "tkVpnServer", .operation = &W::tkVpnServer, .start_rank = 19,
     .kind = k::own, .choice = c::openvpn, .file_name = kOpenvpnName, .args = kVpnServerArgs,
     .check = f::exists, .tested_file = kVpnServerConfig},
    {.service = "wd_zolt_vpn", .operation = &W::wd_zolt_vpn, .start_rank = 24,
     .kind = k::own, .choice = c::vpn_client, .file_name = kOpenvpnName, .check = f::none},
    {.service = "httpd", .operation = &W::httpd, .start_rank = 15,
     .kind = k::own, .file_name = kNginxName, .path = kNginxExe, .check = f::exists},
    {.service = "httpd", .operation = &W::httpd, .start_rank = 15,
     .kind = k::own, .file_name = kPhpFpmName, .path = kPhpFpmExe, .check = f::exists},
    // the media program: in the cloud its cloud program, started again each
    // time it ends without a test (or, in haproxy mode, the ladder's first rung)
    {.service = "lumar", .operation = &W::lumar, .start_rank = 10, .own_thread = true,
     .menu_place = 5, .menu_text = " 5 - Lumar CLIENT\n",
     .kind = k::own, .choice = c::lumar_local, .file_name = "lumar.exe", .stop = g::web_and_media,
     .stop_place = 9},
    {.service = "lumar", .operation = &W::lumar, .start_rank = 10, .own_thread = true,
     .menu_place = 5, .menu_text = " 5 - Lumar CLIENT\n",
     .kind = k::own, .choice = c::lumar_cloud, .dir = d::zolt_cs, .file_name = "zolt-lumar-cs.exe",
     .check = f::none, .stop = g::servers, .stop_place = 17},
    // lumar2.exe runs under wine: the row's file is wine itself, and the
    // program must not be empty (a copy that has not finished)
    {.service = "lumar2", .operation = &W::lumar2, .start_rank = 11,
     .kind = k::own, .file_name = "lumar2.exe", .path = kWineExe, .check = f::exists,
     .nonempty_file = kLumar2Program, .stop = g::web_and_media, .stop_place = 10},
    {.service = "okalo", .operation = &W::okalo, .start_rank = 17,
     .kind = k::own, .choice = c::okalo_local, .file_name = "okalo.exe", .stop = g::servers,
     .stop_place = 9},
    {.service = "okalo", .operation = &W::okalo, .start_rank = 17,
     .choice = c::okalo_cloud, .dir = d::zolt_cs, .file_name = "zolt-okalo-cs.exe",
     .thread_name = "zolt-okalo-cs", .trace = t::info,
     .function_text = "ZOLT::ZOLTWd::okalo()::<lambda()>", .stop = g::servers, .stop_place = 18},
    {.service = "okalolpr", .operation = &W::okalolpr, .start_rank = 18,
     .file_name = "okalolpr.exe", .thread_name = "okalolpr", .trace = t::info,
     .before = "...", .before_line = 135,
     .function_text = "ZOLT::ZOLTWd::okalolpr()::<lambda()>", .stop = g::servers,
     .stop_place = 11},
    // the messaging connector's companions, then its Node server
    {.service = "zolt_wpp", .operation = &W::zolt_wpp, .start_rank = 27,
     .dir = d::zolt_cs, .file_name = "zolt-wpp", .thread_name = "zolt-wpp",
     .before = "Start: %s", .before_line = 32, .after = "Stopped: %s", .after_line = 32,
     .function_text = kWppFn},
    {.service = "zolt_wpp", .operation = &W::zolt_wpp, .start_rank = 27,
     .dir = d::zolt_cs, .file_name = "zolt-quelo-telegram.exe", .thread_name = "quelotelegram",
     .before = "Start: %s", .before_line = 33, .after = "Stopped: %s", .after_line = 33,
     .function_text = kWppFn, .stop = g::servers, .stop_place = 27},
    {.service = "zolt_wpp", .operation = &W::zolt_wpp, .start_rank = 27,
     .dir = d::zolt_cs, .file_name = "zolt-wpp-ctw.exe", .thread_name = "braskwppctw",
     .before = "Start: %s", .before_line = 34, .after = "Stopped: %s", .after_line = 34,
     .function_text = kWppFn, .stop = g::servers, .stop_place = 26},
    {.service = "zolt_wpp", .operation = &W::zolt_wpp, .start_rank = 27,
     .dir = d::zolt_cs, .file_name = "quelo-track-email.exe",
     .thread_name = "quelo-track-email.exe",
     .before = "Start: %s", .before_line = 35, .after = "Stopped: %s", .after_line = 35,
     .function_text = kWppFn, .stop = g::servers, .stop_place = 29},
    // started by its start script, which the keeper does not test
    {.service = "zolt_wpp", .operation = &W::zolt_wpp, .start_rank = 27,
     .kind = k::own, .choice = c::wpp_server, .file_name = "node", .path = "/usr/bin/node",
     .check = f::none},
    // operations that keep no program of the table
    {.service = "LogClean", .operation = &W::LogClean, .start_rank = 23, .kind = k::task},
    {.service = "tkLUMARs_CS", .operation = &W::tkLUMARs_CS, .menu_place = 7,
     .menu_text = " 7 - cLUMAR CLOUD\n", .kind = k::task},
    // not kept: other programs of the suite, of other installations and of
    // the suite's other platform
    {.service = nullptr, .kind = k::none, .file_name = "zolt-cphp-cgi.exe", .stop = g::web_and_media, .stop_place = 1},
    {.service = nullptr, .kind = k::none, .file_name = "zolt-Cpi-cgi.exe", .stop = g::web_and_media, .stop_place = 2},
    {.service = nullptr, .kind = k::none, .file_name = "nginx.exe", .stop = g::web_and_media, .stop_place = 3},
    {.service = nullptr, .kind = k::none, .file_name = "zolt-nginx.exe", .stop = g::web_and_media, .stop_place = 4},
    {.service = nullptr, .kind = k::none, .file_name = "iisexpress.exe", .stop = g::web_and_media, .stop_place = 5},
    {.service = nullptr, .kind = k::none, .file_name = "drapo2.exe", .stop = g::web_and_media, .stop_place = 7},
    {.service = nullptr, .kind = k::none, .file_name = "lanvix.exe", .stop = g::web_and_media, .stop_place = 8},
    {.service = nullptr, .kind = k::none, .file_name = "gatrel-ws.exe", .stop = g::servers, .stop_place = 3},
    {.service = nullptr, .kind = k::none, .file_name = "cloud.exe", .stop = g::servers, .stop_place = 4},
    {.service = nullptr, .kind = k::none, .file_name = "gatrel-tasks.exe", .stop = g::servers, .stop_place = 5},
    {.service = nullptr, .kind = k::none, .file_name = "zolt-zumbra-c.exe", .stop = g::servers, .stop_place = 7},
    {.service = nullptr, .kind = k::none, .file_name = "zolt-video-stream.exe", .stop = g::servers, .stop_place = 8},
    {.service = nullptr, .kind = k::none, .file_name = "okaloqr.exe", .stop = g::servers, .stop_place = 10},
    {.service = nullptr, .kind = k::none, .file_name = "okalofacial.exe", .stop = g::servers, .stop_place = 12},
    {.service = nullptr, .kind = k::none, .file_name = "okaloanalytic.exe", .stop = g::servers, .stop_place = 13},
    {.service = nullptr, .kind = k::none, .file_name = "zolt-video.exe", .stop = g::servers, .stop_place = 14},
    {.service = nullptr, .kind = k::none, .file_name = "zolt-erp-server.exe", .stop = g::servers, .stop_place = 20},
    {.service = nullptr, .kind = k::none, .file_name = "mattermost", .stop = g::servers, .stop_place = 28},
    // the supervisor itself, last
    {.service = nullptr, .kind = k::none, .file_name = "zolt-wd.exe", .stop = g::servers, .stop_place = 30},
};

}  // namespace

// Returns the first row of the whole table. Together with programs_end it forms a half-open range
// that covers every row, including the rows at the end whose service is nullptr and which no
// operation keeps, so a caller that reads `service` from this range must allow for null.
const keeper_row* programs_begin() { return kPrograms; }
// The end pointer is one past the last row. The count comes from `sizeof` of the array over
// `sizeof` of one element, so it is fixed at compile time and grows by itself when a row is added
// to kPrograms.
const keeper_row* programs_end() { return kPrograms + sizeof kPrograms / sizeof kPrograms[0]; }

// `place` is a pointer to an int member of keeper_row, such as `&keeper_row::start_rank` or
// `&keeper_row::menu_place`. The result has one row per service, ordered by that member, so the
// same table gives both the start order and the console menu's order. For example, by start_rank
// it begins devices2 (1), tocsa (2), rinda (3), quelo_bridge (4), and ends devices (26), zolt_wpp
// (27).
std::vector<const keeper_row*> operations_by(int keeper_row::*place) {
  // This holds pointers into kPrograms, which has static storage. They stay valid for the life of
  // the program, and the caller must not free them.
  std::vector<const keeper_row*> rows;
  // The walk is in table order, and that order decides which of a service's rows stands for it.
  for (const keeper_row& row : kPrograms) {
    // A row whose chosen member is zero takes no place in this ordering and is left out. This
    // happens before the duplicate test, so a service's zero rows never block a later nonzero one.
    // For example, update has a start_rank but no menu_place, so it appears when ordering by
    // start_rank and is absent from the menu ordering.
    if (row.*place == 0) continue;
    // This is a linear scan of the rows kept so far, so the whole loop is quadratic in the number
    // of services. A service counts as known once any earlier row with a nonzero place and the
    // same service text was kept.
    const bool known = std::any_of(rows.begin(), rows.end(), [&row](const keeper_row* r) {
      // The comparison is by text content, not by pointer, so two rows with separately written but
      // equal service literals still count as one service.
      return std::strcmp(r->service, row.service) == 0;
    });
    // Only the first qualifying row of each service is kept. For example, gatrel has two rows that
    // both have menu_place 4, and the gatrel_local row, which comes first, is the one returned.
    // The gatrel_cloud row is skipped even though its file and directory differ.
    if (!known) rows.push_back(&row);
  }
  // A stable sort means that rows with equal places keep their table order. The places now in the
  // table are distinct for each ordering, so the tie case only matters if a later row repeats a
  // value.
  std::stable_sort(rows.begin(), rows.end(), [place](const keeper_row* a, const keeper_row* b) {
    // The order is ascending by the chosen member, so the smallest rank or menu number comes
    // first.
    return a->*place < b->*place;
  });
  // The result is returned by value, and each call builds a new vector and sorts it again.
  return rows;
}

// This finds the row of a service that runs under the plain keeper kind. Rows of kind own, task or
// none are never returned. When several plain rows share a service, the first in table order wins.
const keeper_row* find_keeper(const char* service) {
  for (const keeper_row& row : kPrograms)
    if (row.kind == keeper_kind::plain && std::strcmp(row.service, service) == 0) return &row;
  // It returns nullptr when no plain row carries that service text. Callers must test for this
  // before using the row.
  return nullptr;
}

// This finds the row of one concrete program among the alternatives a service can start, such as
// its local program or its cloud one. For example, find_program("lumar",
// program_choice::lumar_cloud) gives the zolt-lumar-cs.exe row in the zolt_cs directory, and
// lumar_local gives lumar.exe. The tests run left to right and stop at the first that fails, so
// `strcmp` on the service runs only for rows that pass keeps_program and have the requested
// choice.
const keeper_row* find_program(const char* service, program_choice choice) {
  for (const keeper_row& row : kPrograms)
    if (keeps_program(row) && row.choice == choice &&
        std::strcmp(row.service, service) == 0)
      return &row;
  // It returns nullptr when no row matches all three tests, for example for a choice that the
  // named service has no row for.
  return nullptr;
}

}  // namespace zolt
