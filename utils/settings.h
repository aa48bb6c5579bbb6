// The installation's provisioning file: deployment settings, the VPN entry,
// the messaging connector's credentials, the DNS server table.
//
// /var/zolt/.data/provisioning.json is written by the installation and only
// read here, afresh at each use. A missing file means every default, silently.
// A file that cannot be read or parsed, or a key of the wrong type, gives one
// error record naming the file and the fault (once per change of the file)
// and the defaults for what could not be read. Secrets are never logged.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace zolt {

// data directory + "provisioning.json"
std::string provisioning_path();

// The deployment settings the supervisor decides by.
struct deployment_settings {
  std::string server_type = "local";  // "local", "nuvem1" or "nuvem2"
  bool cloud_gatrel_server = false;
  bool cloud_lumar = false;
  bool cloud_okalo = false;
  bool file_present = false;  // the file exists
  // which values are defaults, the file saying nothing usable for them
  bool server_type_default = true, cloud_gatrel_server_default = true,
       cloud_lumar_default = true, cloud_okalo_default = true;
};
deployment_settings read_deployment_settings();

// What tells one version of the provisioning file from another.
struct provisioning_stamp {
  bool present = false;
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtime_s = 0, mtime_ns = 0;
  bool operator==(const provisioning_stamp&) const = default;
};

// The deployment settings for a keeper that polls them: read again only when
// the provisioning file changed (another file, size or modification time)
// or came or went, so a poll of an unchanged file is one stat and no parse.
class deployment_settings_poll {
 public:
  deployment_settings_poll();
  const deployment_settings& current();

 private:
  std::string path_;
  bool read_ = false;
  provisioning_stamp stamp_;
  deployment_settings value_;
};

// True for "nuvem1" and "nuvem2": a cloud-client installation.
bool is_cloud_client(const std::string& server_type);

// The parsed document, or null (missing or unusable file; the fault is logged
// as above). For the readers of the other keys.
nlohmann::json read_provisioning();

// The parsing step of read_provisioning, on the file's text: faults are
// logged as above, once per `version` (what identifies one version of the
// file). For tests and the fuzz target.
nlohmann::json parse_provisioning(const std::string& text, const std::string& version);

// Reads `key` of `doc` into `out` when it has the expected type. A present key
// of another type is logged (once per change of the file) and `out` is left
// as it was. Returns true when `out` was set.
bool provisioning_get(const nlohmann::json& doc, const char* key, std::string* out);
bool provisioning_get(const nlohmann::json& doc, const char* key, bool* out);
// The same for `key` of the object `object` ("wpp", "authorization"); the
// record names the pair as "wpp.authorization".
bool provisioning_get(const nlohmann::json& doc, const char* object, const char* key,
                      std::string* out);

}  // namespace zolt
