// The plan: the table of programs under the settings.
#include "wd/plan.h"

#include <cstdio>

#include "wd/keeper.h"
#include "wd/ladder.h"
#include "wd/program_table.h"
#include "wd/media.h"

namespace zolt {

namespace {

using c = program_choice;

// Whether a keeper uses a row under the settings (or why not), and whether as
// the rungs of a ladder (`count` of `rungs`, as the memory allows).
struct program_use {
  bool listed = true;         // false: not in the plan at all
  const char* off = nullptr;  // listed, but off for this reason
  const ladder_rung* rungs = nullptr;
  size_t count = 0;
};

program_use use_of(const program_row& row, const program_settings& s) {
  const program_use one, unlisted{false};
  const program_use cloud_flag{true, kOffCloudFlag};
  switch (row.choice) {
    case c::gatrel_local:
      return s.cloud_gatrel_server ? cloud_flag : one;
    case c::gatrel_cloud:
      return s.cloud_gatrel_server ? one : cloud_flag;
    case c::fcgi:
      return s.haproxy_mode ? program_use{true, nullptr, kGatrelFcgiRungs, 4} : one;
    case c::lumar_local:
      if (s.cloud_lumar) return cloud_flag;
      return s.haproxy_mode ? program_use{true, nullptr, kLumarRungs, 4} : one;
    case c::lumar_cloud:
      if (!s.cloud_lumar) return cloud_flag;
      return s.haproxy_mode ? program_use{true, nullptr, kLumarRungs, 1} : one;
    case c::okalo_local:
      return s.cloud_okalo ? cloud_flag : one;
    case c::okalo_cloud:
      return s.cloud_okalo ? one : cloud_flag;
    case c::haproxy:
      return s.haproxy_mode ? one : program_use{true, kOffHaproxyMode};
    case c::vpn_client:
      return s.vpn_entry ? one : program_use{true, kOffNoVpnEntry};
    case c::wpp_server:
      return s.wpp_server ? one : unlisted;
    case c::always:
    case c::asterisk_layout:
    case c::openvpn:
      break;
  }
  return one;
}

// What the keeper tests of a program at `path` before it looks it up.
void set_file_test(kept_instance& k, file_check check) {
  k.check = check;
  if (check != file_check::none) k.tested_file = k.row->tested_file ? k.row->tested_file : k.path;
  k.nonempty_file = k.row->nonempty_file;
}

// The rungs of a ladder that the memory allows, each an instance; the ladder
// runs its rungs with the looping executor, which tests the executable.
void add_ladder(std::vector<kept_instance>& out, const kept_instance& program,
                const ladder_rung* rungs, size_t count, uint64_t memory) {
  for (size_t i = 0; i < count; ++i) {
    if (rungs[i].more_than != 0 && !(memory > rungs[i].more_than)) continue;
    char args[64];
    std::snprintf(args, sizeof args, rungs[i].args_format, rungs[i].port);
    kept_instance rung = program;
    rung.args = args;
    rung.port = rungs[i].port;
    set_file_test(rung, file_check::executable);
    out.push_back(std::move(rung));
  }
}

}  // namespace

std::vector<kept_instance> program_plan(const program_settings& s) {
  std::vector<kept_instance> out;
  for (const program_row* row = programs_begin(); row != programs_end(); ++row) {
    if (!keeps_program(*row)) continue;
    const program_use use = use_of(*row, s);
    if (!use.listed) continue;
    kept_instance k;
    k.row = row;
    k.path = keeper_path(*row, s.bin_dir.c_str()).str();
    k.args = row->args;
    if (row->choice == c::asterisk_layout) k.path = s.asterisk_exe;
    if (row->choice == c::openvpn || row->choice == c::vpn_client) k.path = s.openvpn;
    if (row->choice == c::vpn_client) k.args = s.vpn_client_args;
    k.off = use.off;
    if (use.rungs && !use.off) {
      add_ladder(out, k, use.rungs, use.count, s.memory_bytes);
      continue;
    }
    set_file_test(k, row->check);
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<kept_instance> kept_instances(const program_settings& s) {
  std::vector<kept_instance> out = program_plan(s);
  std::erase_if(out, [](const kept_instance& k) { return k.off != nullptr; });
  return out;
}

}  // namespace zolt
