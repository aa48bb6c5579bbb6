// The messaging connector: the companion keepers, the Node server's keeper and
// the one request that opens the server's session.
#include "wd/messaging.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/net/http.h"
#include "utils/settings.h"
#include "utils/proc/book.h"
#include "utils/proc/keeper_step.h"
#include "utils/system.h"
#include "utils/thread.h"
#include "utils/log/trace.h"
#include "wd/keeper.h"
#include "wd/program_table.h"
#include "wd/supervisor.h"
#include "wd/wpp_peer.h"

namespace zolt {

namespace {
// Every record of the connector's threads carries the function text of the
// thread bodies started by zolt_wpp.
constexpr const char* kWppFn = "ZOLT::ZOLTWd::zolt_wpp()::<lambda()>";
#ifdef ZOLT_WPP_QUICK
// the test build: the request after 3 s, a refused listener tried every 2 s
constexpr int kSessionDelayS = 3;
constexpr int kPeerRetryS = 2;
#else
constexpr int kSessionDelayS = kWppStartSessionDelayS;
constexpr int kPeerRetryS = kWppPeerRetryS;
#endif
}  // namespace

std::vector<const program_row*> wpp_companions() {
  std::vector<const program_row*> rows;
  for (const program_row* row = programs_begin(); row != programs_end(); ++row)
    if (row->kind == keeper_kind::plain && row->operation == &ZOLT::ZOLTWd::zolt_wpp)
      rows.push_back(row);
  return rows;
}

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

long wpp_server_pid() {
  constexpr const program_row& node = row_of<&ZOLT::ZOLTWd::zolt_wpp>(program_choice::wpp_server);
  proc::history_file book;
  proc::current_history(&book);
  for (const keeper_state::keeper_record& k : book.keepers)
    if (k.state == keeper_state::phase::running && k.program == node.file_name && k.pid > 0)
      return k.pid;
  return 0;
}

wpp_session_result wpp_start_session_pass(wpp_peer_refusal& refusal) {
  wpp_settings settings;
  if (const char* missing = read_wpp_settings(&settings)) {
    // the request would carry no credential: it is not sent
    ZLOG_FN(sev_error, kWppFn, 77,
            "Configuracao ausente no arquivo de provisionamento %s: \"%s\"; start-session nao "
            "enviado",
            provisioning_path().c_str(), missing);
    return wpp_session_result::not_configured;
  }
  // The listeners before the connection and once it is made (before a byte
  // is sent): when both show the same trusted listeners, no one else could
  // bind the address in between, so the connection reached one of them.
  const long server = wpp_server_pid();
  const peer_judgement before = judge_local_peer(refusal.proc_root, kWppPort, server);
  std::string refused_owner, unchecked;
  bool refused = false;
  ZOLT::HttpClient http;
  http.requestTimeout = kWppRequestTimeoutMs;
  http.SetPeerCheck([&](u_string* why) {
    const peer_judgement now = judge_local_peer(refusal.proc_root, kWppPort, server);
    if (now.trusted && (before.inodes.empty() || now.inodes == before.inodes)) return true;
    // gone or another since the first look: changed during the connection
    refused_owner = now.trusted || (now.unchecked.empty() && now.owner.empty())
                        ? std::string("trocado durante a conexao")
                        : now.owner;
    unchecked = now.unchecked;
    refused = true;
    *why = "Ouvinte recusado: requisicao nao enviada";
    return false;
  });
  if (before.unchecked.empty() && !before.listening) {
    // nobody there yet (the server starting, or its port just freed by
    // someone who held it): the request waits for the server
    return wpp_session_result::no_listener;
  }
  if (!before.trusted) {
    refused_owner = before.owner;
    unchecked = before.unchecked;
  } else {
    http.AddHeader("Authorization", settings.authorization.c_str());
    http.PostJson(u_string(kWppStartSessionUrl), start_session_body(settings));
    if (!refused) {
      refusal.said.clear();
      return wpp_session_result::sent;
    }
  }
  // one record for a run of refusals for the same reason
  const std::string said = unchecked.empty() ? refused_owner : "?" + unchecked;
  if (said != refusal.said) {
    if (unchecked.empty())
      ZLOG_FN(sev_error, kWppFn, __LINE__,
              "start-session nao enviado: 127.0.0.1:%d escutado por %s, nem root nem o servidor "
              "iniciado (pid %ld); nova tentativa em %d s",
              kWppPort, refused_owner.c_str(), server, kPeerRetryS);
    else
      ZLOG_FN(sev_error, kWppFn, __LINE__,
              "start-session nao enviado: ouvintes de 127.0.0.1:%d nao verificados (%s); nova "
              "tentativa em %d s",
              kWppPort, unchecked.c_str(), kPeerRetryS);
  }
  refusal.said = said;
  return wpp_session_result::refused;
}

void wpp_start_session() {
  u_sleep_s(kSessionDelayS);
  wpp_peer_refusal refusal;
  for (;;) {
    const wpp_session_result r = wpp_start_session_pass(refusal);
    if (r == wpp_session_result::sent || r == wpp_session_result::not_configured) return;
    u_sleep_s(kPeerRetryS);
  }
}

void wpp_server_pass(proc::keeper& k) {
  constexpr const program_row& node = row_of<&ZOLT::ZOLTWd::zolt_wpp>(program_choice::wpp_server);
  ZLOG_FN(sev_info, kWppFn, 89, "KILL ALL NODE");
  ZOLT::sSystem::KillAll(node.path);
  u_sleep_ms(5000);
  ZOLT::sSystem::KillAll(node.file_name);
  u_sleep_ms(5000);
  ZLOG_FN(sev_info, kWppFn, 94, "Start: %s", kWppServerScript);
  proc::run_program(k, kWppServerScript);
  ZLOG_FN(sev_info, kWppFn, 96, "Stopped: %s", kWppServerScript);
}

}  // namespace zolt

namespace ZOLT {

void ZOLTWd::zolt_wpp() {
  ZTRACE("zolt_wpp", 104, "...");
  for (const zolt::program_row* row : zolt::wpp_companions())
    zolt::start_thread_retrying(row->service, [row] { zolt::keeper_loop(*row); });
  if (!u_file_exists(zolt::kWppServerScript)) return;
  zolt::start_thread_retrying("zolt_wpp", [] { zolt::wpp_start_session(); });
  zolt::start_thread_retrying("zolt_wpp", [] {
    sSystem::SetThreadName("wppconn");
    constexpr const zolt::program_row& node =
        zolt::row_of<&ZOLTWd::zolt_wpp>(zolt::program_choice::wpp_server);
    zolt::proc::keeper k({node.file_name, node.args, &node}, zolt::kWppServerScript,
                         node.path);
    for (;;) zolt::wpp_server_pass(k);
  });
}

}  // namespace ZOLT
