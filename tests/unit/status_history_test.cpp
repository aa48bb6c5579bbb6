// The status view's history: the texts of STARTS and LAST END, the JSON
// fields, and which history files it takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "utils/clock.h"
#include "utils/proc/history.h"
#include "utils/proc/keeper_step.h"
#include "utils/waits.h"
#include "wd/keeper.h"
#include "wd/metrics.h"
#include "wd/plan.h"
#include "wd/program_table.h"
#include "wd/watch.h"
#include "wd/status.h"
#include "wd/telephony.h"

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

// The daemon's own views show what each keeper decided, which a look at the
// files and /proc now would not say: a file put back since its keeper found it
// missing, a keeper paced after quick ends, a copy running elsewhere. A
// keeper names its program by the plan's row: the row is its own whatever
// its arguments say now, and a look-alike of its name is not it.
TEST(StatusHistory, OwnViewsShowTheKeepersStatesJoinedByTheirRow) {
  using zolt::keeper_state::phase;
  const zolt::program_row* rows = zolt::programs_begin();
  const int64_t now = 100000;
  struct {
    const char* what;
    phase state;
    long pid;
    bool stuck;
    const char* stuck_where;
    const char* want;
  } cases[] = {
      {"a file the keeper found missing (present now)", phase::missing, 0, false, "", "missing"},
      {"not executable", phase::not_executable, 0, false, "", "not executable"},
      {"paced after quick ends", phase::paced, 0, false, "", "stopped"},
      {"starting again", phase::starting, 0, false, "", "stopped"},
      {"running", phase::running, 41, false, "", "running"},
      {"a copy elsewhere", phase::elsewhere, 42, false, "", "running"},
      {"elsewhere, the table unreadable", phase::elsewhere, 0, false, "", "unknown"},
      {"its program ended, its keeper stuck", phase::running, 43, true, "program", "stopped"},
      {"stuck while the file is missing", phase::missing, 0, true, "sleep", "missing"},
  };
  ASSERT_GE(zolt::programs_end() - rows, static_cast<long>(std::size(cases)) + 2);
  zolt::proc::history_file book;
  zolt::status_report r;
  for (size_t i = 0; i < std::size(cases); ++i) {
    zolt::status_program p = program(rows[i].file_name);
    p.row = &rows[i];
    p.path = "/bin/true";  // present and executable: a fresh look would say otherwise
    p.tested_file = "/bin/true";
    p.tests_executable = true;
    r.programs.push_back(p);
    zolt::keeper_state::keeper_record k;
    k.thread = rows[i].service;
    k.program = rows[i].file_name;
    k.args = "-arguments the plan no longer gives";
    k.instance = &rows[i];
    k.state = cases[i].state;
    k.pid = cases[i].pid;
    k.since_mono_ms = now - 5000;
    k.stuck = cases[i].stuck;
    k.stuck_where = cases[i].stuck_where;
    book.keepers.push_back(k);
  }
  // a row whose keeper has not said yet, and a record of its name that the
  // keeper of a row not in the view wrote
  const size_t silent = std::size(cases);
  zolt::status_program quiet = program(rows[silent].file_name);
  quiet.row = &rows[silent];
  r.programs.push_back(quiet);
  zolt::keeper_state::keeper_record other;
  other.thread = "another";
  other.program = rows[silent].file_name;
  other.instance = &rows[silent + 1];
  other.state = phase::running;
  other.pid = 77;
  book.keepers.push_back(other);
  zolt::attach_book(r, book, now);
  zolt::attach_book_processes(r, book, now);
  for (zolt::status_program& p : r.programs) zolt::state_from_keeper(p);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const zolt::status_program& p = r.programs[i];
    EXPECT_TRUE(p.keeper.known);
    EXPECT_EQ(p.state, cases[i].want);
    EXPECT_EQ(p.keeper.state, cases[i].stuck ? "stuck" : zolt::keeper_state::phase_name(cases[i].state));
  }
  EXPECT_FALSE(r.programs[silent].keeper.known) << "another row's record";
  EXPECT_FALSE(r.programs[silent].history_known && r.programs[silent].starts > 0);
  EXPECT_TRUE(r.programs[silent].processes.empty());
  EXPECT_EQ(r.programs[silent].state, "unknown");
  // the same program judged afresh, as a view without the daemon does
  zolt::status_program fresh = r.programs[0];
  fresh.processes.clear();
  zolt::judge_program(fresh);
  EXPECT_EQ(fresh.state, "stopped") << "a look now finds the file";
  // the service manager's line counts what the keepers said
  EXPECT_EQ(zolt::status_line(r).rfind(std::to_string(r.programs.size()) + " kept, 2 running, 3 missing", 0), 0u)
      << zolt::status_line(r);
}

