// "zolt-wd -status": the keepers' view of the suite, read without changing it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"

using namespace zolt_test;

namespace {


struct status_run {
  int exit_code;
  std::string out;
};

// Runs the status view as `user_prefix` + the binary (e.g. "setpriv ... ").
status_run status(const std::string& flag, const std::string& user_prefix = "") {
  const std::string out_file = "/tmp/zolt-status.out";
  int rc = sh(user_prefix + kBin + "zolt-wd " + flag + " > " + out_file + " 2>&1");
  return {rc, read_file(out_file)};
}

// The table's row for a program: its columns split on runs of blanks.
std::vector<std::string> row_of(const std::string& table, const std::string& program,
                                const std::string& path) {
  for (const std::string& line : split_lines(table)) {
    if (line.rfind(program + " ", 0) != 0 || line.find(path) == std::string::npos) continue;
    std::vector<std::string> cols;
    std::istringstream in(line);
    for (std::string w; in >> w;) cols.push_back(w);
    return cols;
  }
  return {};
}

// Every file under the suite's writable paths, with its size and time.
std::string tree_state() {
  sh("find /var/zolt /run/lock /opt/BraskTecnologia -printf '%p %s %T@\\n' 2>/dev/null | sort "
     "> /tmp/zolt-tree.txt");
  return read_file("/tmp/zolt-tree.txt");
}

class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /zolt/* /run/zolt-fake/* /run/lock/* "
       "/opt/BraskTecnologia/* /tmp/foreign");
    sh("mkdir -p " + kBin + " && cp '" + zolt_wd_binary() + "' " + kBin + "zolt-wd");
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
  }
  Child daemon_;
};

}  // namespace

TEST_F(Status, EveryStateAsTheKeepersSeeItAndTheJsonAgrees) {
  install_fake_service(kBin + "halvo.exe");        // kept running
  install_fake_service(kBin + "tocsa.exe");        // killed while the daemon is stopped
  // (forked away from the daemon: a child of the daemon killed while it is
  // stopped would stay a zombie, which counts as running by its task name)
  write_file("/run/zolt-fake/tocsa.exe.mode", "daemon\n");
  install_fake_service(kBin + "rinda.exe", 0644);  // not executable
  install_fake_service("/tmp/foreign/zolt-internet.exe");  // a copy from elsewhere
  install_fake_service(kBin + "zolt-internet.exe");
  write_file("/run/zolt-fake/zolt-devices2.exe.mode", "run 300\n");
  install_fake_service(kBin + "zolt-devices2.exe");  // flaps: lives 300 ms at a time
  Child foreign({"/tmp/foreign/zolt-internet.exe"});

  daemon_ = Child({kBin + "zolt-wd"});
  ASSERT_TRUE(wait_until([] { return !pids_by_comm("tocsa.exe").empty() && !pids_by_comm("halvo.exe").empty(); }));
  // a flapping service shows a young process whenever it is seen running
  bool young = false;
  for (int i = 0; i < 20 && !young; ++i) {
    std::vector<std::string> row = row_of(status("-status").out, "zolt-devices2.exe", kBin);
    young = row.size() >= 4 && row[1] == "running" && row[3].find('s') != std::string::npos &&
            std::stod(row[3].substr(1)) < 1.0;
  }
  EXPECT_TRUE(young) << "a flapping service shows an uptime under a second";

  kill(daemon_.pid(), SIGSTOP);  // its keepers cannot restart anything now
  for (pid_t pid : pids_by_comm("tocsa.exe")) kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([] { return pids_by_comm("tocsa.exe").empty(); }));

  const std::string log_before = read_file(kDaemonLog);
  const std::string tree_before = tree_state();
  status_run table = status("-status");
  status_run json_run = status("-status-json");
  EXPECT_EQ(read_file(kDaemonLog), log_before) << "the status view writes no record";
  EXPECT_EQ(tree_state(), tree_before) << "the status view creates and changes no file";
  kill(daemon_.pid(), SIGCONT);

  ASSERT_EQ(table.exit_code, 0);
  ASSERT_EQ(json_run.exit_code, 0);
  struct expect_row {
    const char* program;
    const char* state;
    bool has_pid;
  };
  const expect_row rows[] = {{"halvo.exe", "running", true},
                             {"tocsa.exe", "stopped", false},
                             {"rinda.exe", "not executable", false},
                             {"zolt-fornel.exe", "missing", false},
                             {"zolt-internet.exe", "running", true}};
  nlohmann::json doc = nlohmann::json::parse(json_run.out);
  for (const expect_row& want : rows) {
    SCOPED_TRACE(want.program);
    std::vector<std::string> row = row_of(table.out, want.program, kBin);
    ASSERT_GE(row.size(), 4u) << table.out;
    std::string state = row[1] == "not" ? "not executable" : row[1];
    EXPECT_EQ(state, want.state);
    EXPECT_EQ(row[row[1] == "not" ? 3 : 2] != "-", want.has_pid);
    bool found = false;
    for (const auto& p : doc["programs"]) {
      if (p["name"] != want.program) continue;
      found = true;
      EXPECT_EQ(p["state"], want.state);
      EXPECT_EQ(p["processes"].empty(), !want.has_pid);
    }
    EXPECT_TRUE(found);
  }
  // the copy started from elsewhere is what the keeper would see
  std::vector<std::string> internet = row_of(table.out, "zolt-internet.exe", kBin);
  EXPECT_EQ(internet[2], std::to_string(foreign.pid()));
  // the messaging companions are listed from their own directory; without
  // its start script the Node server is not one of the suite's programs
  std::vector<std::string> wpp = row_of(table.out, "zolt-wpp", "/opt/BraskTecnologia/app/zolt-cs/bin/");
  ASSERT_GE(wpp.size(), 2u) << table.out;
  EXPECT_EQ(wpp[1], "missing");
  EXPECT_EQ(table.out.find("/usr/bin/node"), std::string::npos);
  EXPECT_EQ(doc["supervisor"][0]["pid"], daemon_.pid());
  EXPECT_NE(table.out.find("supervisor:     running, " + std::to_string(daemon_.pid())),
            std::string::npos);
}

TEST_F(Status, MalformedProvisioningStillGivesTheTableWithDefaultsAndNoSecret) {
  sh("mkdir -p /var/zolt/.data");
  write_file("/var/zolt/.data/provisioning.json",
             "{\"server_type\": \"nuvem1\", \"wpp\": {\"authorization\": \"Bearer s3cr3t-t0ken");
  status_run table = status("-status");
  EXPECT_EQ(table.exit_code, 0);
  EXPECT_NE(table.out.find("deployment:     local (default)\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("not usable, defaults shown"), std::string::npos);
  EXPECT_EQ(table.out.find("s3cr3t"), std::string::npos) << "no credential is printed";
  struct stat st {};
  EXPECT_NE(stat("/var/zolt/log", &st), 0) << "no log directory made";

  write_file("/var/zolt/.data/provisioning.json",
             "{\"server_type\": \"nuvem1\", \"cloud_gatrel_server\": true,"
             " \"vpn\": {\"id\": 7, \"config\": \"client\\n<key>pr1vate</key>\"}}");
  table = status("-status");
  EXPECT_NE(table.out.find("deployment:     nuvem1\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("cloud_gatrel_server=yes"), std::string::npos);
  EXPECT_FALSE(row_of(table.out, "zolt-gatrel-server-cs.exe", "/opt/BraskTecnologia").empty());
  EXPECT_NE(table.out.find("vpn entry:      present"), std::string::npos);
  EXPECT_EQ(table.out.find("pr1vate"), std::string::npos);
}

TEST_F(Status, WorksForAnUnprivilegedUser) {
  install_fake_service(kBin + "halvo.exe");
  Child halvo({kBin + "halvo.exe"});
  ASSERT_TRUE(wait_until([] { return !pids_by_comm("halvo.exe").empty(); }));
  status_run table = status("-status", "setpriv --reuid=65534 --regid=65534 --clear-groups ");
  EXPECT_EQ(table.exit_code, 0) << table.out;
  std::vector<std::string> row = row_of(table.out, "halvo.exe", kBin);
  ASSERT_GE(row.size(), 3u) << table.out;
  EXPECT_EQ(row[1], "running");
  EXPECT_EQ(row[2], std::to_string(halvo.pid()));
}

// A row the settings leave off shows why instead of a state; the VPN client
// is off unless the entry has both its text and its id, as the client reads it.
TEST_F(Status, RowsLeftOffShowTheirReasonAndTheVpnEntryNeedsItsId) {
  sh("mkdir -p /var/zolt/.data");
  struct vpn_case {
    const char* provisioning;
    bool entry;
  };
  const vpn_case cases[] = {{"{\"vpn\": {\"config\": \"client\\n\"}}", false},
                            {"{\"vpn\": {\"id\": 0, \"config\": \"client\\n\"}}", false},
                            {"{\"vpn\": {\"id\": \"7\", \"config\": \"client\\n\"}}", false},
                            {"{\"vpn\": {\"id\": 7, \"config\": \"client\\n\"}}", true}};
  for (const vpn_case& c : cases) {
    SCOPED_TRACE(c.provisioning);
    write_file("/var/zolt/.data/provisioning.json", c.provisioning);
    const status_run table = status("-status");
    ASSERT_EQ(table.exit_code, 0);
    EXPECT_NE(table.out.find(std::string("vpn entry:      ") + (c.entry ? "present" : "absent")),
              std::string::npos)
        << table.out;
    const std::vector<std::string> client = row_of(table.out, "openvpn", ".data/vpn/");
    ASSERT_GE(client.size(), 2u) << table.out;
    EXPECT_EQ(client[1], c.entry ? "stopped" : "off") << table.out;
    const nlohmann::json doc = nlohmann::json::parse(status("-status-json").out);
    for (const auto& p : doc["programs"])
      if (p["name"] == "openvpn" && p["path"] != "" &&
          p["args"].get<std::string>().find(".data/vpn/") != std::string::npos) {
        EXPECT_EQ(p["off"], c.entry ? nlohmann::json() : nlohmann::json("off: no VPN entry"));
      }
  }
  // outside haproxy mode, with no cloud flag: haproxy and the cloud programs
  const status_run table = status("-status");
  for (const char* name : {"zolt-haproxy", "zolt-gatrel-server-cs.exe", "zolt-lumar-cs.exe",
                           "zolt-okalo-cs.exe"}) {
    const std::vector<std::string> row = row_of(table.out, name, "/opt/BraskTecnologia/");
    ASSERT_GE(row.size(), 2u) << name << "\n" << table.out;
    EXPECT_EQ(row[1], "off") << name;
  }
  EXPECT_NE(table.out.find("off: haproxy mode"), std::string::npos);
  EXPECT_NE(table.out.find("off: cloud flag"), std::string::npos);
}

// With the daemon running, every program the view lists has its keeper's
// state or the reason it is off. (zolt-queloup.exe while missing and
// lumar2.exe: their keepers do not say their state yet; left out.)
TEST_F(Status, EveryListedProgramHasAKeeperStateOrAnOffReason) {
  install_fake_service(kBin + "halvo.exe");
  daemon_ = Child({kBin + "zolt-wd"});
  nlohmann::json doc;
  std::string without;
  const bool all = wait_until(
      [&] {
        usleep(200 * 1000);  // a view at most five times a second
        doc = nlohmann::json::parse(status("-status-json").out, nullptr, false);
        if (!doc.is_object() || doc["history"]["state"] != "ok") return false;
        without.clear();
        for (const auto& p : doc["programs"]) {
          const std::string name = p["name"].get<std::string>();
          if (p["keeper"].is_null() && p["off"].is_null()) without += name + " ";
        }
        return without.empty();
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(all) << "without a state: " << without;
  // FOUND and STATE agree: the view tests the file the keeper tests (the VPN
  // server's configuration, nginx's file whatever its mode, ...)
  size_t judged = 0;
  for (const auto& p : doc["programs"]) {
    if (p["keeper"].is_null()) continue;
    const std::string keeper = p["keeper"]["state"].get<std::string>();
    if (keeper != "missing" && keeper != "not executable") continue;
    ++judged;
    EXPECT_EQ(p["state"], keeper) << p.dump();
  }
  EXPECT_GT(judged, 10u);
}

// Run as root while the daemon runs, the view shows what each keeper decided,
// which holds until the keeper's next look: a program whose file was removed
// under it runs on (a look now would find it missing), a file made executable
// since its keeper found it not executable waits for that keeper's next look
// (30 s). A view without root judges for itself, as ever.
TEST_F(Status, AsRootTheKeepersDecisionStandsUntilItsNextLook) {
  install_fake_service(kBin + "halvo.exe");
  install_fake_service(kBin + "rinda.exe", 0644);
  daemon_ = Child({kBin + "zolt-wd"});
  auto entry_of = [](const nlohmann::json& doc, const std::string& name) {
    for (const auto& p : doc.value("programs", nlohmann::json::array()))
      if (p["name"] == name) return p;
    return nlohmann::json();
  };
  pid_t halvo = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        usleep(200 * 1000);
        const nlohmann::json doc = nlohmann::json::parse(status("-status-json").out, nullptr, false);
        const nlohmann::json h = entry_of(doc, "halvo.exe"), r = entry_of(doc, "rinda.exe");
        const std::vector<pid_t> pids = pids_by_comm("halvo.exe");
        halvo = pids.size() == 1 ? pids[0] : 0;
        return halvo != 0 && h.is_object() && h["keeper"].is_object() &&
               h["keeper"]["state"] == "running" && h["keeper"]["pid"] == halvo &&
               r.is_object() && r["keeper"].is_object() && r["keeper"]["state"] == "not executable";
      },
      std::chrono::seconds(20)));
  ASSERT_EQ(unlink((kBin + "halvo.exe").c_str()), 0);
  ASSERT_EQ(chmod((kBin + "rinda.exe").c_str(), 0755), 0);

  const status_run root_json = status("-status-json");
  const status_run root_table = status("-status");
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const nlohmann::json as_nobody =
      nlohmann::json::parse(status("-status-json", nobody).out, nullptr, false);
  const nlohmann::json doc = nlohmann::json::parse(root_json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << root_json.out;
  ASSERT_TRUE(as_nobody.is_object());
  EXPECT_EQ(doc["history"]["state"], "ok");
  EXPECT_EQ(as_nobody["history"]["state"], "ok");

  const nlohmann::json h = entry_of(doc, "halvo.exe");
  EXPECT_EQ(h["keeper"]["state"], "running") << h;
  EXPECT_EQ(h["state"], "running") << h;
  ASSERT_EQ(h["processes"].size(), 1u) << h;
  EXPECT_EQ(h["processes"][0]["pid"], halvo) << "the process this view found";
  const nlohmann::json r = entry_of(doc, "rinda.exe");
  ASSERT_EQ(r["keeper"]["state"], "not executable") << "its next look is 30 s away: " << r;
  EXPECT_EQ(r["state"], "not executable") << r;
  std::vector<std::string> row = row_of(root_table.out, "halvo.exe", kBin);
  ASSERT_GE(row.size(), 3u) << root_table.out;
  EXPECT_EQ(row[1], "running");
  EXPECT_EQ(row[2], std::to_string(halvo));

  // the same moment, judged afresh by a view without root
  EXPECT_EQ(entry_of(as_nobody, "halvo.exe")["state"], "missing") << as_nobody;
  EXPECT_EQ(entry_of(as_nobody, "rinda.exe")["state"], "stopped") << as_nobody;
}
