// The plan as a table of settings cases: which rows the settings leave off
// and why, each instance ladder's rungs, and the file each keeper tests; then
// that every program the views list has a state.
#include "wd/plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/proc/history.h"
#include "utils/proc/keeper_record.h"
#include "wd/metrics.h"
#include "wd/status.h"
#include "wd/watch.h"

namespace {

constexpr uint64_t GiB = 1ULL << 30;

struct setting_case {
  const char* what;
  bool cloud;  // all three cloud flags
  bool haproxy;
  uint64_t memory;
  bool vpn_entry;
  // the rows that depend on these settings, as "name args" or "name: off reason",
  // in table order
  std::vector<std::string> plan;
};

zolt::program_settings settings_of(const setting_case& c) {
  zolt::program_settings s;
  s.bin_dir = "/srv/suite/bin/";
  s.cloud_gatrel_server = s.cloud_lumar = s.cloud_okalo = c.cloud;
  s.haproxy_mode = c.haproxy;
  s.memory_bytes = c.memory;
  s.asterisk_exe = "/layout/sbin/asterisk";
  s.openvpn = "/usr/sbin/openvpn";
  s.vpn_client_args = "--config /var/zolt/.data/vpn/";
  s.vpn_entry = c.vpn_entry;
  return s;
}

bool depends_on_settings(const zolt::program_row& row) {
  using c = zolt::program_choice;
  return row.choice != c::always && row.choice != c::asterisk_layout && row.choice != c::openvpn &&
         row.choice != c::wpp_server;
}

std::vector<std::string> plan_text(const std::vector<zolt::kept_instance>& plan) {
  std::vector<std::string> out;
  for (const zolt::kept_instance& k : plan) {
    if (!depends_on_settings(*k.row)) continue;
    out.push_back(std::string(k.row->file_name) + (k.off ? std::string(": ") + k.off : " " + k.args));
  }
  return out;
}

TEST(Plan, SettingsCasesLeaveRowsOffForTheirReasonAndClimbTheLadders) {
  const setting_case cases[] = {
      {"a local installation without haproxy or VPN entry", false, false, 32 * GiB, false,
       {"gatrel-server.exe ", "zolt-gatrel-server-cs.exe: off: cloud flag", "gatrel-fcgi.exe ",
        "zolt-haproxy: off: haproxy mode", "openvpn: off: no VPN entry", "lumar.exe ",
        "zolt-lumar-cs.exe: off: cloud flag", "okalo.exe ", "zolt-okalo-cs.exe: off: cloud flag"}},
      {"every program in the cloud, haproxy mode, 2 GiB, a VPN entry", true, true, 2 * GiB, true,
       {"gatrel-server.exe: off: cloud flag", "zolt-gatrel-server-cs.exe ",
        "gatrel-fcgi.exe -port 9190", "gatrel-fcgi.exe -port 9191",
        "zolt-haproxy -f /var/zolt/.etc/haproxy/haproxy-gatrel.conf",
        "openvpn --config /var/zolt/.data/vpn/", "lumar.exe: off: cloud flag",
        "zolt-lumar-cs.exe -port 59002", "okalo.exe: off: cloud flag", "zolt-okalo-cs.exe "}},
      {"local in haproxy mode with 32 GiB: every rung", false, true, 32 * GiB, false,
       {"gatrel-server.exe ", "zolt-gatrel-server-cs.exe: off: cloud flag",
        "gatrel-fcgi.exe -port 9190", "gatrel-fcgi.exe -port 9191", "gatrel-fcgi.exe -port 9192",
        "gatrel-fcgi.exe -port 9193", "zolt-haproxy -f /var/zolt/.etc/haproxy/haproxy-gatrel.conf",
        "openvpn: off: no VPN entry", "lumar.exe -port 59002",
        "lumar.exe -port 59003 -only-detect", "lumar.exe -port 59004 -only-detect",
        "lumar.exe -port 59005 -only-detect", "zolt-lumar-cs.exe: off: cloud flag", "okalo.exe ",
        "zolt-okalo-cs.exe: off: cloud flag"}},
      {"local in haproxy mode with 4 GiB: the rungs the memory allows", false, true, 4 * GiB, true,
       {"gatrel-server.exe ", "zolt-gatrel-server-cs.exe: off: cloud flag",
        "gatrel-fcgi.exe -port 9190", "gatrel-fcgi.exe -port 9191",
        "zolt-haproxy -f /var/zolt/.etc/haproxy/haproxy-gatrel.conf",
        "openvpn --config /var/zolt/.data/vpn/", "lumar.exe -port 59002",
        "zolt-lumar-cs.exe: off: cloud flag", "okalo.exe ", "zolt-okalo-cs.exe: off: cloud flag"}},
  };
  for (const setting_case& c : cases) {
    SCOPED_TRACE(c.what);
    const zolt::program_settings s = settings_of(c);
    const std::vector<zolt::kept_instance> plan = zolt::program_plan(s);
    EXPECT_EQ(plan_text(plan), c.plan);
    // the kept ones are the plan without its off rows, in the same order
    std::vector<const zolt::kept_instance*> on;
    for (const zolt::kept_instance& k : plan)
      if (!k.off) on.push_back(&k);
    const std::vector<zolt::kept_instance> kept = zolt::kept_instances(s);
    ASSERT_EQ(kept.size(), on.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].row, on[i]->row);
      EXPECT_EQ(kept[i].args, on[i]->args);
    }
    // nothing that keeps no program is planned
    for (const zolt::kept_instance& k : plan) EXPECT_TRUE(zolt::keeps_program(*k.row));
  }
}

