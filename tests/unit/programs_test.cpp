// The table of programs, walked: every program the status view lists is kept
// by exactly one keeper of the run sequence, with the path and arguments that
// keeper uses; the look-up knows every kept name; the kill list is whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wd/keeper.h"
#include "wd/program_table.h"
#include "wd/kept_programs.h"
#include "wd/plan.h"
#include "wd/run_sequence.h"

namespace {

zolt::program_settings settings(bool cloud, bool haproxy, uint64_t memory, bool wpp) {
  zolt::program_settings s;
  s.bin_dir = "/srv/suite/bin/";
  s.cloud_gatrel_server = s.cloud_lumar = s.cloud_okalo = cloud;
  s.haproxy_mode = haproxy;
  s.memory_bytes = memory;
  s.wpp_server = wpp;
  s.asterisk_exe = "/layout/sbin/asterisk";
  s.openvpn = "/usr/sbin/openvpn";
  s.vpn_client_args = "--config /var/zolt/.data/vpn/client.conf";
  s.vpn_entry = true;
  return s;
}

// How many times the run sequence starts `operation`.
int starts_of(zolt::operation_fn operation) {
  int starts = 0;
  for (const zolt::start_entry* s = zolt::start_steps_begin(); s != zolt::start_steps_end(); ++s)
    starts += s->operation == operation;
  return starts;
}

}  // namespace

TEST(Programs, EveryListedProgramIsKeptByExactlyOneKeeperWithItsPathAndArguments) {
  const uint64_t GiB = 1ULL << 30;
  const zolt::program_settings cases[] = {
      settings(false, false, 2 * GiB, false), settings(true, false, 2 * GiB, true),
      settings(false, true, 2 * GiB, true),   settings(false, true, 32 * GiB, false),
      settings(true, true, 32 * GiB, true)};
  for (const zolt::program_settings& s : cases) {
    SCOPED_TRACE(std::to_string(s.cloud_lumar) + std::to_string(s.haproxy_mode) +
                 std::to_string(s.memory_bytes / GiB) + std::to_string(s.wpp_server));
    const std::vector<zolt::kept_instance> listed = zolt::kept_instances(s);
    std::map<std::pair<std::string, std::string>, int> seen;
    for (const zolt::kept_instance& k : listed) {
      SCOPED_TRACE(std::string(k.row->file_name) + " " + k.args);
      EXPECT_EQ(++seen[std::make_pair(std::string(k.row->file_name), k.args)], 1) << "kept twice";
      ASSERT_NE(k.row->service, nullptr);
      // haproxy is started by the run sequence itself, before the keepers
      if (k.row->operation != &ZOLT::ZOLTWd::Run) {
        EXPECT_EQ(starts_of(k.row->operation), 1) << k.row->service;
      }
      switch (k.row->choice) {
        case zolt::program_choice::asterisk_layout:
          EXPECT_EQ(k.path, s.asterisk_exe);
          break;
        case zolt::program_choice::openvpn:
        case zolt::program_choice::vpn_client:
          EXPECT_EQ(k.path, s.openvpn);
          break;
        default:
          EXPECT_EQ(k.path, zolt::keeper_path(*k.row, s.bin_dir.c_str()).str());
      }
    }
    // the choices that depend on the settings, as the keepers make them
    auto count = [&](const char* name) {
      return std::count_if(listed.begin(), listed.end(),
                           [&](const zolt::kept_instance& k) { return std::strcmp(k.row->file_name, name) == 0; });
    };
    EXPECT_EQ(count("gatrel-server.exe"), s.cloud_gatrel_server ? 0 : 1);
    EXPECT_EQ(count("zolt-gatrel-server-cs.exe"), s.cloud_gatrel_server ? 1 : 0);
    EXPECT_EQ(count("gatrel-fcgi.exe"), !s.haproxy_mode ? 1 : s.memory_bytes > 8 * GiB ? 4 : 2);
    EXPECT_EQ(count("lumar.exe"), s.cloud_lumar ? 0 : !s.haproxy_mode ? 1 : s.memory_bytes > 16 * GiB ? 4 : 1);
    EXPECT_EQ(count("zolt-okalo-cs.exe"), s.cloud_okalo ? 1 : 0);
    EXPECT_EQ(count("node"), s.wpp_server ? 1 : 0);
    EXPECT_EQ(count("openvpn"), 2);
  }
}

