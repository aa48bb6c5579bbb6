// The status view's history: the texts of STARTS and LAST END, the JSON
// fields, and which history files it takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/clock.h"
#include "utils/proc/history.h"
#include "wd/metrics.h"
#include "wd/status.h"

namespace {

zolt::status_program program(const std::string& name) {
  zolt::status_program p;
  p.name = name;
  p.path = "/var/zolt/bin/" + name;
  p.state = "running";
  return p;
}

// The table's line of a program.
std::string line_of(const std::string& table, const std::string& name) {
  size_t at = table.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  return table.substr(at + 1, table.find('\n', at + 1) - at - 1);
}

TEST(StatusHistory, StartsAndLastEndInTheTableAndTheJson) {
  zolt::status_report r;
  r.history_state = "ok";
  r.history_pid = 37;
  zolt::status_program exited = program("tocsa.exe");
  exited.history_known = true;
  exited.starts = 14;
  exited.starts_10min = 12;
  exited.flapping = true;
  exited.ended = true;
  exited.last_end = {"2026-12-13 05:48:19", 0.3042, 2.6, 3, 0};
  zolt::status_program killed = program("halvo.exe");
  killed.history_known = true;
  killed.starts = 3;
  killed.starts_10min = 3;
  killed.ended = true;
  killed.last_end = {"2026-12-13 05:07:00", 2460.5, 5.2, -1, 9};
  zolt::status_program fresh = program("rinda.exe");
  fresh.history_known = true;
  zolt::status_program unknown = program("okalo.exe");
  r.programs = {exited, killed, fresh, unknown};

  const std::string table = zolt::format_status_table(r);
  EXPECT_NE(table.find("STARTS (10 MIN)"), std::string::npos);
  EXPECT_NE(table.find("LAST END"), std::string::npos);
  struct {
    const char* name;
    const char* starts;
    const char* end;
  } rows[] = {
      {"tocsa.exe", "14 (12) flapping", "exit 3 after 0.3s, 2s ago"},
      {"halvo.exe", "3 (3) ", "signal 9 (KILL) after 41m, 5s ago"},
      {"rinda.exe", "0 (0) ", " - "},
      {"okalo.exe", " ? ", " ? "},
  };
  for (const auto& row : rows) {
    const std::string line = line_of(table, row.name);
    EXPECT_NE(line.find(row.starts), std::string::npos) << line;
    EXPECT_NE(line.find(row.end), std::string::npos) << line;
  }
  EXPECT_NE(table.find("history:        kept by the supervisor, 37\n"), std::string::npos) << table;

  const nlohmann::json doc = zolt::status_json(r);
  const nlohmann::json& t = doc["programs"][0];
  EXPECT_EQ(t["starts"], 14);
  EXPECT_EQ(t["starts_10min"], 12);
  EXPECT_EQ(t["flapping"], true);
  EXPECT_EQ(t["last_end"]["time"], "2026-12-13 05:48:19");
  EXPECT_DOUBLE_EQ(t["last_end"]["ran_s"].get<double>(), 0.304);
  EXPECT_EQ(t["last_end"]["exit_code"], 3);
  EXPECT_TRUE(t["last_end"]["signal"].is_null());
  const nlohmann::json& h = doc["programs"][1];
  EXPECT_TRUE(h["last_end"]["exit_code"].is_null());
  EXPECT_EQ(h["last_end"]["signal"], 9);
  EXPECT_TRUE(doc["programs"][2]["last_end"].is_null());
  EXPECT_EQ(doc["programs"][2]["starts"], 0);
  EXPECT_TRUE(doc["programs"][3]["starts"].is_null());
  EXPECT_TRUE(doc["programs"][3]["starts_10min"].is_null());
  EXPECT_EQ(doc["history"]["state"], "ok");
}

// The daemon's own views take a program's process from its keeper's state,
// never from /proc: only a keeper that runs it or found it running names one.
TEST(StatusHistory, OwnViewsTakeTheProcessFromTheKeepersState) {
  using phase = zolt::keeper_state::phase;
  struct {
    const char* name;
    phase state;
    long pid;
    bool stuck;
    const char* stuck_where;
    long want_pid;     // 0: no process
    double want_up_s;  // -1: not known
  } cases[] = {
      {"running.exe", phase::running, 41, false, "", 41, 12.5},
      {"elsewhere.exe", phase::elsewhere, 42, false, "", 42, -1},
      {"missing.exe", phase::missing, 0, false, "", 0, 0},
      {"paced.exe", phase::paced, 0, false, "", 0, 0},
      {"starting.exe", phase::starting, 0, false, "", 0, 0},
      // its program ended and the keeper never came back to it
      {"ended.exe", phase::running, 44, true, "program", 0, 0},
      // stuck elsewhere: the program it started still runs
      {"slow.exe", phase::running, 45, true, "sleep", 45, 12.5},
  };
  const int64_t now = 100000;
  zolt::proc::history_file book;
  zolt::status_report r;
  for (const auto& c : cases) {
    zolt::keeper_state::keeper_record k;
    k.thread = c.name;
    k.program = c.name;
    k.state = c.state;
    k.pid = c.pid;
    k.since_mono_ms = now - 12500;
    k.stuck = c.stuck;
    k.stuck_where = c.stuck_where;
    book.keepers.push_back(k);
    r.programs.push_back(program(c.name));
    r.programs.back().processes.push_back({999, 1});  // whatever was there before
  }
  r.programs.push_back(program("nobody-keeps-it.exe"));
  zolt::attach_book_processes(r, book, now);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const zolt::status_program& p = r.programs[i];
    if (cases[i].want_pid == 0) {
      EXPECT_TRUE(p.processes.empty()) << p.name;
      continue;
    }
    ASSERT_EQ(p.processes.size(), 1u) << p.name;
    EXPECT_EQ(p.processes[0].pid, cases[i].want_pid) << p.name;
    EXPECT_DOUBLE_EQ(p.processes[0].uptime_s, cases[i].want_up_s) << p.name;
  }
  EXPECT_TRUE(r.programs.back().processes.empty());
}

