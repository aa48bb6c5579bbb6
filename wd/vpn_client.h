// The VPN client: keeps one OpenVPN client connection running from the VPN
// entry of the provisioning file, and restarts it when the entry changes or is
// withdrawn (a watcher thread per connection polls the entry every 60 s).
//
// The entry's text is a whole client configuration with its private keys: it
// is written only into a 0700 directory as a 0600 file, removed when the
// connection ends, and never written to the log or the console.
#pragma once

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/string.h"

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
};
// The provisioning file, "/var/zolt/.data/vpn/" and "/etc/openvpn/client.conf".
vpn_client_env default_vpn_client_env();
// The client's arguments as the status view and the history name it: every
// connection's configuration file lies in `config_dir`.
std::string vpn_client_args(const std::string& config_dir);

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
  // Runs "openvpn --config <path>" again and again until a stop is requested.
  void run_Vpn(const char* config_path);
  // The watcher of one connection (its own thread).
  void monitorCertChanges();

 private:
  void stop_system_client(const u_string& text);
  void write_config();

  zolt::vpn_client_env env_;
  int entry_id_ = 0;
  u_string current_text_;
  u_string applied_text_;
  u_string config_path_;
  nlohmann::json provisioning_;
  std::string last_fault_;  // the entry fault logged last, so it is logged once
  // Set by the watcher; the main thread reads it after each OpenVPN run.
  std::atomic<bool> stop_{false};
  // Set by the main thread once it has seen the stop: until then the watcher
  // keeps the connection's OpenVPN down.
  std::atomic<bool> stop_seen_{false};
  // A watcher exists: the next connection waits for it to end.
  std::atomic<bool> watcher_active_{false};
};