// (that every program the status view lists is registered: KeptPrograms)
TEST(Programs, EveryKeptNameIsRegisteredOnce) {
  const std::vector<std::string> kept = zolt::kept_program_names();
  size_t tasks = 0;
  for (const zolt::program_row* row = zolt::programs_begin(); row != zolt::programs_end(); ++row) {
    ASSERT_NE(row->service, nullptr);
    if (row->kind == zolt::keeper_kind::task) {
      ++tasks;
      EXPECT_EQ(row->file_name, nullptr) << row->service << ": a task keeps no program";
      continue;
    }
    EXPECT_EQ(std::count(kept.begin(), kept.end(), row->file_name), 1) << row->file_name;
  }
  EXPECT_EQ(tasks, 2u);
}

TEST(Programs, TheKillListNamesEachProgramOnce) {
  std::set<std::string> names;
  for (const char* name : zolt::kStopWebAndMedia) EXPECT_TRUE(names.insert(name).second) << name;
  for (const char* name : zolt::kStopServers) EXPECT_TRUE(names.insert(name).second) << name;
  EXPECT_EQ(names.size(), 13u + 30u);
  EXPECT_STREQ(zolt::kStopServers[29], "zolt-wd.exe") << "the supervisor itself, last";
}

// The start order and the console menu take each operation's name and form
// from its first row; every operation but the run sequence's own is started
// once, or offered by the menu alone, and a menu line says its own choice.
TEST(Programs, EveryOperationIsStartedOnceAndTheMenuSaysItsChoices) {
  for (const zolt::program_row* row = zolt::programs_begin(); row != zolt::programs_end(); ++row) {
    SCOPED_TRACE(row->service);
    if (row->operation == &ZOLT::ZOLTWd::Run) continue;
    const bool in_menu = std::any_of(std::begin(zolt::kMenu), std::end(zolt::kMenu),
                                     [row](const zolt::menu_entry& e) { return e.operation == row->operation; });
    const int starts = starts_of(row->operation);
    EXPECT_TRUE(starts == 1 || (starts == 0 && in_menu)) << starts;
  }
  int choice = 0;
  for (const zolt::menu_entry& entry : zolt::kMenu) {
    ++choice;
    EXPECT_EQ(std::atoi(entry.text), choice) << entry.text;
    const std::string text = entry.text;
    EXPECT_EQ(text.back(), '\n');
  }
  EXPECT_EQ(choice, 8);
}

// The order the run sequence starts the operations in, and which of them it
// gives a thread: the table's ranks must keep it exactly.
TEST(Programs, TheStartOrderFromTheRanksIsTheRunSequencesOwn) {
  const std::vector<std::string> order = {
      "devices2",     "tocsa",          "rinda",         "quelo_bridge",  "braskcs*",
      "gatrel_fcgi*", "braskmonitor",   "tocsa_cloud",   "zolt_messenger", "lumar*",
      "lumar2",       "halvo",          "gatrel",        "gatrel_messenger", "httpd",
      "bridge",       "okalo",          "okalolpr",      "tkVpnServer",   "braskinternet",
      "brasknetwork", "tkAsterisk",     "LogClean",      "wd_zolt_vpn",   "update",
      "devices",      "zolt_wpp"};
  std::vector<std::string> started;
  for (const zolt::start_entry* s = zolt::start_steps_begin(); s != zolt::start_steps_end(); ++s) {
    EXPECT_NE(s->operation, nullptr) << s->name;
    started.push_back(std::string(s->name) +
                      (s->form == zolt::start_form::own_thread ? "*" : ""));
  }
  EXPECT_EQ(started, order);
}
