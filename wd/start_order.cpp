// The order in which the run sequence starts the keepers.
#include "wd/run_sequence.h"

namespace zolt {

namespace {

using W = ZOLT::ZOLTWd;
constexpr start_form op = start_form::operation;
constexpr start_form own = start_form::own_thread;

const start_step kStartOrder[] = {
    {"devices2", &W::devices2, op},
    {"tocsa", &W::tocsa, op},
    {"rinda", &W::rinda, op},
    {"quelo_bridge", &W::quelo_bridge, op},
    {"braskcs", &W::braskcs, own},
    {"gatrel_fcgi", &W::gatrel_fcgi, own},
    {"braskmonitor", &W::braskmonitor, op},
    {"tocsa_cloud", &W::tocsa_cloud, op},
    {"zolt_messenger", &W::zolt_messenger, op},
    {"lumar", &W::lumar, own},
    {"lumar2", &W::lumar2, op},
    {"halvo", &W::halvo, op},
    {"gatrel", &W::gatrel, op},
    {"gatrel_messenger", &W::gatrel_messenger, op},
    {"httpd", &W::httpd, op},
    {"bridge", &W::bridge, op},
    {"okalo", &W::okalo, op},
    {"okalolpr", &W::okalolpr, op},
    {"tkVpnServer", &W::tkVpnServer, op},
    {"braskinternet", &W::braskinternet, op},
    {"brasknetwork", &W::brasknetwork, op},
    {"tkAsterisk", &W::tkAsterisk, op},
    {"LogClean", &W::LogClean, op},
    {"wd_zolt_vpn", &W::wd_zolt_vpn, op},
    {"update", &W::update, op},
    {"devices", &W::devices, op},
    {"zolt_wpp", &W::zolt_wpp, op},
};

}  // namespace

const start_step* start_steps_begin() { return kStartOrder; }
const start_step* start_steps_end() { return kStartOrder + sizeof kStartOrder / sizeof kStartOrder[0]; }

}  // namespace zolt