// What the look-up passed over and could not read, in the table, the JSON
// and the metrics; where a view without root could not check a process the
// daemon's keeper names, the daemon's decision stands.
TEST(StatusNotes, PassedOverAndUnreadAreShownAndTheDaemonsDecisionStands) {
  zolt::status_report r;
  r.history_state = "ok";
  zolt::status_program halvo = program("halvo.exe");
  halvo.state = "stopped";
  halvo.passed_over.push_back({4242, 65534, "nobody (65534)", "halvo.exe", false});
  zolt::status_program asterisk = program("asterisk");
  asterisk.state = "stopped";
  asterisk.passed_over.push_back({77, 1000, "asterisk (1000)", "asterisk", true});
  asterisk.passed_over.push_back({78, 1001, "bob (1001)", "asterisk", true});
  asterisk.history_known = true;
  asterisk.keeper.known = true;
  asterisk.keeper.state = "elsewhere";
  asterisk.keeper.pid = 77;
  r.programs = {halvo, asterisk};
  r.unreadable = {555};

  zolt::take_daemons_decisions(r);
  ASSERT_EQ(r.programs[1].processes.size(), 1u);
  EXPECT_EQ(r.programs[1].processes[0].pid, 77);
  EXPECT_TRUE(r.programs[1].processes[0].by_daemon);
  ASSERT_EQ(r.programs[1].passed_over.size(), 1u) << "only the pid the daemon names";
  EXPECT_EQ(r.programs[1].passed_over[0].pid, 78);
  EXPECT_TRUE(r.programs[0].processes.empty()) << "checked and passed over: no decision to take";

  const std::string table = zolt::format_status_table(r);
  EXPECT_NE(line_of(table, "halvo.exe").find("stopped*"), std::string::npos) << table;
  EXPECT_NE(line_of(table, "asterisk").find("77 (") , std::string::npos) << table;
  EXPECT_NE(line_of(table, "asterisk").find("[daemon]"), std::string::npos) << table;
  for (const char* said :
       {"passed over:    halvo.exe: pid 4242 of nobody (65534) (\"halvo.exe\"): not root's and not "
        "the program's executable\n",
        "passed over:    asterisk: pid 78 of bob (1001) (\"asterisk\"): another user's; its "
        "executable cannot be read without root\n",
        "not read:       pid 555: its command line did not come in time; skipped\n"})
    EXPECT_NE(table.find(said), std::string::npos) << said << "\n" << table;

  const nlohmann::json doc = zolt::status_json(r);
  EXPECT_EQ(doc["programs"][0]["passed_over"][0]["pid"], 4242);
  EXPECT_EQ(doc["programs"][0]["passed_over"][0]["user"], "nobody (65534)");
  EXPECT_EQ(doc["programs"][0]["passed_over"][0]["unverified"], false);
  EXPECT_EQ(doc["programs"][1]["processes"][0]["by_daemon"], true);
  EXPECT_EQ(doc["unreadable_pids"], nlohmann::json::array({555}));

  const std::string metrics = zolt::format_metrics(r);
  EXPECT_NE(metrics.find("zolt_wd_passed_over{program=\"halvo.exe\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("zolt_wd_process_unread{pid=\"555\"} 1\n"), std::string::npos) << metrics;
}

class StatusHistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-status-history-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/history.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A report of two programs; `running` lists this process as the supervisor.
  zolt::status_report report(bool running) {
    zolt::status_report r;
    r.programs = {program("halvo.exe"), program("tocsa.exe")};
    if (running) r.supervisor.push_back({static_cast<long>(getpid()), 1});
    return r;
  }
  void write(long pid, const std::string& boot_id) {
    zolt::proc::history_file f;
    f.pid = pid;
    f.boot_id = boot_id;
    zolt::proc::program_history h;
    h.key = {"halvo.exe", ""};
    const int64_t now = zolt::clock().monotonic_ms();
    h.note_start(now - 2000);
    h.note_start(now - 1000);
    h.ended = true;
    h.last_end.mono_ms = now - 1000;
    h.last_end.ran_ms = 900;
    h.last_end.signal = 9;
    f.programs = {h};
    std::ofstream(path_) << zolt::proc::history_to_json(f);
  }
  std::string dir_, path_;
};

