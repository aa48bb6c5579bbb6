// The messaging connector: four companion programs of the suite, and the
// Node server that speaks to the messaging network with its local HTTP
// interface, opened once per supervisor run.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "wd/keeper.h"

namespace zolt {

// The companion keepers' rows of the table of programs, in their start order.
std::vector<const keeper_row*> wpp_companions();

// The server's start script; the server and its session are started only when
// it can be opened.
constexpr const char* kWppServerScript = "/zolt/app/zolt-cs/wppconnect-server/run.sh";
constexpr const char* kWppStartSessionUrl = "http://127.0.0.1:21466/api/4720315968/start-session";
constexpr int kWppStartSessionDelayS = 180;

// What the start-session request needs from the provisioning file's "wpp"
// object. Secrets: never logged or shown.
struct wpp_settings {
  std::string authorization;      // the whole header value, "Bearer ..."
  std::string chatwoot_base_url;  // the chat platform on the local network
  std::string chatwoot_token;
};
// Reads them; returns the dotted name of the first setting that is missing,
// empty or holds a CR or LF ("wpp.authorization", ...), or nullptr when every
// one is there.
const char* read_wpp_settings(wpp_settings* out);

// The request's body; it is sent as zolt::http::json_text writes it, every
// object's members in name order.
nlohmann::json start_session_body(const wpp_settings& settings);

// The start-session thread's body: waits 180 s, then sends the one request
// (or, a setting missing, logs which and sends nothing). The reply is dropped.
void wpp_start_session();

// One pass of the server keeper: every Node process killed (by path, then
// by name, 5 s after each), then the start script until the server ends.
void wpp_server_pass();

}  // namespace zolt
