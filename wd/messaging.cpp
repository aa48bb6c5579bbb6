// The messaging connector: the companion keepers, the Node server's keeper and
// the one request that opens the server's session.
#include "wd/messaging.h"

#include <nlohmann/json.hpp>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/net/http.h"
#include "utils/settings.h"
#include "utils/proc/history.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
#include "wd/supervisor.h"

namespace zolt {

namespace {
// Every record of the connector's threads carries the function text of the
// thread bodies started by zolt_wpp.
constexpr const char* kWppFn = "ZOLT::ZOLTWd::zolt_wpp()::<lambda()>";
using d = keeper_dir;
using t = start_trace;
}  // namespace

// service, thread name, directory, file, start trace (zolt_wpp writes one for
// all), record before (line), record after (line), own pause, function text
// (each row's records carry the row's own line)
const keeper_row kWppCompanions[4] = {
    {"zolt_wpp", "zolt-wpp", d::zolt_cs, "zolt-wpp", t::debug, "Start: %s", __LINE__, "Stopped: %s", __LINE__, 0, kWppFn},
    {"zolt_wpp", "quelotelegram", d::zolt_cs, "zolt-quelo-telegram.exe", t::debug, "Start: %s", __LINE__, "Stopped: %s", __LINE__, 0, kWppFn},
    {"zolt_wpp", "braskwppctw", d::zolt_cs, "zolt-wpp-ctw.exe", t::debug, "Start: %s", __LINE__, "Stopped: %s", __LINE__, 0, kWppFn},
    {"zolt_wpp", "quelo-track-email.exe", d::zolt_cs, "quelo-track-email.exe", t::debug, "Start: %s", __LINE__, "Stopped: %s", __LINE__, 0, kWppFn},
};

const char* read_wpp_settings(wpp_settings* out) {
  const nlohmann::json doc = read_provisioning();
  struct field {
    const char* key;
    const char* shown;
    std::string* value;
  };
  const field fields[] = {
      {"authorization", "wpp.authorization", &out->authorization},
      {"chatwoot_base_url", "wpp.chatwoot_base_url", &out->chatwoot_base_url},
      {"chatwoot_token", "wpp.chatwoot_token", &out->chatwoot_token},
  };
  // A value holding a line break would split the request's head (or is no
  // URL or token at all): it counts as missing, and is never shown.
  auto usable = [](const std::string& v) { return !v.empty() && v.find_first_of("\r\n") == std::string::npos; };
  const char* missing = nullptr;
  for (const field& f : fields)
    if ((!provisioning_get(doc, "wpp", f.key, f.value) || !usable(*f.value)) && !missing)
      missing = f.shown;
  return missing;
}

nlohmann::json start_session_body(const wpp_settings& settings) {
  nlohmann::json chat = {
      {"account_id", "1"},
      {"baseURL", settings.chatwoot_base_url},
      {"enable", true},
      {"inbox_id", "21"},
      {"token", settings.chatwoot_token},
  };
  return nlohmann::json{
      {"chatWoot", chat}, {"emitQrCode", true}, {"waitQrCode", true}, {"webhook", nullptr}};
}

void wpp_start_session() {
  u_sleep_s(kWppStartSessionDelayS);
  wpp_settings settings;
  if (const char* missing = read_wpp_settings(&settings)) {
    // the request would carry no credential: it is not sent
    ZLOG_FN(sev_error, kWppFn, __LINE__,
            "Configuracao ausente no arquivo de provisionamento %s: \"%s\"; start-session nao "
            "enviado",
            provisioning_path().c_str(), missing);
    return;
  }
  ZOLT::HttpClient http;
  http.AddHeader("Authorization", settings.authorization.c_str());
  http.PostJson(u_string(kWppStartSessionUrl), start_session_body(settings));
}

void wpp_server_pass() {
  ZLOG_FN(sev_info, kWppFn, __LINE__, "KILL ALL NODE");
  ZOLT::sSystem::KillAll("/usr/bin/node");
  u_sleep_ms(5000);
  ZOLT::sSystem::KillAll("node");
  u_sleep_ms(5000);
  ZLOG_FN(sev_info, kWppFn, __LINE__, "Start: %s", kWppServerScript);
  proc::run_program({"node", ""}, kWppServerScript);
  ZLOG_FN(sev_info, kWppFn, __LINE__, "Stopped: %s", kWppServerScript);
}

}  // namespace zolt

namespace ZOLT {

void ZOLTWd::zolt_wpp() {
  ZTRACE("zolt_wpp", __LINE__, "...");
  for (const zolt::keeper_row& row : zolt::kWppCompanions)
    zolt::start_thread_retrying(row.service, [&row] { zolt::keeper_loop(row); });
  if (!u_file_exists(zolt::kWppServerScript)) return;
  zolt::start_thread_retrying("zolt_wpp", [] { zolt::wpp_start_session(); });
  zolt::start_thread_retrying("zolt_wpp", [] {
    sSystem::SetThreadName("wppconn");
    for (;;) zolt::wpp_server_pass();
  });
}

}  // namespace ZOLT
