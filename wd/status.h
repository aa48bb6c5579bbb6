// The operator's status view: one row per program the daemon keeps, as the
// keepers would find it now, and the deployment facts that decide it.
// Reading it changes nothing: no file, directory, record or process.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace zolt {

struct status_process {
  long pid;
  double uptime_s;  // -1 when /proc does not say
};

struct status_program {
  std::string name;  // the name the keeper looks up
  std::string path;
  std::string args;   // the instance's arguments, when the keeper uses them
  std::string state;  // "running", "stopped", "missing" or "not executable"
  std::vector<status_process> processes;
};

struct status_report {
  std::vector<status_program> programs;
  std::string server_type;
  bool cloud_gatrel_server = false, cloud_lumar = false, cloud_okalo = false;
  // which of the values above are defaults
  bool server_type_default = true, cloud_gatrel_server_default = true, cloud_lumar_default = true,
       cloud_okalo_default = true;
  std::string settings_fault;      // why the provisioning file could not be used
  bool provisioning_present = false;
  bool haproxy_mode = false;
  unsigned long long memory_bytes = 0;
  std::vector<int> ladder_ports;  // the access web server's instances in haproxy mode
  std::vector<status_process> supervisor;  // running copies of the daemon, this one excluded
  bool vpn_entry = false;
};

// Everything as it is now; `argv0` locates the daemon's own directory.
status_report collect_status(const char* argv0);
std::string format_status_table(const status_report& report);
nlohmann::json status_json(const status_report& report);

// "-status" and "-status-json": prints and returns 0.
int run_status(const char* argv0, bool json);

}  // namespace zolt
