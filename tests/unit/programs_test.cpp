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

bool in_run_sequence(const char* service) {
  // haproxy is started by the run sequence itself, before the keepers
  if (std::strcmp(service, "Run") == 0) return true;
  for (const zolt::start_step* s = zolt::start_steps_begin(); s != zolt::start_steps_end(); ++s)
    if (std::strcmp(s->name, service) == 0) return true;
  return false;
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
      EXPECT_TRUE(in_run_sequence(k.row->service)) << k.row->service;
      // a keeper of one program under this choice takes this very row
      size_t rows_of_keeper = 0;
      for (const zolt::keeper_row* r = zolt::programs_begin(); r != zolt::programs_end(); ++r)
        rows_of_keeper += r->service && std::strcmp(r->service, k.row->service) == 0 &&
                          r->choice == k.row->choice;
      if (rows_of_keeper == 1) {
        EXPECT_EQ(zolt::find_program(k.row->service, k.row->choice), k.row);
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
TEST(Programs, EveryKeptNameIsRegisteredOnceAndNoOtherName) {
  const std::vector<std::string> kept = zolt::kept_program_names();
  for (const zolt::keeper_row* row = zolt::programs_begin(); row != zolt::programs_end(); ++row) {
    if (row->kind == zolt::keeper_kind::task) {
      EXPECT_EQ(row->file_name, nullptr) << row->service << ": a task keeps no program";
      continue;
    }
    EXPECT_EQ(std::count(kept.begin(), kept.end(), row->file_name),
              row->kind == zolt::keeper_kind::none ? 0 : 1)
        << row->file_name;
  }
}

TEST(Programs, TheKillListHasEachPlaceOfBothGroupsOnce) {
  std::map<zolt::stop_group, std::set<int>> places;
  size_t killed = 0;
  for (const zolt::keeper_row* row = zolt::programs_begin(); row != zolt::programs_end(); ++row) {
    if (row->stop == zolt::stop_group::none) continue;
    ++killed;
    EXPECT_TRUE(places[row->stop].insert(row->stop_place).second) << row->file_name;
  }
  EXPECT_EQ(killed, 13u + 30u);
  for (auto& [group, got] : places) {
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(*got.begin(), 1);
    EXPECT_EQ(static_cast<size_t>(*got.rbegin()), got.size()) << "a gap";
  }
}

// The start order and the console menu are views of the table: the rows of
// one operation agree on what the views take from them, an operation is
// started once, and a task is listed by no view of programs.
TEST(Programs, TheRowsOfOneOperationAgreeOnItsStartAndMenuEntry) {
  std::map<std::string, const zolt::keeper_row*> first;
  std::map<int, std::string> ranks, places;
  for (const zolt::keeper_row* row = zolt::programs_begin(); row != zolt::programs_end(); ++row) {
    if (row->kind == zolt::keeper_kind::none) {
      EXPECT_EQ(row->service, nullptr);
      EXPECT_EQ(row->start_rank, 0);
      EXPECT_EQ(row->menu_place, 0);
      continue;
    }
    ASSERT_NE(row->service, nullptr);
    SCOPED_TRACE(row->service);
    if (row->start_rank != 0 || row->menu_place != 0) {
      EXPECT_NE(row->operation, nullptr);
    }
    EXPECT_EQ(row->menu_place != 0, row->menu_text != nullptr);
    if (row->menu_text) {
      EXPECT_EQ(std::atoi(row->menu_text), row->menu_place) << row->menu_text;
    }
    auto [it, added] = first.emplace(row->service, row);
    if (!added) {
      const zolt::keeper_row& one = *it->second;
      EXPECT_TRUE(row->operation == one.operation);
      EXPECT_EQ(row->start_rank, one.start_rank);
      EXPECT_EQ(row->own_thread, one.own_thread);
      EXPECT_EQ(row->menu_place, one.menu_place);
      EXPECT_STREQ(row->menu_text ? row->menu_text : "", one.menu_text ? one.menu_text : "");
      continue;
    }
    // one operation per rank and per menu place
    if (row->start_rank != 0) {
      EXPECT_TRUE(ranks.emplace(row->start_rank, row->service).second);
    }
    if (row->menu_place != 0) {
      EXPECT_TRUE(places.emplace(row->menu_place, row->service).second);
    }
  }
  // ranks and places without gaps
  ASSERT_FALSE(ranks.empty());
  EXPECT_EQ(ranks.begin()->first, 1);
  EXPECT_EQ(static_cast<size_t>(ranks.rbegin()->first), ranks.size());
  ASSERT_FALSE(places.empty());
  EXPECT_EQ(places.begin()->first, 1);
  EXPECT_EQ(static_cast<size_t>(places.rbegin()->first), places.size());
  // the run sequence starts each ranked operation once, in rank order
  std::vector<std::string> started;
  for (const zolt::start_step* s = zolt::start_steps_begin(); s != zolt::start_steps_end(); ++s)
    started.push_back(s->name);
  std::vector<std::string> by_rank;
  for (const auto& [rank, service] : ranks) by_rank.push_back(service);
  EXPECT_EQ(started, by_rank);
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
  for (const zolt::start_step* s = zolt::start_steps_begin(); s != zolt::start_steps_end(); ++s) {
    EXPECT_NE(s->operation, nullptr) << s->name;
    started.push_back(std::string(s->name) +
                      (s->form == zolt::start_form::own_thread ? "*" : ""));
  }
  EXPECT_EQ(started, order);
}
