// The plan: which programs the keepers keep under the settings, each with the
// path and arguments its keeper looks it up and starts it with and the file
// its keeper tests first; and, for the rows of the table the settings leave
// out, why they are off. The views (-status, -status-json, -metrics, the
// service manager's status line, the node exporter's file) print it, so a
// view cannot list a program other than its keeper keeps it.
//
// In the daemon one plan is in force (plan_in_force), held with the settings
// it was built from: built at its first use, again once the boot script has
// run (which may install what the plan chooses by), and again when a keeper
// sees a setting it depends on change (the media program's and the video
// program's cloud flags: replan). Nothing in the daemon builds a plan of its
// own: the keepers that choose among rows or instances (the access server,
// its web server, the media program, the video program's local one) take
// their entries from the plan in force when they start, the video program's
// and the media program's cloud keepers once their cloud flag has turned, a
// plain keeper its entry (wd/keeper.h, plan_entry_of); the daemon's own views
// print the plan in force and the facts of the settings it was built from.
// The -status, -status-json and -metrics commands, processes of their own
// with no daemon's memory, build the plan from the settings on disk
// (current_plan): what a keeper would choose if it started now.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/settings.h"
#include "wd/program_row.h"

namespace zolt {

// What the plan depends on.
struct program_settings {
  std::string bin_dir;  // the supervisor's own directory, ending in "/"
  bool cloud_gatrel_server = false, cloud_lumar = false, cloud_okalo = false;
  bool haproxy_mode = false;
  uint64_t memory_bytes = 0;
  bool wpp_server = false;     // the connector's start script is there
  std::string asterisk_exe;    // the telephony layout in use
  std::string openvpn;         // where the shell finds "openvpn"
  std::string vpn_client_args;
  bool vpn_entry = false;      // the provisioning file holds a usable VPN entry
};

// Why a row is off, as the views print it.
constexpr const char* kOffHaproxyMode = "off: haproxy mode";
constexpr const char* kOffNoVpnEntry = "off: no VPN entry";
constexpr const char* kOffCloudFlag = "off: cloud flag";

// A program as its keeper would look it up and start it now, or a row the
// settings leave off.
struct kept_instance {
  const program_row* row = nullptr;
  std::string path;
  std::string args;
  int port = 0;               // a rung of an instance ladder: its port
  const char* off = nullptr;  // why the row is off; nullptr: kept
  // What its keeper tests before it looks it up: `check` on `tested_file`
  // (empty with file_check::none), then that `nonempty_file` (when set) is
  // not empty.
  file_check check = file_check::executable;
  std::string tested_file;
  const char* nonempty_file = nullptr;
};

// Every program the table keeps under `settings` and every row they leave
// off, in table order; a ladder's instances one after the other. Rows that
// keep no program (-stop-all's, tasks) are not in it, nor the rungs the
// memory does not allow, nor the connector's Node server without its start
// script.
std::vector<kept_instance> program_plan(const program_settings& settings);
// The kept ones alone.
std::vector<kept_instance> kept_instances(const program_settings& settings);

// The settings as the machine has them now: `bin_dir` the supervisor's own
// directory, `deployment` and `provisioning` already read. Reads the files the
// choices depend on (haproxy, the telephony layout, the connector's script,
// PATH for "openvpn"); changes nothing.
program_settings current_program_settings(const std::string& bin_dir,
                                          const deployment_settings& deployment,
                                          const nlohmann::json& provisioning);

// A plan and the settings it was built from, which the views print beside it.
struct settled_plan {
  deployment_settings deployment;
  program_settings settings;
  std::vector<kept_instance> plan;  // program_plan(settings)
};

// The plan under the machine's settings now (current_program_settings).
settled_plan current_plan(const std::string& bin_dir, const deployment_settings& deployment,
                          const nlohmann::json& provisioning);

// The plan in force: built at the first call from the machine's settings
// (the supervisor's own directory, the provisioning file, the files the
// choices test), and again after replan(). What a caller holds stays as it
// was built, whatever replan() does meanwhile.
std::shared_ptr<const settled_plan> plan_in_force();
// The settings changed: the next plan_in_force() builds the plan again.
void replan();

// What the keeper of `row` keeps under the plan in force: the plan's entries
// of that row, in order (one, a ladder's rungs, or one that is off), empty
// for a row the plan does not list.
std::vector<kept_instance> plan_of_row(const program_row& row);

}  // namespace zolt
