// Reading the provisioning file.
#include "utils/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "utils/file.h"
#include "utils/log/logger.h"
#include "utils/paths.h"

namespace zolt {

namespace {

// A provisioning file is a few KiB; anything past this is not one.
constexpr size_t kProvisioningCap = 1024 * 1024;

provisioning_stamp stamp_of(const struct stat& st) {
  provisioning_stamp s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_s = st.st_mtim.tv_sec;
  s.mtime_ns = st.st_mtim.tv_nsec;
  return s;
}

// What identifies one version of the file: a fault is logged once per version.
std::string file_version(const struct stat& st) {
  const provisioning_stamp v = stamp_of(st);
  return std::to_string(v.ino) + ":" + std::to_string(v.size) + ":" + std::to_string(v.mtime_s) +
         "." + std::to_string(v.mtime_ns);
}

// The parser's message ends, for a bad token, in "; last read: '<the token's
// bytes>'": inside a string that is the text of a secret (an authorization
// value cut off by a missing quote), so it is dropped. The position and the
// kind of fault come before it and stay.
std::string without_token_text(const std::string& message) {
  const size_t token = message.find("; last read: ");
  return token == std::string::npos ? message : message.substr(0, token);
}

std::mutex g_fault_lock;
std::string g_logged_faults;  // "version|fault" entries logged for the current version

void report_fault(const std::string& version, const std::string& fault) {
  std::lock_guard<std::mutex> hold(g_fault_lock);
  const std::string entry = version + "|" + fault + "\n";
  if (g_logged_faults.compare(0, version.size() + 1, version + "|") != 0) g_logged_faults.clear();
  if (g_logged_faults.find(entry) != std::string::npos) return;
  g_logged_faults += entry;
  ZLOGE(__LINE__, "Erro no arquivo de provisionamento %s: %s", provisioning_path().c_str(),
        fault.c_str());
}

// The version of the document this thread read last: a key of the wrong type
// is reported against the file it came from, whatever other threads read.
thread_local std::string t_current_version;

void set_current_version(const std::string& v) { t_current_version = v; }
const std::string& current_version() { return t_current_version; }

template <typename T>
bool get_typed(const nlohmann::json& doc, const char* key, T* out, bool (nlohmann::json::*is)() const,
               const char* type_name, const std::string& shown_name) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return false;
  if (!((*it).*is)()) {
    report_fault(current_version(), "\"" + shown_name + "\" deve ser " + type_name);
    return false;
  }
  *out = it->get<T>();
  return true;
}

}  // namespace

std::string provisioning_path() {
  return ZOLT::sPath::GetAllUsersDataPath().str() + "provisioning.json";
}

nlohmann::json read_provisioning() {
  const std::string path = provisioning_path();
  std::string text;
  struct stat st {};
  const read_result r = read_regular_file(path.c_str(), kProvisioningCap, &text, &st);
  if (r == read_result::missing) {
    set_current_version("");
    if (errno != ENOENT) report_fault("open-error", std::strerror(errno));
    return nullptr;
  }
  const std::string version = file_version(st);
  set_current_version(version);
  switch (r) {
    case read_result::not_regular:
      report_fault(version, "nao e um arquivo regular");
      return nullptr;
    case read_result::too_large:
      report_fault(version, "maior que " + std::to_string(kProvisioningCap) + " bytes");
      return nullptr;
    case read_result::failed:
      report_fault(version, std::strerror(errno));
      return nullptr;
    default:
      break;
  }
  return parse_provisioning(text, version);
}

nlohmann::json parse_provisioning(const std::string& text, const std::string& version) {
  set_current_version(version);
  try {
    nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_object()) {
      report_fault(version, "o documento deve ser um objeto JSON");
      return nullptr;
    }
    return doc;
  } catch (const nlohmann::json::exception& e) {
    report_fault(version, without_token_text(e.what()));
    return nullptr;
  }
}

bool provisioning_get(const nlohmann::json& doc, const char* key, std::string* out) {
  return get_typed(doc, key, out, &nlohmann::json::is_string, "texto", key);
}

bool provisioning_get(const nlohmann::json& doc, const char* object, const char* key,
                      std::string* out) {
  if (!doc.is_object()) return false;
  auto it = doc.find(object);
  if (it == doc.end() || it->is_null()) return false;
  if (!it->is_object()) {
    report_fault(current_version(), std::string("\"") + object + "\" deve ser um objeto");
    return false;
  }
  return get_typed(*it, key, out, &nlohmann::json::is_string, "texto",
                   std::string(object) + "." + key);
}

bool provisioning_get(const nlohmann::json& doc, const char* key, bool* out) {
  return get_typed(doc, key, out, &nlohmann::json::is_boolean, "true ou false", key);
}

deployment_settings read_deployment_settings() {
  deployment_settings s;
  const nlohmann::json doc = read_provisioning();
  s.file_present = doc.is_object() || access(provisioning_path().c_str(), F_OK) == 0;
  s.server_type_default = !provisioning_get(doc, "server_type", &s.server_type);
  s.cloud_gatrel_server_default = !provisioning_get(doc, "cloud_gatrel_server", &s.cloud_gatrel_server);
  s.cloud_lumar_default = !provisioning_get(doc, "cloud_lumar", &s.cloud_lumar);
  s.cloud_okalo_default = !provisioning_get(doc, "cloud_okalo", &s.cloud_okalo);
  return s;
}

deployment_settings_poll::deployment_settings_poll() : path_(provisioning_path()) {}

const deployment_settings& deployment_settings_poll::current() {
  struct stat st {};
  const provisioning_stamp now =
      ::stat(path_.c_str(), &st) == 0 ? stamp_of(st) : provisioning_stamp{};
  if (read_ && now == stamp_) return value_;
  value_ = read_deployment_settings();
  read_ = true;
  stamp_ = now;
  return value_;
}

bool is_cloud_client(const std::string& server_type) {
  return server_type == "nuvem1" || server_type == "nuvem2";
}

}  // namespace zolt
