// The VPN client: keeps one OpenVPN client connection running from the VPN
// entry of the provisioning file, and restarts it when the entry changes or is
// withdrawn (a watcher thread per connection polls the entry every 60 s).
//
// OpenVPN is the client's own child, waited for by its pid, its output sent
// to /dev/null: what its scripts leave running holds nothing here. Before each
// start the client looks for an OpenVPN already on the connection's file (one
// gone to the background with "daemon"). The watcher ends only the client's
// own OpenVPN, by pid and by the configuration directory in its command
// line, each copy signalled through a pidfd opened as it was found (a pid
// handed out again meanwhile is never signalled); the VPN server's runs on.
//
// The entry's text is a whole client configuration with its private keys: it
// is written only into a 0700 directory of root's, reached without following
// a link, as a 0600 file, removed when the connection ends, and never written
// to the log or the console.
//
// The client's files (wd/vpn_client/): the entry, the private folder, the
// main loop, one connection's OpenVPN, ending it, and the watcher.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/string.h"
#include "utils/unique_fd.h"
#include "wd/plan.h"

namespace zolt {

// What the provisioning document says about the VPN entry
// ({"vpn": {"id": <int>, "config": "<text>"}}).
struct vpn_entry {
  std::string text;   // empty when there is no usable entry
  int id = 0;         // 0 when there is no usable entry
  std::string fault;  // a key of the wrong type, worded for the error record
};
// Pure: an empty text or the number 0 is no entry; so is a wrong type, which
// also sets `fault` (never quoting the values).
vpn_entry parse_vpn_entry(const nlohmann::json& doc);

// Where the client reads and writes.
struct vpn_client_env {
  std::function<nlohmann::json()> read_provisioning;  // the document, or null
  std::string config_dir;          // ends in "/"; made 0700
  std::string system_client_conf;  // the system service's own client configuration
  // The client's row as the keeper of a connection takes it (empty: the plan
  // in force's entry, wd/plan.h): the program it looks up and starts, with
  // its arguments and its row, and the OpenVPN it counts.
  std::function<kept_instance()> plan_entry;
};
// The provisioning file, "/var/zolt/.data/vpn/" and "/etc/openvpn/client.conf".
vpn_client_env default_vpn_client_env();
// The client's arguments as the status view and the history name it: every
// connection's configuration file lies in `config_dir`. An OpenVPN whose
// command line holds "openvpn " and these is the client's own.
std::string vpn_client_args(const std::string& config_dir);

// What one connection's two threads share, under `lock`. Each field has one
// writer: the main thread the child, the watcher everything else.
struct vpn_link {
  std::mutex lock;
  std::condition_variable ended;  // the watcher is done
  // The OpenVPN the main thread started and has not yet waited for (0: none).
  long child = 0;
  // Why the connection stops ("ERRO. CERTIFICADO ..."), once the watcher has
  // decided; from then on no OpenVPN is started for it.
  const char* reason = nullptr;
  // The entry fault the watcher logged last, handed back with the reason so
  // the main thread does not log it again.
  std::string fault;
  // The watcher has ended the connection's OpenVPN and returns.
  bool done = false;
};

}  // namespace zolt

class runVpn {
 public:
  runVpn();
  explicit runVpn(zolt::vpn_client_env env);
  runVpn(const runVpn&) = delete;
  runVpn& operator=(const runVpn&) = delete;

  // Starts the client's thread ("vpn", running run_01) and returns at once.
  void run();
  // The client's main loop: run_pass for ever.
  [[noreturn]] void run_01();
  // One turn of the main loop: no entry, a trace and 30 s; otherwise one
  // connection, returning once its watcher has stopped it and ended.
  void run_pass();

  // Refreshes `provisioning` from the file; returns the entry's text and sets
  // `id` (empty and 0 when there is no usable entry).
  u_string getCert(nlohmann::json& provisioning, int& id);
  // Runs "openvpn --config <path>" again and again until the connection's
  // watcher stops it.
  void run_Vpn(const char* config_path);
  // The watcher of one connection (its own thread): compares the entry with
  // `applied` every 60 s in variables of its own, and when it changes or goes
  // hands `link` the reason, ends the connection's OpenVPN and returns.
  // `fault` is the entry fault logged last when the connection began.
  void monitorCertChanges(std::shared_ptr<zolt::vpn_link> link, u_string applied, std::string fault);

 private:
  void stop_system_client(const u_string& text);
  // Writes the current text as the folder's file `name` (config_path_);
  // returns the folder, held for the connection, or none when it is refused
  // (one error record says why; OpenVPN then fails on the missing file).
  zolt::unique_fd write_config(const std::string& name);
  void remove_config(const zolt::unique_fd& folder, const std::string& name);
  void wait_for_watcher();
  // The entry, as getCert reads it, for either thread: a fault is logged
  // when it is not `last_fault`, which then holds it.
  u_string read_entry(nlohmann::json& provisioning, int& id, std::string& last_fault) const;
  // Ends the client's own OpenVPN: `link`'s child, when there is one, and
  // every other OpenVPN on a file of the configuration directory (one gone
  // to the background, or left by an earlier connection). Never the VPN
  // server's, nor anything a connection's scripts left running.
  void end_own_openvpn(zolt::vpn_link* link) const;
  bool stopping() const;

  // Set at construction, read by both threads.
  const zolt::vpn_client_env env_;
  // The main thread's alone.
  int entry_id_ = 0;
  u_string current_text_;
  u_string applied_text_;
  u_string config_path_;
  nlohmann::json provisioning_;
  std::string last_fault_;  // the entry fault logged last, so it is logged once
  std::shared_ptr<zolt::vpn_link> link_;  // the connection under way
};
