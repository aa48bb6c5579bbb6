// The table of programs: every program the daemon keeps, and the ones only
// -stop-all ends.
#include <cstdio>
#include <cstring>

#include "wd/keeper.h"
#include "wd/ladder.h"
#include "wd/services.h"
#include "wd/telephony.h"

namespace zolt {

namespace {

using d = keeper_dir;
using t = start_trace;
using c = program_choice;
using g = stop_group;

// Every record of the messaging connector's threads carries the function
// text of the thread bodies zolt_wpp starts.
constexpr const char* kWppFn = "ZOLT::ZOLTWd::zolt_wpp()::<lambda()>";

// A plain row with its place in the kill list.
constexpr keeper_row plain(keeper_row row, g group = g::none, int place = 0) {
  row.stop = group;
  row.stop_place = place;
  return row;
}
// A program kept by a keeper of its own, in `dir` or at a fixed `path`.
constexpr keeper_row own(const char* service, const char* name, d dir, const char* path,
                         const char* args, c choice, g group = g::none, int place = 0) {
  keeper_row row{service, nullptr, dir,     name, t::debug, nullptr,
                 0,       nullptr, 0,       0,    nullptr};
  row.kind = keeper_kind::own;
  row.path = path;
  row.args = args;
  row.choice = choice;
  row.stop = group;
  row.stop_place = place;
  return row;
}
// A program the daemon does not keep; -stop-all ends it.
constexpr keeper_row stop_only(const char* name, g group, int place) {
  keeper_row row = own(nullptr, name, d::app_bin, nullptr, "", c::always, group, place);
  row.kind = keeper_kind::none;
  return row;
}

// plain rows: service, thread name, directory, file, start trace, record
// before (line), record after (line), own pause, records' function text
const keeper_row kPrograms[] = {
    plain({"devices", "zolt-devices", d::app_bin, "zolt-devices.exe", t::debug, "Start: %s", 67,
           "Stopped: %s", 69, 0, "ZOLT::ZOLTWd::devices()::<lambda()>"},
          g::servers, 24),
    plain({"devices2", "zolt-devices2", d::app_bin, "zolt-devices2.exe", t::debug, "Start: %s",
           90, "Stopped: %s", 92, 0, "ZOLT::ZOLTWd::devices2()::<lambda()>"},
          g::servers, 25),
    plain({"gatrel_messenger", "gmessenger", d::app_bin, "gatrel-messenger.exe", t::debug,
           nullptr, 0, nullptr, 0, 0, "ZOLT::ZOLTWd::gatrel_messenger()::<lambda()>"},
          g::servers, 6),
    plain({"bridge", "fornel", d::app_bin, "zolt-fornel.exe", t::debug, nullptr, 0, nullptr, 0, 0,
           "ZOLT::ZOLTWd::bridge()::<lambda()>"},
          g::web_and_media, 13),
    plain({"braskcs", "zoltcs", d::zolt_cs, "zolt-cs.exe", t::debug, nullptr, 0, nullptr, 0, 500,
           "void ZOLT::ZOLTWd::braskcs()"},
          g::servers, 19),
    plain({"braskmonitor", "zoltmonitor", d::zolt_cs, "zolt-monitor.exe", t::debug, nullptr, 0,
           nullptr, 0, 0, "ZOLT::ZOLTWd::braskmonitor()::<lambda()>"},
          g::servers, 22),
    plain({"tocsa_cloud", "tocsacloud", d::zolt_cs, "tocsa-cloud.exe", t::debug, nullptr, 0,
           nullptr, 0, 0, "ZOLT::ZOLTWd::tocsa_cloud()::<lambda()>"},
          g::servers, 15),
    plain({"zolt_messenger", "zoltmess", d::zolt_cs, "zolt-messenger.exe", t::debug, nullptr, 0,
           nullptr, 0, 0, "ZOLT::ZOLTWd::zolt_messenger()::<lambda()>"},
          g::servers, 21),
    plain({"braskinternet", "binternet", d::app_bin, "zolt-internet.exe", t::debug, nullptr, 0,
           nullptr, 0, 0, "ZOLT::ZOLTWd::braskinternet()::<lambda()>"},
          g::servers, 23),
    plain({"quelo_bridge", "quelo-bridge", d::app_bin, "quelo-bridge.exe", t::debug, nullptr, 0,
           nullptr, 0, 0, "ZOLT::ZOLTWd::quelo_bridge()::<lambda()>"}),
    plain({"tocsa", "tocsa", d::app_bin, "tocsa.exe", t::debug, nullptr, 0, nullptr, 0, 0,
           "ZOLT::ZOLTWd::tocsa()::<lambda()>"},
          g::web_and_media, 11),
    plain({"rinda", "rinda", d::app_bin, "rinda.exe", t::debug, nullptr, 0, nullptr, 0, 0,
           "ZOLT::ZOLTWd::rinda()::<lambda()>"},
          g::web_and_media, 12),
    plain({"halvo", "halvo", d::app_bin, "halvo.exe", t::debug, "Start: %s", 262, "Stoped: %s",
           264, 0, "ZOLT::ZOLTWd::halvo()::<lambda()>"},
          g::web_and_media, 6),
    own("update", "zolt-queloup.exe", d::update, nullptr, "", c::always),
    // the access server: its local program, or its cloud one (a plain loop
    // each, chosen once when the keeper starts)
    [] {
      keeper_row row = plain({"gatrel", "gserver", d::app_bin, "gatrel-server.exe", t::info,
                              nullptr, 0, nullptr, 0, 0, "ZOLT::ZOLTWd::gatrel()::<lambda()>"},
                             g::servers, 1);
      row.choice = c::gatrel_local;
      return row;
    }(),
    [] {
      keeper_row row =
          plain({"gatrel", "gserver", d::zolt_cs, "zolt-gatrel-server-cs.exe", t::info, nullptr, 0,
                 nullptr, 0, 0, "ZOLT::ZOLTWd::gatrel()::<lambda()>"},
                g::servers, 16);
      row.choice = c::gatrel_cloud;
      return row;
    }(),
    own("gatrel_fcgi", "gatrel-fcgi.exe", d::app_bin, nullptr, "", c::fcgi, g::servers, 2),
    own("brasknetwork", "zolt-network.exe", d::app_bin, nullptr, "-main", c::always),
    // started by the run sequence itself, before every keeper, in haproxy mode
    own("Run", "zolt-haproxy", d::app_bin, "/opt/BraskTecnologia/app/haproxy/bin/zolt-haproxy",
        "-f /var/zolt/.etc/haproxy/haproxy-gatrel.conf", c::always),
    own("tkAsterisk", kAsteriskName, d::app_bin, nullptr, "", c::asterisk_layout),
    // the VPN server and the VPN client, told apart by their configuration
    own("tkVpnServer", kOpenvpnName, d::app_bin, nullptr, kVpnServerArgs, c::openvpn),
    own("wd_zolt_vpn", kOpenvpnName, d::app_bin, nullptr, "", c::vpn_client),
    own("httpd", kNginxName, d::app_bin, kNginxExe, "", c::always),
    own("httpd", kPhpFpmName, d::app_bin, kPhpFpmExe, "", c::always),
    own("lumar", "lumar.exe", d::app_bin, nullptr, "", c::lumar_local, g::web_and_media, 9),
    own("lumar", "zolt-lumar-cs.exe", d::zolt_cs, nullptr, "", c::lumar_cloud, g::servers,
        17),
    // lumar2.exe runs under wine: the row's file is wine itself
    own("lumar2", "lumar2.exe", d::app_bin, kWineExe, "", c::always, g::web_and_media, 10),
    own("okalo", "okalo.exe", d::app_bin, nullptr, "", c::okalo_local, g::servers, 9),
    [] {
      keeper_row row = plain({"okalo", "zolt-okalo-cs", d::zolt_cs, "zolt-okalo-cs.exe", t::info,
                              nullptr, 0, nullptr, 0, 0, "ZOLT::ZOLTWd::okalo()::<lambda()>"},
                             g::servers, 18);
      row.choice = c::okalo_cloud;
      return row;
    }(),
    plain({"okalolpr", "okalolpr", d::app_bin, "okalolpr.exe", t::info, "...", 135, nullptr, 0, 0,
           "ZOLT::ZOLTWd::okalolpr()::<lambda()>"},
          g::servers, 11),
    // the messaging connector's companions, then its Node server
    plain({"zolt_wpp", "zolt-wpp", d::zolt_cs, "zolt-wpp", t::debug, "Start: %s", 32,
           "Stopped: %s", 32, 0, kWppFn}),
    plain({"zolt_wpp", "quelotelegram", d::zolt_cs, "zolt-quelo-telegram.exe", t::debug,
           "Start: %s", 33, "Stopped: %s", 33, 0, kWppFn},
          g::servers, 27),
    plain({"zolt_wpp", "braskwppctw", d::zolt_cs, "zolt-wpp-ctw.exe", t::debug, "Start: %s", 34,
           "Stopped: %s", 34, 0, kWppFn},
          g::servers, 26),
    plain({"zolt_wpp", "quelo-track-email.exe", d::zolt_cs, "quelo-track-email.exe", t::debug,
           "Start: %s", 35, "Stopped: %s", 35, 0, kWppFn},
          g::servers, 29),
    own("zolt_wpp", "node", d::app_bin, "/usr/bin/node", "", c::wpp_server),
    // not kept: other programs of the suite, of other installations and of
    // the suite's other platform
    stop_only("zolt-cphp-cgi.exe", g::web_and_media, 1),
    stop_only("zolt-Cpi-cgi.exe", g::web_and_media, 2),
    stop_only("nginx.exe", g::web_and_media, 3),
    stop_only("zolt-nginx.exe", g::web_and_media, 4),
    stop_only("iisexpress.exe", g::web_and_media, 5),
    stop_only("drapo2.exe", g::web_and_media, 7),
    stop_only("lanvix.exe", g::web_and_media, 8),
    stop_only("gatrel-ws.exe", g::servers, 3),
    stop_only("cloud.exe", g::servers, 4),
    stop_only("gatrel-tasks.exe", g::servers, 5),
    stop_only("zolt-zumbra-c.exe", g::servers, 7),
    stop_only("zolt-video-stream.exe", g::servers, 8),
    stop_only("okaloqr.exe", g::servers, 10),
    stop_only("okalofacial.exe", g::servers, 12),
    stop_only("okaloanalytic.exe", g::servers, 13),
    stop_only("zolt-video.exe", g::servers, 14),
    stop_only("zolt-erp-server.exe", g::servers, 20),
    stop_only("mattermost", g::servers, 28),
    // the supervisor itself, last
    stop_only("zolt-wd.exe", g::servers, 30),
};

// The rungs of a ladder that the memory allows, each an instance.
void add_ladder(std::vector<kept_instance>& out, const keeper_row& row, const std::string& path,
                const ladder_rung* rungs, size_t count, uint64_t memory) {
  for (size_t i = 0; i < count; ++i) {
    if (rungs[i].more_than != 0 && !(memory > rungs[i].more_than)) continue;
    char args[64];
    std::snprintf(args, sizeof args, rungs[i].args_format, rungs[i].port);
    out.push_back({&row, path, args, rungs[i].port});
  }
}

// Whether a keeper uses a row under the settings, and whether as the rungs
// of a ladder (`count` of `rungs`, as the memory allows).
struct program_use {
  bool used;
  const ladder_rung* rungs = nullptr;
  size_t count = 0;
};
program_use use_of(const keeper_row& row, const program_settings& s) {
  const program_use one{true}, none{false};
  if (row.kind == keeper_kind::none) return none;
  switch (row.choice) {
    case c::gatrel_local:
      return s.cloud_gatrel_server ? none : one;
    case c::gatrel_cloud:
      return s.cloud_gatrel_server ? one : none;
    case c::fcgi:
      return s.haproxy_mode ? program_use{true, kGatrelFcgiRungs, 4} : one;
    case c::lumar_local:
      return s.cloud_lumar ? none : s.haproxy_mode ? program_use{true, kLumarRungs, 4} : one;
    case c::lumar_cloud:
      return !s.cloud_lumar ? none : s.haproxy_mode ? program_use{true, kLumarRungs, 1} : one;
    case c::okalo_local:
      return s.cloud_okalo ? none : one;
    case c::okalo_cloud:
      return s.cloud_okalo ? one : none;
    case c::wpp_server:
      return s.wpp_server ? one : none;
    case c::always:
    case c::asterisk_layout:
    case c::openvpn:
    case c::vpn_client:
      break;
  }
  return one;
}

}  // namespace

const keeper_row* programs_begin() { return kPrograms; }
const keeper_row* programs_end() { return kPrograms + sizeof kPrograms / sizeof kPrograms[0]; }

const keeper_row* find_keeper(const char* service) {
  for (const keeper_row& row : kPrograms)
    if (row.kind == keeper_kind::plain && std::strcmp(row.service, service) == 0) return &row;
  return nullptr;
}

const keeper_row* find_program(const char* service, program_choice choice) {
  for (const keeper_row& row : kPrograms)
    if (row.kind != keeper_kind::none && row.choice == choice &&
        std::strcmp(row.service, service) == 0)
      return &row;
  return nullptr;
}

std::vector<kept_instance> kept_instances(const program_settings& s) {
  std::vector<kept_instance> out;
  for (const keeper_row& row : kPrograms) {
    const program_use use = use_of(row, s);
    if (!use.used) continue;
    std::string path = keeper_path(row, s.bin_dir.c_str()).str();
    if (row.choice == c::asterisk_layout) path = s.asterisk_exe;
    if (row.choice == c::openvpn || row.choice == c::vpn_client) path = s.openvpn;
    if (use.rungs)
      add_ladder(out, row, path, use.rungs, use.count, s.memory_bytes);
    else
      out.push_back({&row, path, row.choice == c::vpn_client ? s.vpn_client_args : row.args});
  }
  return out;
}

}  // namespace zolt
