// Stop-all: every program of the suite, killed by name.
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/proc/shell.h"
#include "utils/system.h"
#include "wd/modes.h"

namespace zolt {

namespace {

const char* const kWebAndMedia[] = {
    "zolt-cphp-cgi.exe", "zolt-Cpi-cgi.exe", "nginx.exe",  "zolt-nginx.exe", "iisexpress.exe",
    "halvo.exe",         "drapo2.exe",       "lanvix.exe", "lumar.exe",      "lumar2.exe",
    "tocsa.exe",         "rinda.exe",        "zolt-fornel.exe"};

const char* const kServers[] = {
    "gatrel-server.exe",     "gatrel-fcgi.exe",        "gatrel-ws.exe",
    "cloud.exe",             "gatrel-tasks.exe",       "gatrel-messenger.exe",
    "zolt-zumbra-c.exe",     "zolt-video-stream.exe",  "okalo.exe",
    "okaloqr.exe",           "okalolpr.exe",           "okalofacial.exe",
    "okaloanalytic.exe",     "zolt-video.exe",         "tocsa-cloud.exe",
    "zolt-gatrel-server-cs.exe", "zolt-lumar-cs.exe",  "zolt-okalo-cs.exe",
    "zolt-cs.exe",           "zolt-erp-server.exe",    "zolt-messenger.exe",
    "zolt-monitor.exe",      "zolt-internet.exe",      "zolt-devices.exe",
    "zolt-devices2.exe",     "zolt-wpp-ctw.exe",       "zolt-quelo-telegram.exe",
    "mattermost",            "quelo-track-email.exe",  "zolt-wd.exe"};

}  // namespace

void stop_all() {
  ZOLT::sConsole::Print("Parando ZOLT-WD\n");
  // the service-control command of the suite's other platform; here the
  // shell only reports that it does not exist
  shell().run("sc stop zolt-wd");
  u_sleep_ms(100);
  ZOLT::sConsole::Print("Parando ZOLT-HALVO\n");
  for (const char* name : kWebAndMedia) ZOLT::sSystem::KillAll(name);
  ZOLT::sConsole::Print("Parando ZOLT-GATREL-SERVER\n");
  for (const char* name : kServers) ZOLT::sSystem::KillAll(name);
}

}  // namespace zolt
