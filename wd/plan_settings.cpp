// The plan's settings as the machine has them now.
#include <mutex>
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
  // The memory decides which ladder rungs the plan keeps: a rung with a nonzero `more_than` is
  // kept only when this value exceeds it.
  s.memory_bytes = physical_memory_bytes();
  s.wpp_server = u_file_exists(kWppServerScript);
  s.asterisk_exe = choose_asterisk_layout().executable;
  s.openvpn = openvpn_program();
  s.vpn_client_args = vpn_client_args(default_vpn_client_env().config_dir);
  // the client's own rule: an entry with its text and its id
  s.vpn_entry = !parse_vpn_entry(provisioning).text.empty();
  return s;
}

settled_plan current_plan(const std::string& bin_dir, const deployment_settings& deployment,
                          const nlohmann::json& provisioning) {
  // The settings are stored beside the plan built from them, so a view prints exactly the facts
  // that plan was chosen by.
  settled_plan out;
  out.deployment = deployment;
  out.settings = current_program_settings(bin_dir, deployment, provisioning);
  out.plan = program_plan(out.settings);
  return out;
}

namespace {

struct plan_store {
  std::mutex lock;
  std::shared_ptr<const settled_plan> plan;  // null: to be built
};

plan_store& the_plan() {
  static plan_store* const store = new plan_store;  // keeper threads outlive main
  return *store;
}

}  // namespace

std::shared_ptr<const settled_plan> plan_in_force() {
  plan_store& s = the_plan();
  std::lock_guard<std::mutex> held(s.lock);
  // The build runs while the lock is held, so concurrent first callers wait and then share one
  // plan until replan() clears it.
  if (!s.plan)
    s.plan = std::make_shared<const settled_plan>(
        current_plan(u_AppPathBin(), read_deployment_settings(), read_provisioning()));
  return s.plan;
}

void replan() {
  plan_store& s = the_plan();
  std::lock_guard<std::mutex> held(s.lock);
  // Only the store's pointer is dropped; the next plan_in_force() reads the files again and
  // rebuilds.
  s.plan.reset();
}

std::vector<kept_instance> plan_of_row(const program_row& row) {
  std::vector<kept_instance> mine;
  const std::shared_ptr<const settled_plan> in_force = plan_in_force();  // held while read
  // Rows are matched by address in the table, so a ladder row yields its allowed rungs in plan
  // order, for example up to four for the access server's web server in haproxy mode.
  for (const kept_instance& k : in_force->plan)
    if (k.row == &row) mine.push_back(k);
  return mine;
}

}  // namespace zolt
