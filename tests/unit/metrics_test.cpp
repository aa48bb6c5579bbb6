// The status report as metrics, the state texts of the status view, and the
// watch's timing and status line.
#include "wd/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "utils/proc/history.h"
#include "wd/status.h"
#include "wd/watch.h"

namespace {

// Builds a program entry whose path is under /var/zolt/bin and whose state defaults to missing.
// Callers override whatever their case needs.
zolt::status_program program(const std::string& name, const std::string& args = "") {
  zolt::status_program p;
  p.name = name;
  p.args = args;
  p.path = "/var/zolt/bin/" + name;
  p.state = "missing";
  return p;
}

// The five programs cover a running one last ended by signal 9, a flapping and stuck one last
// ended with exit code 3, one never ended, and two openvpn instances differing only in arguments.
// The second instance's arguments hold a quote and a backslash for escaping.
zolt::status_report sample_report() {
  zolt::status_report r;
  r.history_state = "ok";
  // Microseconds: the metric shows this as seconds with three decimals, 1797140000.123.
  r.started_wall_us = 1797140000123456;
  r.keepers_stuck = 1;
  zolt::status_program killed = program("halvo.exe");
  killed.state = "running";
  killed.processes = {{123, 4.0}};
  killed.history_known = true;
  killed.starts = 3;
  killed.ended = true;
  killed.last_end.signal = 9;
  killed.last_end_wall_us = 1797140899397489;
  killed.keeper = {true, "running", 123, "2026-12-13 06:09:00", 4.0, false, 0, ""};
  zolt::status_program exited = program("tocsa.exe");
  exited.history_known = true;
  exited.starts = 32;
  exited.flapping = true;
  exited.ended = true;
  exited.last_end.exit_code = 3;
  exited.last_end_wall_us = 1797140899000000;
  exited.keeper = {true, "stuck", 0, "2026-12-13 06:09:00", 40, false, 0, "program"};
  zolt::status_program missing = program("rinda.exe");
  missing.history_known = true;
  missing.keeper = {true, "missing", 0, "2026-12-13 06:00:00", 400, true, 12, ""};
  zolt::status_program server = program("openvpn", "--config /etc/openvpn/server.conf");
  server.history_known = true;
  zolt::status_program client = program("openvpn", "--config /var/zolt/.data/vpn/\"x\"\\y");
  client.history_known = true;
  r.programs = {killed, exited, missing, server, client};
  return r;
}

// Every sample line of the text: its series (name and labels) and value.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space because label values such as --config arguments contain
    // spaces of their own.
    const size_t space = line.rfind(' ');
    // emplace returns false for a series already seen, which flags a duplicate.
    EXPECT_TRUE(out.emplace(line.substr(0, space), line.substr(space + 1)).second)
        << "a series twice: " << line;
  }
  return out;
}

