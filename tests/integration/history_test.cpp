// What each program went through, as the real daemon publishes it and the
// status view shows it: starts, the last end's exit code or signal, the
// flapping mark; a reader during a restart storm; damaged and foreign files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"

using namespace zolt_test;

namespace {

const std::string kHistory = "/run/zolt-wd/history.json";

struct status_run {
  int exit_code;
  std::string out;
  long pid;  // the status process's id, which is also its one thread's id
};

// Runs the status view as `user_prefix` + the binary, noting its pid.
status_run status(const std::string& flag, const std::string& user_prefix = "") {
  sh("rm -f /tmp/zolt-status.pid");
  const int rc = sh(user_prefix + "sh -c 'echo $$ > /tmp/zolt-status.pid; exec " + kBin +
                    "zolt-wd " + flag + "' > /tmp/zolt-status.out 2>&1");
  const std::string pid = read_file("/tmp/zolt-status.pid");
  return {rc, read_file("/tmp/zolt-status.out"), pid.empty() ? 0 : std::stol(pid)};
}

nlohmann::json status_json() {
  return nlohmann::json::parse(status("-status-json").out, nullptr, false);
}

// The program's entry in a -status-json document, or null.
nlohmann::json entry(const nlohmann::json& doc, const std::string& name) {
  if (!doc.is_object()) return nullptr;
  for (const auto& p : doc["programs"])
    if (p["name"] == name) return p;
  return nullptr;
}

// The table's line of a program.
std::string line_of(const std::string& table, const std::string& name) {
  for (const std::string& line : split_lines(table))
    if (line.rfind(name + " ", 0) == 0) return line;
  return "";
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /zolt/* /run/zolt-fake/* /run/lock/* /run/zolt-wd/* "
       "/opt/BraskTecnologia/*");
    sh("mkdir -p " + kBin + " && cp '" + zolt_wd_binary() + "' " + kBin + "zolt-wd");
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
  }
  void start_daemon() { daemon_ = Child({kBin + "zolt-wd"}); }
  Child daemon_;
};

}  // namespace

TEST_F(History, KilledTwiceShowsThreeStartsAndTheSignalForEveryReaderWithNoRecord) {
  install_fake_service(kBin + "halvo.exe");
  start_daemon();
  for (int kill_round = 0; kill_round < 2; ++kill_round) {
    ASSERT_TRUE(wait_until([] { return pids_by_comm("halvo.exe").size() == 1; }));
    const pid_t pid = pids_by_comm("halvo.exe")[0];
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until([pid] {
      const std::vector<pid_t> now = pids_by_comm("halvo.exe");
      return now.size() == 1 && now[0] != pid;
    }));
  }
  nlohmann::json halvo;
  ASSERT_TRUE(wait_until([&halvo] {
    halvo = entry(status_json(), "halvo.exe");
    return halvo.is_object() && halvo["starts"].is_number() && halvo["starts"] >= 3;
  })) << halvo;
  std::vector<status_run> runs;
  runs.push_back(status("-status-json"));
  runs.push_back(status("-status"));
  // an unprivileged user reads the same
  runs.push_back(status("-status-json", "setpriv --reuid=65534 --regid=65534 --clear-groups "));
  runs.push_back(status("-status", "setpriv --reuid=65534 --regid=65534 --clear-groups "));
  for (size_t i = 0; i < runs.size(); i += 2) {
    SCOPED_TRACE(i);
    ASSERT_EQ(runs[i].exit_code, 0) << runs[i].out;
    const nlohmann::json doc = nlohmann::json::parse(runs[i].out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << runs[i].out;
    EXPECT_EQ(doc["history"]["state"], "ok") << doc["history"];
    const nlohmann::json h = entry(doc, "halvo.exe");
    EXPECT_GE(h["starts"], 3);
    EXPECT_GE(h["starts_10min"], 3);
    EXPECT_EQ(h["flapping"], false);
    ASSERT_TRUE(h["last_end"].is_object()) << h;
    EXPECT_EQ(h["last_end"]["signal"], 9) << h;
    EXPECT_TRUE(h["last_end"]["exit_code"].is_null()) << h;
    EXPECT_EQ(h["last_end"]["time"].get<std::string>().size(), 19u);
    EXPECT_GE(h["last_end"]["ran_s"].get<double>(), 0.0);
    // programs the daemon never started: none, and no end
    const nlohmann::json fornel = entry(doc, "zolt-fornel.exe");
    EXPECT_EQ(fornel["starts"], 0);
    EXPECT_TRUE(fornel["last_end"].is_null());

    const std::string line = line_of(runs[i + 1].out, "halvo.exe");
    EXPECT_NE(line.find("signal 9 (KILL) after "), std::string::npos) << runs[i + 1].out;
    EXPECT_EQ(runs[i + 1].out.find("starts and ends unknown"), std::string::npos);
  }
  // the file is the daemon's, readable by all, and holds no more than names and numbers
  struct stat st {};
  ASSERT_EQ(stat(kHistory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  // the status processes wrote no record: their thread ids never appear
  for (const log_line& l : read_log())
    for (const status_run& r : runs) EXPECT_NE(l.tid, r.pid) << l.message;
}

// The daemon's main thread takes the names of the work it does, so once its
// run sequence is under way its task name is no longer its own; a view run
// without root, which cannot look at root's executable, still knows it by
// its command line and shows its history.
TEST_F(History, AnUnprivilegedViewFindsTheDaemonUnderAnotherTaskName) {
  install_fake_service(kBin + "halvo.exe");
  start_daemon();
  const pid_t daemon = daemon_.pid();
  ASSERT_TRUE(wait_until([daemon] {
    const std::string comm = read_file("/proc/" + std::to_string(daemon) + "/comm");
    return !comm.empty() && comm != "zolt-wd\n";
  }, std::chrono::seconds(30))) << "the main thread renames itself in its run sequence";
  // the history is published once the program's first start is noted, which
  // on a loaded machine can come after the rename
  ASSERT_TRUE(wait_until([] { return entry(status_json(), "halvo.exe")["starts"].is_number(); },
                         std::chrono::seconds(30)));
  const status_run run = status("-status-json", "setpriv --reuid=65534 --regid=65534 --clear-groups ");
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.out;
  EXPECT_EQ(doc["history"]["state"], "ok") << doc["history"];
  EXPECT_EQ(doc["history"]["pid"], daemon);
  EXPECT_TRUE(entry(doc, "halvo.exe")["starts"].is_number()) << entry(doc, "halvo.exe");
}

// /proc mounted with hidepid=2 for the test's length (the sandbox's own
// /proc), set back to show every process at the end.
class hidden_proc {
 public:
  hidden_proc() { mounted_ = sh("mount -o remount,hidepid=2 /proc") == 0; }
  ~hidden_proc() { sh("mount -o remount,hidepid=0 /proc"); }
  bool mounted() const { return mounted_; }

 private:
  bool mounted_ = false;
};

// Where /proc hides other users' processes, the views run without root show
// the daemon's decisions from its book, marked as such: the daemon running,
// its programs as its keepers found them while their pids exist; and what
// neither the view nor a live book can say is "unknown", never "stopped".
TEST_F(History, ViewsThatCannotSeeOtherUsersProcessesShowTheDaemonsDecisions) {
  install_fake_service(kBin + "halvo.exe");
  start_daemon();
  const pid_t daemon = daemon_.pid();
  pid_t halvo = 0;
  ASSERT_TRUE(wait_until(
      [&halvo] {
        const std::vector<pid_t> pids = pids_by_comm("halvo.exe");
        const nlohmann::json h = entry(status_json(), "halvo.exe");
        halvo = pids.size() == 1 ? pids[0] : 0;
        return halvo != 0 && h.is_object() && h["keeper"].is_object() &&
               h["keeper"]["state"] == "running" && h["keeper"]["pid"] == halvo;
      },
      std::chrono::seconds(30)));

  hidden_proc hidden;
  ASSERT_TRUE(hidden.mounted());
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  ASSERT_NE(sh(nobody + "test -e /proc/" + std::to_string(daemon)), 0)
      << "the daemon is hidden from nobody";

  const status_run json_run = status("-status-json", nobody);
  const status_run table = status("-status", nobody);
  const status_run metrics = status("-metrics", nobody);
  for (const status_run* run : {&json_run, &table, &metrics})
    ASSERT_EQ(run->exit_code, 0) << run->out;
  const nlohmann::json doc = nlohmann::json::parse(json_run.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json_run.out;
  EXPECT_EQ(doc["view"]["processes_hidden"], true);
  EXPECT_EQ(doc["view"]["detail"], "/proc is mounted with hidepid=invisible") << doc["view"];
  EXPECT_EQ(doc["history"]["state"], "ok") << doc["history"];
  ASSERT_EQ(doc["supervisor"].size(), 1u) << doc["supervisor"];
  EXPECT_EQ(doc["supervisor"][0]["pid"], daemon);
  EXPECT_EQ(doc["supervisor"][0]["by_daemon"], true);
  const nlohmann::json h = entry(doc, "halvo.exe");
  EXPECT_EQ(h["state"], "running") << h;
  ASSERT_EQ(h["processes"].size(), 1u) << h;
  EXPECT_EQ(h["processes"][0]["pid"], halvo);
  EXPECT_EQ(h["processes"][0]["by_daemon"], true);
  EXPECT_EQ(entry(doc, "zolt-fornel.exe")["state"], "missing");

  EXPECT_NE(table.out.find("supervisor:     running, " + std::to_string(daemon) + " ("),
            std::string::npos)
      << table.out;
  EXPECT_NE(line_of(table.out, "halvo.exe").find(" running "), std::string::npos) << table.out;
  EXPECT_NE(line_of(table.out, "halvo.exe").find(std::to_string(halvo) + " ("), std::string::npos);
  EXPECT_NE(line_of(table.out, "halvo.exe").find("[daemon]"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("[daemon]:       counted as the daemon decided; this view cannot see "
                           "other users' processes (/proc is mounted with hidepid=invisible)"),
            std::string::npos)
      << table.out;

  for (const char* line : {"zolt_wd_processes_hidden 1", "zolt_wd_up{program=\"halvo.exe\"} 1",
                           "zolt_wd_state{program=\"halvo.exe\",state=\"running\"} 1"})
    EXPECT_NE(metrics.out.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                                    << metrics.out;

  // the book still names halvo's pid, which has ended (a zombie the stopped
  // daemon has not reaped): not counted
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  ASSERT_EQ(kill(halvo, SIGKILL), 0);
  ASSERT_TRUE(wait_until([halvo] {
    const std::string stat = read_file("/proc/" + std::to_string(halvo) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
  nlohmann::json ended =
      entry(nlohmann::json::parse(status("-status-json", nobody).out, nullptr, false), "halvo.exe");
  kill(daemon, SIGCONT);
  EXPECT_EQ(ended["keeper"]["state"], "running") << "the book has not caught up: " << ended;
  EXPECT_EQ(ended["state"], "stopped") << ended;
  EXPECT_TRUE(ended["processes"].empty()) << ended;

  // the daemon gone, its program running on: nobody can tell, and says so
  ASSERT_TRUE(wait_until([halvo] {
    const std::vector<pid_t> pids = pids_by_comm("halvo.exe");
    return pids.size() == 1 && pids[0] != halvo;
  }));
  daemon_.kill_and_wait();
  const status_run after_table = status("-status", nobody);
  const nlohmann::json after =
      nlohmann::json::parse(status("-status-json", nobody).out, nullptr, false);
  EXPECT_EQ(after["history"]["state"], "stale") << after["history"];
  EXPECT_EQ(entry(after, "halvo.exe")["state"], "unknown") << entry(after, "halvo.exe");
  EXPECT_NE(after_table.out.find("supervisor:     not seen (this view cannot see other users' "
                                 "processes)\n"),
            std::string::npos)
      << after_table.out;
}

TEST_F(History, ScriptExitingWithThreeAfterAShortRunIsFlapping) {
  write_file(kBin + "tocsa.exe", "#!/bin/sh\nsleep 0.3\nexit 3\n", 0755);
  start_daemon();
  nlohmann::json tocsa;
  ASSERT_TRUE(wait_until(
      [&tocsa] {
        tocsa = entry(status_json(), "tocsa.exe");
        return tocsa.is_object() && tocsa["starts_10min"].is_number() && tocsa["starts_10min"] > 10;
      },
      std::chrono::seconds(30)))
      << tocsa;
  EXPECT_EQ(tocsa["flapping"], true);
  ASSERT_TRUE(tocsa["last_end"].is_object()) << tocsa;
  EXPECT_EQ(tocsa["last_end"]["exit_code"], 3);
  EXPECT_TRUE(tocsa["last_end"]["signal"].is_null());
  EXPECT_GE(tocsa["last_end"]["ran_s"].get<double>(), 0.3);
  EXPECT_LT(tocsa["last_end"]["ran_s"].get<double>(), 1.5);
  const std::string line = line_of(status("-status").out, "tocsa.exe");
  EXPECT_NE(line.find(" flapping "), std::string::npos) << line;
  EXPECT_NE(line.find("exit 3 after 0."), std::string::npos) << line;
}

TEST_F(History, AReaderDuringARestartStormAlwaysParsesTheFile) {
  install_fake_service(kBin + "halvo.exe");
  write_file("/run/zolt-fake/halvo.exe.mode", "exit 0\n");
  start_daemon();
  ASSERT_TRUE(wait_until([] { return !read_file(kHistory).empty(); }));
  int reads = 0, bad = 0;
  uint64_t first_starts = 0, last_starts = 0;
  // read for 3 s at least, and on until the storm has made 6 starts more (a
  // sanitizer build on a loaded machine restarts slowly), 60 s at most
  const auto start = std::chrono::steady_clock::now();
  auto storm_seen = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now > start + std::chrono::seconds(60)) return true;
    return now > start + std::chrono::seconds(3) && first_starts != 0 && last_starts > first_starts + 5;
  };
  for (; !storm_seen(); ++reads) {
    const nlohmann::json doc = nlohmann::json::parse(read_file(kHistory), nullptr, false);
    if (!doc.is_object() || !doc["programs"].is_array()) {
      ++bad;
      continue;
    }
    for (const auto& p : doc["programs"])
      if (p["name"] == "halvo.exe") (first_starts ? last_starts : first_starts) = p["starts"];
  }
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 100);
  EXPECT_GT(last_starts, first_starts + 5) << "the storm went on while the reader read";
  const nlohmann::json doc = status_json();
  EXPECT_EQ(doc["history"]["state"], "ok");
  EXPECT_EQ(entry(doc, "halvo.exe")["last_end"]["exit_code"], 0);
  // no temporary left beside it, and nothing else in the directory
  sh("ls -A /run/zolt-wd > /tmp/zolt-ls.txt");
  const std::vector<std::string> listed = split_lines(read_file("/tmp/zolt-ls.txt"));
  EXPECT_TRUE(listed == std::vector<std::string>{"history.json"} ||
              listed == (std::vector<std::string>{"history.json", "history.json.tmp.writing"}))
      << read_file("/tmp/zolt-ls.txt");
}

TEST_F(History, DamagedOrForeignFileIsReportedAndNotShown) {
  install_fake_service(kBin + "halvo.exe");
  sh("mkdir -p /run/zolt-wd");
  std::string boot_id = read_file("/proc/sys/kernel/random/boot_id");
  boot_id = boot_id.substr(0, boot_id.find('\n'));
  const std::string dead_writer =
      "echo '{\"format\":\"zolt-wd history 1\",\"pid\":999999,\"boot_id\":\"" + boot_id +
      "\",\"written_mono_ms\":0,\"programs\":[{\"name\":\"halvo.exe\",\"args\":\"\","
      "\"starts\":5,\"recent\":[],\"last_end\":null}]}' > /run/zolt-wd/history.json";
  struct {
    const char* what;
    std::string make;
    const char* state;
    const char* detail;
  } cases[] = {
      {"half a file",
       "printf '{\"format\": \"zolt-wd history 1\", \"pid\": ' > /run/zolt-wd/history.json",
       "damaged", "not JSON"},
      {"another format", "echo '{\"format\": \"other\"}' > /run/zolt-wd/history.json", "damaged",
       "not a history of this format"},
      {"a FIFO", "mkfifo /run/zolt-wd/history.json", "foreign", "not a regular file"},
      {"a link", "ln -s /etc/passwd /run/zolt-wd/history.json", "foreign", "a symbolic link"},
      {"a dead writer", dead_writer, "stale", "no supervisor running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sh("rm -f /run/zolt-wd/history.json");
    ASSERT_EQ(sh(c.make), 0);
    // a view that waited on the file would never end: killed after 30 s,
    // far beyond a view's run even under the sanitizers on a busy machine
    const status_run json_run = status("-status-json", "timeout -s KILL 30 ");
    const status_run table = status("-status", "timeout -s KILL 30 ");
    EXPECT_EQ(table.exit_code, 0) << "no wait on the file\n" << table.out;
    ASSERT_EQ(json_run.exit_code, 0) << "no wait on the file\n" << json_run.out;
    const nlohmann::json doc = nlohmann::json::parse(json_run.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json_run.out;
    EXPECT_EQ(doc["history"]["state"], c.state);
    EXPECT_NE(doc["history"]["detail"].get<std::string>().find(c.detail), std::string::npos)
        << doc["history"];
    const nlohmann::json halvo = entry(doc, "halvo.exe");
    EXPECT_EQ(halvo["state"], "stopped") << "the /proc view as ever";
    EXPECT_TRUE(halvo["starts"].is_null());
    EXPECT_TRUE(halvo["last_end"].is_null());
    EXPECT_NE(
        table.out.find(std::string("history:        ") + c.state + " - starts and ends unknown"),
        std::string::npos)
        << table.out;
    EXPECT_NE(line_of(table.out, "halvo.exe").find(" ? "), std::string::npos);
  }

  // the running supervisor's pid in a file another user owns
  sh("rm -f /run/zolt-wd/history.json");
  start_daemon();
  ASSERT_TRUE(wait_until([] { return entry(status_json(), "halvo.exe")["starts"] == 1; }));
  // the keepers started after halvo publish their first states for a few
  // seconds more, each a new file: wait for the file to stay as it is
  std::string ours = read_file(kHistory);
  ASSERT_TRUE(wait_until(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::string now = read_file(kHistory);
        const bool settled = now == ours;
        ours = now;
        return settled;
      },
      std::chrono::seconds(20)));
  sh("rm -f /run/zolt-wd/history.json");
  write_file("/tmp/zolt-foreign.json", ours);
  sh("chown 65534 /tmp/zolt-foreign.json && mv /tmp/zolt-foreign.json " + kHistory);
  const nlohmann::json doc = status_json();
  EXPECT_EQ(doc["history"]["state"], "foreign");
  EXPECT_NE(doc["history"]["detail"].get<std::string>().find("owned by user 65534"),
            std::string::npos);
  EXPECT_TRUE(entry(doc, "halvo.exe")["starts"].is_null());
}
