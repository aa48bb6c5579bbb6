// The VPN client's entry: what the provisioning file says, read by either of
// a connection's threads; and where the client reads and writes.
#include <climits>
#include <cstdint>
#include <string>

#include "utils/log/logger.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "wd/vpn_client.h"

namespace zolt {

namespace {

void add_fault(std::string& faults, const char* fault) {
  if (!faults.empty()) faults += "; ";
  faults += fault;
}

// The entry's number: an int, or a fault.
void read_id(const nlohmann::json& vpn, vpn_entry& e) {
  const auto id = vpn.find("id");
  if (id == vpn.end() || id->is_null()) return;
  if (!id->is_number_integer())
    add_fault(e.fault, "\"vpn.id\" deve ser um numero inteiro");
  else if (id->is_number_unsigned() ? id->get<uint64_t>() > static_cast<uint64_t>(INT_MAX)
                                    : id->get<int64_t>() < INT_MIN || id->get<int64_t>() > INT_MAX)
    add_fault(e.fault, "\"vpn.id\" fora do intervalo");
  else
    e.id = static_cast<int>(id->get<int64_t>());
}

// The entry's text: a string, or a fault.
void read_text(const nlohmann::json& vpn, vpn_entry& e) {
  const auto config = vpn.find("config");
  if (config == vpn.end() || config->is_null()) return;
  if (!config->is_string())
    add_fault(e.fault, "\"vpn.config\" deve ser texto");
  else
    e.text = config->get<std::string>();
}

}  // namespace

vpn_entry parse_vpn_entry(const nlohmann::json& doc) {
  vpn_entry none;
  if (!doc.is_object()) return none;
  const auto vpn = doc.find("vpn");
  if (vpn == doc.end() || vpn->is_null()) return none;
  if (!vpn->is_object()) {
    none.fault = "\"vpn\" deve ser um objeto";
    return none;
  }
  vpn_entry e;
  read_id(*vpn, e);
  read_text(*vpn, e);
  if (!e.fault.empty() || e.id == 0 || e.text.empty()) {
    none.fault = e.fault;
    return none;
  }
  return e;
}

vpn_client_env default_vpn_client_env() {
  // (no plan entry of its own: a connection takes the plan in force's)
  return {[] { return read_provisioning(); }, ZOLT::sPath::GetAllUsersDataPath("vpn").str(),
          "/etc/openvpn/client.conf", nullptr};
}

std::string vpn_client_args(const std::string& config_dir) { return "--config " + config_dir; }

}  // namespace zolt

u_string runVpn::getCert(nlohmann::json& provisioning, int& id) {
  return read_entry(provisioning, id, last_fault_);
}

u_string runVpn::read_entry(nlohmann::json& provisioning, int& id, std::string& last_fault) const {
  provisioning = env_.read_provisioning ? env_.read_provisioning() : nlohmann::json();
  zolt::vpn_entry entry = zolt::parse_vpn_entry(provisioning);
  // one record per fault, not one every 60 s while it stays
  if (entry.fault != last_fault && !entry.fault.empty())
    ZLOGE(__LINE__, "Erro no arquivo de provisionamento %s: %s", zolt::provisioning_path().c_str(),
          entry.fault.c_str());
  last_fault = entry.fault;
  id = entry.id;
  return u_string(std::move(entry.text));
}