// What each keeper tests before it looks its program up, as the plan says.
TEST(Plan, EachProgramCarriesTheFileItsKeeperTests) {
  struct want {
    const char* name;
    const char* args;  // nullptr: any
    zolt::file_check check;
    const char* tested;  // "" with none; nullptr: the program's path
    const char* nonempty;
  };
  using f = zolt::file_check;
  const want wants[] = {
      {"halvo.exe", nullptr, f::executable, "/srv/suite/bin/halvo.exe", nullptr},
      {"zolt-queloup.exe", nullptr, f::executable, "/opt/BraskTecnologia/app/update/bin/zolt-queloup.exe", nullptr},
      // the VPN server's keeper tests its configuration, not the executable
      {"openvpn", "--config /etc/openvpn/server.conf", f::exists, "/etc/openvpn/server.conf", nullptr},
      {"openvpn", "--config /var/zolt/.data/vpn/", f::none, "", nullptr},
      {"asterisk", nullptr, f::exists, "/layout/sbin/asterisk", nullptr},
      {"zolt-nginx", nullptr, f::exists, nullptr, nullptr},
      {"zolt-php-fpm", nullptr, f::exists, nullptr, nullptr},
      {"lumar2.exe", nullptr, f::exists, "/zolt/app/linux/bin/wine",
       "/zolt/app/win/drive_c/zolt/app/vindel/bin/lumar2.exe"},
      // the cloud media program is started again without a test; in haproxy
      // mode its rung is the looping executor's, which tests the executable
      {"zolt-lumar-cs.exe", "", f::none, "", nullptr},
      {"zolt-lumar-cs.exe", "-port 59002", f::executable, nullptr, nullptr},
      {"gatrel-fcgi.exe", "-port 9191", f::executable, nullptr, nullptr},
      {"node", nullptr, f::none, "", nullptr},
  };
  std::vector<zolt::kept_instance> all;
  for (bool haproxy : {false, true}) {
    setting_case c{"", true, haproxy, 32 * GiB, true, {}};
    zolt::program_settings s = settings_of(c);
    s.wpp_server = true;
    for (zolt::kept_instance& k : zolt::kept_instances(s)) all.push_back(std::move(k));
  }
  for (const want& w : wants) {
    SCOPED_TRACE(std::string(w.name) + " " + (w.args ? w.args : "*"));
    const zolt::kept_instance* k = nullptr;
    for (const zolt::kept_instance& one : all)
      if (one.row->file_name == std::string(w.name) && (!w.args || one.args == w.args)) k = &one;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->check, w.check);
    EXPECT_EQ(k->tested_file, w.tested ? std::string(w.tested) : k->path);
    EXPECT_STREQ(k->nonempty_file ? k->nonempty_file : "", w.nonempty ? w.nonempty : "");
  }
}

