// The messaging connector: four companion programs of the suite, and the
// Node server that speaks to the messaging network with its local HTTP
// interface, opened once per supervisor run.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "wd/program_row.h"

namespace zolt {

namespace proc {
class keeper;
}

// The companion keepers' rows of the table of programs, in their start order.
std::vector<const program_row*> wpp_companions();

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

// The request goes only to a listener of root's or of the server the daemon
// started (wd/wpp_peer.h); the whole request (connect, send, reply) has one
// deadline besides each read's own 10 s.
constexpr int kWppPort = 21466;
constexpr int kWppRequestTimeoutMs = 30000;
constexpr int kWppPeerRetryS = 10;

// The pid of the server the keeper started and runs now (0: none).
long wpp_server_pid();

enum class wpp_session_result {
  sent,            // the request was made (its reply or its failure dropped)
  not_configured,  // a setting is missing: nothing sent, nothing tried again
  refused,         // someone else listens on the port: nothing sent
  no_listener,     // nobody listens yet: nothing sent
};
// What a run of refusals has said so far.
struct wpp_peer_refusal {
  const char* proc_root = "/proc";
  std::string said;  // the owner, or why the check failed, last named in a record; empty: none
};
// One try at the request: the settings, who listens, then the request. A
// listener that is neither root's nor held by the server the daemon started
// gets nothing; one error record names it, until another owner refuses or a
// request goes out. A check that cannot be made (the kernel's socket
// diagnostics unavailable, the holders not found within their budget) sends
// nothing either, with one record for a run of the same reason. With nobody
// listening nothing is sent either, and nothing said: the server may still be
// starting (or may only now be able to bind the port another held).
wpp_session_result wpp_start_session_pass(wpp_peer_refusal& refusal);

// The start-session thread's body: waits 180 s, then tries every 10 s until
// the request is sent to a trusted listener (its reply, or its failure,
// dropped) or a setting is missing (which is logged, and nothing sent).
void wpp_start_session();

// One pass of the server keeper `k` (node, its file the start script): every
// Node process killed (by path, then by name, 5 s after each), then the start
// script until the server ends.
void wpp_server_pass(proc::keeper& k);

}  // namespace zolt