TEST(Metrics, EveryProgramAndTheDaemonInTheTextFormat) {
  const std::string text = zolt::format_metrics(sample_report());
  const std::map<std::string, std::string> s = samples(text);
  const std::string server = "program=\"openvpn\",args=\"--config /etc/openvpn/server.conf\"";
  const std::string client =
      "program=\"openvpn\",args=\"--config /var/zolt/.data/vpn/\\\"x\\\"\\\\y\"";
  struct {
    std::string series;
    const char* value;  // null: no such series
  } cases[] = {
      {"zolt_wd_start_time_seconds", "1797140000.123"},
      {"zolt_wd_kept", "5"},
      {"zolt_wd_running", "1"},
      {"zolt_wd_keepers_stuck", "1"},
      {"zolt_wd_starts_total{program=\"halvo.exe\"}", "3"},
      {"zolt_wd_up{program=\"halvo.exe\"}", "1"},
      {"zolt_wd_up{program=\"rinda.exe\"}", "0"},
      {"zolt_wd_state{program=\"halvo.exe\",state=\"running\"}", "1"},
      {"zolt_wd_state{program=\"tocsa.exe\",state=\"stuck\"}", "1"},
      {"zolt_wd_state{program=\"rinda.exe\",state=\"missing\"}", "1"},
      {"zolt_wd_last_signal{program=\"halvo.exe\"}", "9"},
      {"zolt_wd_last_exit_code{program=\"halvo.exe\"}", nullptr},  // it did not exit
      {"zolt_wd_last_exit_code{program=\"tocsa.exe\"}", "3"},
      {"zolt_wd_last_end_time_seconds{program=\"halvo.exe\"}", "1797140899.397"},
      {"zolt_wd_last_end_time_seconds{program=\"rinda.exe\"}", nullptr},  // never ended
      {"zolt_wd_stuck{program=\"tocsa.exe\"}", "1"},
      {"zolt_wd_stuck{program=\"halvo.exe\"}", "0"},
      {"zolt_wd_flapping{program=\"tocsa.exe\"}", "1"},
      // instances of one program are told apart by their arguments
      {"zolt_wd_starts_total{" + server + "}", "0"},
      {"zolt_wd_starts_total{" + client + "}", "0"},
      {"zolt_wd_starts_total{program=\"openvpn\"}", nullptr},
  };
  for (const auto& c : cases) {
    const auto it = s.find(c.series);
    // A null value requires the series to be absent.
    if (c.value == nullptr) {
      EXPECT_EQ(it, s.end()) << c.series;
    } else {
      ASSERT_NE(it, s.end()) << c.series << "\n" << text;
      EXPECT_EQ(it->second, c.value) << c.series;
    }
  }
  // each family once, its HELP and TYPE before its samples, its samples together
  std::set<std::string> typed, done;
  std::string current;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A TYPE line opens a new family, and its name runs from offset 7 to the next space. The
    // previous family moves to done, so a later stray sample of it fails.
    if (line.rfind("# TYPE ", 0) == 0) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(typed.insert(name).second) << "typed twice: " << name;
      if (!current.empty()) done.insert(current);
      current = name;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    // A sample's family name runs up to its label brace or to the space before the value.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(name, current) << "a sample outside its family: " << line;
    EXPECT_EQ(done.count(name), 0u) << line;
  }
}

// With the history stale and unknown for every program, series drawn from history (daemon start
// time, starts, stuck) disappear. State and up, which come from the process view, remain.
TEST(Metrics, WithoutTheDaemonsHistoryOnlyWhatProcShows) {
  zolt::status_report r = sample_report();
  r.history_state = "stale";
  for (zolt::status_program& p : r.programs) p.history_known = false;
  const std::map<std::string, std::string> s = samples(zolt::format_metrics(r));
  EXPECT_EQ(s.count("zolt_wd_start_time_seconds"), 0u);
  EXPECT_EQ(s.count("zolt_wd_starts_total{program=\"halvo.exe\"}"), 0u);
  EXPECT_EQ(s.count("zolt_wd_stuck{program=\"tocsa.exe\"}"), 0u);
  EXPECT_EQ(s.at("zolt_wd_state{program=\"rinda.exe\",state=\"missing\"}"), "1");
  EXPECT_EQ(s.at("zolt_wd_state{program=\"halvo.exe\",state=\"running\"}"), "1");
  EXPECT_EQ(s.at("zolt_wd_up{program=\"halvo.exe\"}"), "1");
}

// Quote, backslash and newline are each escaped with a backslash, and the newline becomes the two
// characters \n. Other text passes through unchanged.
TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(zolt::metrics_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(zolt::metrics_label_value("plain -port 9190"), "plain -port 9190");
}