// Every program the views list has a state: its keeper's or its off reason,
// in the table, the JSON and the metrics; the status line counts the kept
// ones only. The report is the daemon's own, made from a book in which every
// keeper that notes a state has noted one.
TEST(Plan, EveryListedProgramHasAStateOrAnOffReason) {
  for (bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "in the cloud" : "local");
    setting_case c{"", cloud, false, 2 * GiB, false, {}};
    zolt::status_report r;
    r.history_state = "ok";
    zolt::proc::history_file book;
    const int64_t now = 100000;
    size_t kept = 0;
    for (const zolt::kept_instance& k : zolt::program_plan(settings_of(c))) {
      zolt::status_program p;
      p.name = k.row->file_name;
      p.path = k.path;
      p.args = k.args;
      if (k.off) p.off = k.off;
      p.tested_file = "/nonexistent/" + p.name;
      r.programs.push_back(p);
      if (k.off) continue;
      ++kept;
      zolt::keeper_state::keeper_record keeper;
      keeper.thread = p.name;
      keeper.program = k.row->file_name;
      keeper.args = k.args;
      keeper.state = zolt::keeper_state::phase::missing;
      keeper.since_mono_ms = now - 40000;
      keeper.next_mono_ms = now + 12000;
      book.keepers.push_back(keeper);
    }
    zolt::attach_book(r, book, now);
    for (zolt::status_program& p : r.programs) zolt::judge_program(p);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, r.programs.size()) << "the cases leave rows off";
    const std::string table = zolt::format_status_table(r);
    const nlohmann::json doc = zolt::status_json(r);
    const std::string metrics = zolt::format_metrics(r);
    for (size_t i = 0; i < r.programs.size(); ++i) {
      const zolt::status_program& p = r.programs[i];
      SCOPED_TRACE(p.name + " " + p.args);
      const nlohmann::json& j = doc["programs"][i];
      if (!p.off.empty()) {
        EXPECT_EQ(p.state, "off");
        EXPECT_EQ(j["state"], "off");
        EXPECT_EQ(j["off"], p.off);
        EXPECT_NE(table.find(p.name), std::string::npos);
        // a program left off is not down
        EXPECT_EQ(metrics.find("zolt_wd_up{program=\"" + p.name + "\"}"), std::string::npos);
      } else {
        EXPECT_EQ(p.state, "missing");
        EXPECT_TRUE(j["off"].is_null());
        EXPECT_EQ(j["keeper"]["state"], "missing");
      }
    }
    // the table's STATE column: no row without one
    size_t line_start = table.find('\n') + 1;
    for (const zolt::status_program& p : r.programs) {
      const std::string line = table.substr(line_start, table.find('\n', line_start) - line_start);
      line_start += line.size() + 1;
      EXPECT_NE(line.find(p.off.empty() ? "missing, next look in" : p.off), std::string::npos)
          << line;
    }
    EXPECT_NE(metrics.find("zolt_wd_kept " + std::to_string(kept) + "\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("state=\"off\"} 1\n"), std::string::npos);
    EXPECT_EQ(zolt::status_line(r),
              std::to_string(kept) + " kept, 0 running, " + std::to_string(kept) + " missing");
  }
}

}  // namespace
