// The plan's settings as the machine has them now.
#include <nlohmann/json.hpp>

#include "utils/file.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "wd/ladder.h"
#include "wd/messaging.h"
#include "wd/plan.h"
#include "wd/supervisor.h"
#include "wd/telephony.h"
#include "wd/vpn_client.h"

namespace zolt {

program_settings current_program_settings(const std::string& bin_dir,
                                          const deployment_settings& deployment,
                                          const nlohmann::json& provisioning) {
  program_settings s;
  s.bin_dir = bin_dir;
  s.cloud_gatrel_server = deployment.cloud_gatrel_server;
  s.cloud_lumar = deployment.cloud_lumar;
  s.cloud_okalo = deployment.cloud_okalo;
  s.haproxy_mode = ZOLT::HaproxyInstalled();
  s.memory_bytes = physical_memory_bytes();
  s.wpp_server = u_file_exists(kWppServerScript);
  s.asterisk_exe = choose_asterisk_layout().executable;
  s.openvpn = openvpn_program();
  s.vpn_client_args = vpn_client_args(default_vpn_client_env().config_dir);
  // the client's own rule: an entry with its text and its id
  s.vpn_entry = !parse_vpn_entry(provisioning).text.empty();
  return s;
}

std::vector<kept_instance> plan_of_row(const keeper_row& row) {
  const program_settings settings =
      current_program_settings(u_AppPathBin(), read_deployment_settings(), read_provisioning());
  std::vector<kept_instance> mine;
  for (kept_instance& k : program_plan(settings))
    if (k.row == &row) mine.push_back(std::move(k));
  return mine;
}

}  // namespace zolt