// Uptime shows whole minutes or seconds (2460 s as 41m, 41.5 s as 41s), and waits of a second or
// more show whole seconds (12.4 as 12s). A wait under a second keeps one decimal (0.6s), and an
// unknown keeper shows "?".
TEST(KeeperStateText, TheWayOperatorsReadIt) {
  struct {
    zolt::status_keeper k;
    const char* text;
  } cases[] = {
      {{true, "running", 123, "", 2460, false, 0, ""}, "up 41m pid 123"},
      {{true, "running", 123, "", 41.5, false, 0, ""}, "up 41s pid 123"},
      {{true, "elsewhere", 99, "", 3, true, 4, ""}, "elsewhere pid 99"},
      {{true, "elsewhere", 0, "", 3, true, 4, ""}, "elsewhere"},
      {{true, "missing", 0, "", 3, true, 12, ""}, "missing, next look in 12s"},
      {{true, "not executable", 0, "", 3, true, 12.4, ""}, "not executable, next look in 12s"},
      {{true, "paced", 0, "", 3, true, 0.6, ""}, "paced, next start in 0.6s"},
      {{true, "starting", 0, "", 0.1, false, 0, ""}, "starting"},
      {{true, "stuck", 0, "2026-12-13 06:09:00", 40, false, 0, "program"},
       "STUCK since 2026-12-13 06:09:00 (program)"},
      {{false, "", 0, "", 0, false, 0, ""}, "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(zolt::keeper_state_text(c.k), c.text);
}

// The book's rinda record attaches to rinda.exe by program name. LogClean, which has no program,
// still counts as watched and stuck and is listed as stuck without a program.
TEST(KeeperStateText, BothViewsShowTheKeeperFromTheBook) {
  zolt::status_report r = sample_report();
  zolt::proc::history_file file;
  file.started_wall_us = 5;
  zolt::keeper_state::keeper_record missing;
  missing.thread = "rinda";
  missing.program = "rinda.exe";
  missing.state = zolt::keeper_state::phase::missing;
  missing.since_mono_ms = 1000;
  missing.next_mono_ms = 31000;
  missing.every_ms = 30000;  // looked at again at 61 s, 91 s, ...
  zolt::keeper_state::keeper_record log_guard;
  log_guard.thread = "LogClean";
  log_guard.stuck = true;
  log_guard.stuck_where = "sleep";
  file.keepers = {missing, log_guard};
  // Clearing every keeper leaves only what attach_book fills in.
  for (zolt::status_program& p : r.programs) p.keeper = {};
  // Now is 79000 ms, and looks fall at 31000 ms plus multiples of 30000, so the next one is at
  // 91000 ms, 12 s away.
  zolt::attach_book(r, file, 79000);
  const zolt::status_program& rinda = r.programs[2];
  ASSERT_TRUE(rinda.keeper.known);
  EXPECT_EQ(zolt::keeper_state_text(rinda.keeper), "missing, next look in 12s");
  EXPECT_FALSE(r.programs[0].keeper.known) << "no keeper of halvo.exe in this book";
  EXPECT_EQ(r.keepers_watched, 2u);
  EXPECT_EQ(r.keepers_stuck, 1u);
  const std::string table = zolt::format_status_table(r);
  EXPECT_NE(table.find("missing, next look in 12s"), std::string::npos) << table;
  EXPECT_NE(table.find("keepers:        2 watched, 1 STUCK; LogClean STUCK since "),
            std::string::npos)
      << table;
  const nlohmann::json doc = zolt::status_json(r);
  EXPECT_EQ(doc["programs"][2]["keeper"]["state"], "missing");
  EXPECT_EQ(doc["programs"][2]["keeper"]["next"], 12.0);
  EXPECT_TRUE(doc["programs"][0]["keeper"].is_null());
  EXPECT_EQ(doc["keepers"]["stuck_without_program"][0]["keeper"], "LogClean");
}

// The cases show ping at half the watchdog (120 s gives 60000 ms) and no ping without one. Wake is
// half the watchdog, capped at 15000 ms, and the threshold follows the watchdog up to 30000 ms. A
// 500 ms watchdog gives a 1000 ms threshold.
TEST(Watch, TimingFollowsTheWatchdogAndKeepsThirtySecondsAtMost) {
  struct {
    uint64_t watchdog_us;
    zolt::watch_timing expected;
  } cases[] = {
      {0, {15000, 0, 30000}},        {30000000, {15000, 15000, 30000}},  // the unit's
                                                                         // WatchdogSec=30s
      {4000000, {2000, 2000, 4000}}, {120000000, {15000, 60000, 30000}}, {500000, {250, 250, 1000}},
  };
  for (const auto& c : cases) {
    const zolt::watch_timing t = zolt::watch_timing_for(c.watchdog_us);
    EXPECT_EQ(t.wake_ms, c.expected.wake_ms) << c.watchdog_us;
    EXPECT_EQ(t.ping_ms, c.expected.ping_ms) << c.watchdog_us;
    EXPECT_EQ(t.threshold_ms, c.expected.threshold_ms) << c.watchdog_us;
  }
}

// After these edits four programs are not running and three of them count as missing. The STUCK
// part comes from keepers_stuck and is dropped when it is zero.
TEST(Watch, StatusLineCountsTheReport) {
  zolt::status_report r = sample_report();
  r.programs[3].state = "not executable";
  r.programs[4].state = "stopped";
  EXPECT_EQ(zolt::status_line(r), "5 kept, 1 running, 3 missing, 1 STUCK");
  r.keepers_stuck = 0;
  EXPECT_EQ(zolt::status_line(r), "5 kept, 1 running, 3 missing");
}

}  // namespace