// The -status command, run as root while the daemon runs, shows what each
// keeper decided rather than its own judgement, on the processes it found
// itself; any other view, a row the book says nothing of and a keeper that
// could not say keep the view's own judgement.
TEST(StatusHistory, ARootViewTakesTheKeepersStateWhereTheBookSaysOne) {
  struct {
    const char* what;
    bool root, hidden;
    const char* history;  // the history file's state
    const char* keeper;   // its noted state; null: the book does not name the row
    bool stuck;
    long keeper_pid;
    bool process_seen;  // the view found a process
    const char* judged;  // the view's own judgement
    const char* want;
  } cases[] = {
      {"its file removed under the running program", true, false, "ok", "running", false, 41, true,
       "missing", "running"},
      {"put back since its keeper found it not executable", true, false, "ok", "not executable",
       false, 0, false, "stopped", "not executable"},
      {"put back since its keeper found it missing", true, false, "ok", "missing", false, 0, false,
       "stopped", "missing"},
      {"its program ended, the keeper not back yet", true, false, "ok", "running", false, 41, false,
       "stopped", "stopped"},
      {"stuck on its ended program", true, false, "ok", "running", true, 41, false, "stopped",
       "stopped"},
      {"a copy elsewhere", true, false, "ok", "elsewhere", false, 99, true, "running", "running"},
      {"the copy elsewhere ended since, its file removed", true, false, "ok", "elsewhere", false, 99,
       false, "missing", "stopped"},
      {"its keeper could not read the table", true, false, "ok", "elsewhere", false, 0, false,
       "missing", "missing"},
      {"paced", true, false, "ok", "paced", false, 0, false, "stopped", "stopped"},
      {"just started, not yet noted", true, false, "ok", "starting", false, 0, true, "running",
       "running"},
      {"no keeper record yet", true, false, "ok", nullptr, false, 0, false, "missing", "missing"},
      {"a view without root", false, false, "ok", "running", false, 41, true, "missing", "missing"},
      {"a view that cannot see", true, true, "ok", "running", false, 41, true, "missing", "missing"},
      {"a stale history", true, false, "stale", "running", false, 41, true, "missing", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zolt::status_report r;
    r.history_state = c.history;
    r.processes_hidden = c.hidden;
    zolt::status_program p = program("halvo.exe");
    p.state = c.judged;
    if (c.process_seen) p.processes.push_back({c.keeper_pid > 0 ? c.keeper_pid : 77, 3.0});
    p.history_known = r.history_state == "ok";
    if (c.keeper && p.history_known) {
      p.keeper.known = true;
      p.keeper.noted = c.keeper;
      p.keeper.state = c.stuck ? "stuck" : c.keeper;
      p.keeper.pid = c.keeper_pid;
    }
    r.programs.push_back(p);
    zolt::status_program off = program("zolt-haproxy");
    off.off = "off: haproxy mode";
    off.state = "off";
    r.programs.push_back(off);
    zolt::take_keepers_states(r, c.root);
    EXPECT_EQ(r.programs[0].state, c.want);
    EXPECT_EQ(r.programs[0].processes.size(), c.process_seen ? 1u : 0u) << "the view's processes stay";
    EXPECT_EQ(r.programs[1].state, "off");
  }
}

// The web stack's, the telephony and the VPN keepers each build their keeper
// from the plan's entry of their row (the row found when the code is
// compiled): the daemon's own views give each its own state by that row,
// even where name and arguments cannot tell them apart (the VPN server and
// the client both run "openvpn"; here the client's arguments are the
// server's too).
TEST(StatusHistory, TheWebStackTelephonyAndVpnKeepersAreJoinedByTheirRow) {
  using zolt::keeper_state::phase;
  using W = ZOLT::ZOLTWd;
  zolt::program_settings s;
  s.bin_dir = "/srv/suite/bin/";
  s.asterisk_exe = zolt::kAsteriskLayouts[1].executable;
  s.openvpn = "/usr/sbin/openvpn";
  s.vpn_client_args = zolt::kVpnServerArgs;
  s.vpn_entry = true;
  const std::vector<zolt::kept_instance> plan = zolt::program_plan(s);
  struct keeper_case {
    const char* thread;
    const zolt::program_row* row;
    phase state;
    long pid;
  };
  const keeper_case cases[] = {
      {"row-nginx", &zolt::row_of<&W::httpd>(zolt::kNginxName), phase::elsewhere, 501},
      {"row-php", &zolt::row_of<&W::httpd>(zolt::kPhpFpmName), phase::missing, 0},
      {"row-asterisk", &zolt::row_of<&W::tkAsterisk>(zolt::program_choice::asterisk_layout),
       phase::paced, 0},
      {"row-vpn-server", &zolt::row_of<&W::tkVpnServer>(zolt::program_choice::openvpn),
       phase::running, 502},
      {"row-vpn-client", &zolt::row_of<&W::wd_zolt_vpn>(zolt::program_choice::vpn_client),
       phase::elsewhere, 503},
  };
  EXPECT_STREQ(cases[0].row->file_name, zolt::kNginxName);
  EXPECT_STREQ(cases[1].row->file_name, zolt::kPhpFpmName);
  auto entry_of = [&plan](const zolt::program_row* row) {
    for (const zolt::kept_instance& k : plan)
      if (k.row == row) return k;
    ADD_FAILURE() << row->file_name << " is not in the plan";
    return zolt::kept_instance{};
  };
  const zolt::kept_instance server = entry_of(cases[3].row), client = entry_of(cases[4].row);
  ASSERT_EQ(std::string(server.row->file_name) + " " + server.args,
            std::string(client.row->file_name) + " " + client.args)
      << "by name and arguments the two are one";

  // each keeper on a thread of its own, noting its state once
  std::atomic<int> noted{0};
  std::atomic<bool> seen{false};
  std::vector<std::thread> keepers;
  for (const keeper_case& c : cases)
    keepers.emplace_back([&, c] {
      zolt::waits::thread_scope thread(c.thread);
      const zolt::proc::keeper k = zolt::keeper_of(entry_of(c.row));
      k.note(c.state, c.pid, 5000);
      ++noted;
      while (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  while (noted < static_cast<int>(std::size(cases)))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  zolt::proc::history_file book;
  zolt::proc::current_history(&book);
  seen = true;
  for (std::thread& t : keepers) t.join();

  zolt::status_report r;
  for (const keeper_case& c : cases) {
    const zolt::kept_instance k = entry_of(c.row);
    zolt::status_program p = program(c.row->file_name);
    p.row = c.row;
    p.path = k.path;
    p.args = k.args;
    r.programs.push_back(p);
  }
  const int64_t now = zolt::clock().monotonic_ms();
  zolt::attach_book(r, book, now);
  zolt::attach_book_processes(r, book, now);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].thread);
    const zolt::status_program& p = r.programs[i];
    ASSERT_TRUE(p.keeper.known);
    EXPECT_EQ(p.keeper.state, zolt::keeper_state::phase_name(cases[i].state));
    EXPECT_EQ(p.keeper.pid, cases[i].pid);
    ASSERT_EQ(p.processes.size(), cases[i].pid > 0 ? 1u : 0u);
    if (cases[i].pid > 0) {
      EXPECT_EQ(p.processes[0].pid, cases[i].pid);
    }
  }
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

// Which proc mounts hide other users' processes from a view without root.
TEST(StatusSight, TheProcMountSaysWhetherOtherUsersProcessesAreHidden) {
  struct {
    const char* mounts;
    bool found;
    const char* hidepid;
    long gid;
    bool hides;
  } cases[] = {
      {"proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n", true, "", -1, false},
      {"proc /proc proc rw,relatime,hidepid=2 0 0\n", true, "2", -1, true},
      {"proc /proc proc rw,relatime,hidepid=invisible 0 0\n", true, "invisible", -1, true},
      {"proc /proc proc rw,relatime,hidepid=noaccess,gid=27 0 0\n", true, "noaccess", 27, true},
      {"proc /proc proc rw,relatime,hidepid=ptraceable 0 0\n", true, "ptraceable", -1, true},
      {"proc /proc proc rw,relatime,hidepid=off 0 0\n", true, "off", -1, false},
      {"proc /proc proc rw,relatime,hidepid=0,subset=pid 0 0\n", true, "0", -1, false},
      // the last mount at /proc is the one the view reads
      {"proc /proc proc rw,hidepid=2 0 0\nproc /proc proc rw 0 0\n", true, "", -1, false},
      {"proc /proc proc rw 0 0\nproc /proc proc rw,hidepid=1 0 0\n", true, "1", -1, true},
      // elsewhere, or not proc: not the view's
      {"proc /host/proc proc rw,hidepid=2 0 0\n", false, "", -1, false},
      {"tmpfs /proc tmpfs rw,hidepid=2 0 0\n", false, "", -1, false},
      {"proc /proc\\040x proc rw,hidepid=2 0 0\n", false, "", -1, false},
      {"", false, "", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mounts);
    const zolt::proc_mount m = zolt::proc_mount_of(c.mounts, "/proc");
    EXPECT_EQ(m.found, c.found);
    EXPECT_EQ(m.hidepid, c.hidepid);
    EXPECT_EQ(m.gid, c.gid);
    EXPECT_EQ(zolt::hidepid_hides(m.hidepid), c.hides);
  }
  EXPECT_TRUE(zolt::proc_mount_of("proc /proc\\040x proc rw,hidepid=2 0 0\n", "/proc x").found);
}

// A view that cannot see other users' processes shows the daemon's decisions
// where the book has them, and says so; a pid the kernel no longer knows is
// not counted, and a row the book says nothing of is "unknown", never
// "stopped".
TEST(StatusNotes, HiddenProcessesAreTheDaemonsWhileTheyExist) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);  // its pid is free now
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t info {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped

  zolt::status_report r;
  r.history_state = "ok";
  r.processes_hidden = true;
  r.hidden_detail = "/proc is mounted with hidepid=2";
  struct {
    const char* name;
    const char* keeper;  // null: the book does not name it
    long pid;
    const char* want_state;
    bool counted;
  } cases[] = {
      {"halvo.exe", "running", static_cast<long>(getpid()), "running", true},
      {"asterisk", "elsewhere", 1, "running", true},
      {"tocsa.exe", "running", static_cast<long>(gone), "stopped", false},  // ended since
      {"halvo2.exe", "running", static_cast<long>(zombie), "stopped", false},  // ended, not reaped
      {"rinda.exe", "paced", 0, "stopped", false},
      {"okalo.exe", "stuck", 0, "unknown", false},
      {"lumar2.exe", nullptr, 0, "unknown", false},
  };
  for (const auto& c : cases) {
    zolt::status_program p = program(c.name);
    p.state = "stopped";  // all the look-up could say
    p.history_known = true;
    if (c.keeper) p.keeper = {true, c.keeper, c.pid, "2026-12-13 06:09:00", 7.5, false, 0, ""};
    r.programs.push_back(p);
  }
  zolt::take_daemons_decisions(r);
  waitpid(zombie, nullptr, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const zolt::status_program& p = r.programs[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.state, cases[i].want_state);
    ASSERT_EQ(p.processes.size(), cases[i].counted ? 1u : 0u);
    if (!cases[i].counted) continue;
    EXPECT_EQ(p.processes[0].pid, cases[i].pid);
    EXPECT_TRUE(p.processes[0].by_daemon);
  }
  EXPECT_DOUBLE_EQ(r.programs[0].processes[0].uptime_s, 7.5) << "running: since its start";
  EXPECT_LT(r.programs[1].processes[0].uptime_s, 0) << "elsewhere: not known";

  const std::string table = zolt::format_status_table(r);
  EXPECT_NE(line_of(table, "halvo.exe").find("[daemon]"), std::string::npos) << table;
  EXPECT_NE(line_of(table, "lumar2.exe").find(" unknown "), std::string::npos) << table;
  for (const char* said :
       {"[daemon]:       counted as the daemon decided; this view cannot see other users' "
        "processes (/proc is mounted with hidepid=2)\n",
        "unknown:        not seen by this view, and the daemon's book does not say whether it "
        "runs\n",
        "supervisor:     not seen (this view cannot see other users' processes)\n"})
    EXPECT_NE(table.find(said), std::string::npos) << said << "\n" << table;
  r.supervisor.push_back({37, 12.0, true});
  EXPECT_NE(zolt::format_status_table(r).find("supervisor:     running, 37 (12.0s) [daemon]\n"),
            std::string::npos);

  const nlohmann::json doc = zolt::status_json(r);
  EXPECT_EQ(doc["view"]["processes_hidden"], true);
  EXPECT_EQ(doc["view"]["detail"], "/proc is mounted with hidepid=2");
  EXPECT_EQ(doc["programs"][0]["processes"][0]["by_daemon"], true);
  EXPECT_EQ(doc["programs"][6]["state"], "unknown");
  EXPECT_EQ(doc["supervisor"][0]["by_daemon"], true);

  const std::string metrics = zolt::format_metrics(r);
  EXPECT_NE(metrics.find("\nzolt_wd_processes_hidden 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nzolt_wd_up{program=\"halvo.exe\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nzolt_wd_up{program=\"tocsa.exe\"} 0\n"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("zolt_wd_up{program=\"lumar2.exe\"}"), std::string::npos)
      << "unknown is not down";
  EXPECT_NE(metrics.find("zolt_wd_state{program=\"lumar2.exe\",state=\"unknown\"} 1\n"),
            std::string::npos)
      << metrics;

  // a view that sees every process keeps what it saw: no unknown, no book's pid
  zolt::status_report seen;
  seen.history_state = "ok";
  for (const auto& c : cases) {
    zolt::status_program p = program(c.name);
    p.state = "stopped";
    p.history_known = true;
    if (c.keeper) p.keeper = {true, c.keeper, c.pid, "2026-12-13 06:09:00", 7.5, false, 0, ""};
    seen.programs.push_back(p);
  }
  zolt::take_daemons_decisions(seen);
  for (const zolt::status_program& p : seen.programs) {
    EXPECT_EQ(p.state, "stopped") << p.name;
    EXPECT_TRUE(p.processes.empty()) << p.name;
  }
  EXPECT_NE(zolt::format_metrics(seen).find("\nzolt_wd_processes_hidden 0\n"), std::string::npos);
  EXPECT_NE(zolt::format_status_table(seen).find("supervisor:     not running\n"),
            std::string::npos);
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

// A view that cannot see other users' processes takes the file when it is
// root's own and a process with its writer's pid exists: the supervisor is
// running as the file says, never "not running".
TEST_F(StatusHistoryFile, AViewThatCannotSeeTheWriterTakesRootsOwnFileWhileTheWriterExists) {
  if (geteuid() != 0) GTEST_SKIP() << "the file must be root's";
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // (this test's process runs another program: the hidden path is the only
  // one that can take it as the writer)
  struct {
    long writer;
    mode_t file_mode, dir_mode;
    bool hidden;
    const char* want;
  } cases[] = {
      {static_cast<long>(getpid()), 0644, 0755, true, "ok"},
      {static_cast<long>(getpid()), 0644, 0755, false,
       "stale"},  // a view that sees judges by itself
      {static_cast<long>(getpid()), 0666, 0755, true, "foreign"},  // anyone could have written it
      {static_cast<long>(getpid()), 0644, 0777, true, "foreign"},  // anyone could have put it there
      {static_cast<long>(gone), 0644, 0755, true, "stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_mode) + " " + std::to_string(c.dir_mode) +
                 (c.hidden ? " hidden" : ""));
    write(c.writer, zolt::proc::current_boot_id());
    ASSERT_EQ(chmod(path_.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.dir_mode), 0);
    zolt::status_report r = report(false);
    r.processes_hidden = c.hidden;
    zolt::attach_history(r, path_.c_str());
    EXPECT_EQ(r.history_state, c.want) << r.history_detail;
    EXPECT_EQ(r.programs[0].history_known, std::string(c.want) == "ok");
    if (std::string(c.want) != "ok") continue;
    ASSERT_EQ(r.supervisor.size(), 1u);
    EXPECT_EQ(r.supervisor[0].pid, c.writer);
    EXPECT_TRUE(r.supervisor[0].by_daemon);
  }
  // reached through a link at the folder's name: not a folder of root's
  write(getpid(), zolt::proc::current_boot_id());
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string link = dir_ + ".link";
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  zolt::status_report r = report(false);
  r.processes_hidden = true;
  zolt::attach_history(r, (link + "/history.json").c_str());
  EXPECT_EQ(r.history_state, "foreign") << r.history_detail;
  unlink(link.c_str());
  chmod(dir_.c_str(), 0700);
}

}  // namespace