TEST_F(StatusHistoryFile, OnlyTheRunningSupervisorsFileIsShown) {
  zolt::status_report r = report(true);
  zolt::attach_history(r, path_.c_str());
  EXPECT_EQ(r.history_state, "absent");
  EXPECT_FALSE(r.programs[0].history_known);

  write(getpid(), zolt::proc::current_boot_id());
  r = report(true);
  zolt::attach_history(r, path_.c_str());
  ASSERT_EQ(r.history_state, "ok") << r.history_detail;
  EXPECT_TRUE(r.programs[0].history_known);
  EXPECT_EQ(r.programs[0].starts, 2u);
  EXPECT_EQ(r.programs[0].starts_10min, 2u);
  EXPECT_EQ(r.programs[0].last_end.signal, 9);
  EXPECT_NEAR(r.programs[0].last_end.ran_s, 0.9, 1e-9);
  EXPECT_GE(r.programs[0].last_end.ago_s, 1.0);
  EXPECT_EQ(r.programs[0].last_end.time.size(), 19u);
  EXPECT_TRUE(r.programs[1].history_known) << "known, never started";
  EXPECT_EQ(r.programs[1].starts, 0u);

  r = report(false);  // the supervisor that wrote it is gone
  zolt::attach_history(r, path_.c_str());
  EXPECT_EQ(r.history_state, "stale");
  EXPECT_FALSE(r.programs[0].history_known);

  write(getpid(), "another-boot");
  r = report(true);
  zolt::attach_history(r, path_.c_str());
  EXPECT_EQ(r.history_state, "stale");

  write(getpid() + 100000, zolt::proc::current_boot_id());  // some other process
  r = report(true);
  zolt::attach_history(r, path_.c_str());
  EXPECT_EQ(r.history_state, "foreign");
  EXPECT_FALSE(r.programs[0].history_known);

  std::ofstream(path_) << "{\"format\": \"zolt-wd history 1\", \"pid\": ";
  r = report(true);
  zolt::attach_history(r, path_.c_str());
  EXPECT_EQ(r.history_state, "damaged");
  EXPECT_NE(r.history_detail.find("not JSON"), std::string::npos);
  EXPECT_NE(zolt::format_status_table(r).find("history:        damaged - starts and ends unknown"),
            std::string::npos);

  std::filesystem::remove(path_);
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  r = report(true);
  zolt::attach_history(r, path_.c_str());
  EXPECT_EQ(r.history_state, "foreign");
  EXPECT_NE(r.history_detail.find("not a regular file"), std::string::npos);
}

}  // namespace
