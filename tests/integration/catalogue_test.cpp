// The catalogue's keepers in the real daemon, in the sandbox: the records each
// writes around its checks, the updater's own existence test and pace, the
// access server's cloud variant, and the web server's instance ladder behind
// haproxy.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"

using namespace zolt_test;

namespace {



class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /opt/BraskTecnologia/* /run/lock/* "
       "/run/zolt-fake/*");
    sh("mkdir -p /var/zolt/bin /var/zolt/.data && cp '" + zolt_wd_binary() + "' /var/zolt/bin/zolt-wd");
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
  }
  void start_daemon() { daemon_ = Child({"/var/zolt/bin/zolt-wd"}); }
  // Installs the fake service at `program`, doing what `mode` says at each start.
  void install(const std::string& program, const std::string& mode = "run") {
    install_fake_service(program);
    write_file(kFake + base_name(program) + ".mode", mode + "\n");
  }
  std::vector<std::string> starts(const std::string& program) {
    return split_lines(read_file(kFake + base_name(program) + ".starts"));
  }
  // Names of the daemon's threads.
  std::vector<std::string> threads() { return thread_names(daemon_.pid()); }

  Child daemon_;
};

}  // namespace

// Every program exits at once: each keeper writes its own records (or none)
// around every check and restarts its program at its own pace.
TEST_F(Catalogue, RecordsAroundEachCheckAndThePaceOfRestarts) {
  struct row {
    std::string program;
    std::string function;             // the keeper's records, "ZOLT::ZOLTWd::<service>"
    std::vector<std::string> records;  // in the order of one pass; empty: none
    bool restarts_quickly;            // again within about a second of an end
  };
  const std::vector<row> rows = {
      {kBin + "zolt-devices2.exe", "devices2", {"Start: %s", "Stopped: %s"}, true},
      {kBin + "tocsa.exe", "tocsa", {}, true},
      {kBin + "rinda.exe", "rinda", {}, true},
      {kBin + "quelo-bridge.exe", "quelo_bridge", {}, true},
      {kCs + "zolt-cs.exe", "braskcs", {}, true},
      {kBin + "gatrel-fcgi.exe", "gatrel_fcgi", {}, true},
      {kCs + "zolt-monitor.exe", "braskmonitor", {}, true},
      {kCs + "tocsa-cloud.exe", "tocsa_cloud", {}, true},
      {kCs + "zolt-messenger.exe", "zolt_messenger", {}, true},
      {kBin + "halvo.exe", "halvo", {"Start: %s", "Stoped: %s"}, true},
      {kBin + "gatrel-server.exe", "gatrel", {}, true},
      {kBin + "gatrel-messenger.exe", "gatrel_messenger", {}, true},
      {kBin + "zolt-fornel.exe", "bridge", {}, true},
      {kBin + "zolt-internet.exe", "braskinternet", {}, true},
      {kUpdate + "zolt-queloup.exe", "update", {"Start: %s", "Stoped: %s"}, false},
      {kBin + "zolt-devices.exe", "devices", {"Start: %s", "Stopped: %s"}, true},
  };
  for (const row& r : rows) install(r.program, "exit 0");
  start_daemon();
  // the last keeper has started and has had time for a few passes
  // (sanitizer builds side by side on a small machine start slowly)
  ASSERT_TRUE(wait_until([&] { return starts(kBin + "zolt-devices.exe").size() >= 5; },
                         std::chrono::seconds(40)));
  daemon_.kill_and_wait();

  const std::vector<log_line> log = read_log();
  for (const row& r : rows) {
    SCOPED_TRACE(r.program);
    const size_t n = starts(r.program).size();
    if (r.restarts_quickly) {
      EXPECT_GE(n, 2u);
    } else {
      EXPECT_EQ(n, 1u) << "the updater waits 15 s after each end";
    }
    // what the keeper's thread wrote (the start announcement "..." aside)
    std::vector<std::string> got;
    for (const log_line& l : log)
      if (l.function == "ZOLT::ZOLTWd::" + r.function && l.message != "...") got.push_back(l.message);
    if (r.records.empty()) {
      EXPECT_TRUE(got.empty()) << got.front();
      continue;
    }
    ASSERT_GE(got.size(), 2u);
    for (size_t i = 0; i < got.size(); ++i) {
      char want[256];
      std::snprintf(want, sizeof want, r.records[i % 2].c_str(), r.program.c_str());
      EXPECT_EQ(got[i], want) << i;
    }
  }
}

TEST_F(Catalogue, MissingUpdaterIsOnlyWarnedAbout) {
  start_daemon();
  const std::string warning = "Nao existe: " + kUpdate + "zolt-queloup.exe";
  ASSERT_TRUE(wait_until([&] { return count_messages(read_log(), warning) == 1; }));
  // the keepers after it have started; the updater's thread had time to say more
  ASSERT_TRUE(wait_until([&] {
    return count_messages(read_log(), kBin + "zolt-devices.exe N\xe3o existe") == 1;
  }));
  usleep(500 * 1000);
  daemon_.kill_and_wait();

  const std::vector<log_line> log = read_log();
  auto w = std::find_if(log.begin(), log.end(), [&](const log_line& l) { return l.message == warning; });
  ASSERT_NE(w, log.end());
  EXPECT_EQ(w->severity, "WARN");
  EXPECT_EQ(w->function, "ZOLT::ZOLTWd::update");
  std::vector<std::string> from_keeper;
  for (const log_line& l : log)
    if (l.tid == w->tid) from_keeper.push_back(l.message);
  EXPECT_EQ(from_keeper, std::vector<std::string>{warning});
}

// With the cloud flag set, a running cloud access server is killed before the
// first check and the keeper starts its own; the local server is never run.
TEST_F(Catalogue, CloudAccessServerReplacesTheLocalOne) {
  const std::string cloud = kCs + "zolt-gatrel-server-cs.exe";
  const std::string local = kBin + "gatrel-server.exe";
  install(cloud);
  install(local);
  write_file(kProvisioning, R"({"server_type": "local", "cloud_gatrel_server": true})");
  Child by_hand({cloud});
  ASSERT_TRUE(wait_until([&] { return starts(cloud).size() == 1; }));

  start_daemon();
  ASSERT_TRUE(wait_until([&] { return !by_hand.running(); }));
  ASSERT_TRUE(wait_until([&] { return starts(cloud).size() == 2; }));
  const std::vector<std::string> names = threads();
  EXPECT_EQ(std::count(names.begin(), names.end(), "gserver"), 1);
  // the keeper's copy keeps running: it is not killed again
  usleep(1500 * 1000);
  EXPECT_EQ(starts(cloud).size(), 2u);
  daemon_.kill_and_wait();

  EXPECT_TRUE(starts(local).empty());
  const std::vector<log_line> log = read_log();
  EXPECT_EQ(count_messages(log, "GATREL SERVER CLOUD"), 1);
  EXPECT_EQ(count_messages(log, "JA ESTA RODANDO: zolt-gatrel-server-cs.exe"), 0)
      << "the copy that ran before was killed before the first check";
  for (const log_line& l : log)
    if (l.message == "GATREL SERVER CLOUD") {
      EXPECT_EQ(l.severity, "INFO");
      EXPECT_EQ(l.function, "ZOLT::ZOLTWd::gatrel");
    }
}

// Behind haproxy the web server runs one instance per rung the machine's
// memory allows, each kept by a looping job, and its keeper thread ends.
TEST_F(Catalogue, WebServerBehindHaproxyRunsOneInstancePerPort) {
  const std::string fcgi = kBin + "gatrel-fcgi.exe";
  install(fcgi);
  sh("mkdir -p /var/zolt/.etc/haproxy");
  write_file("/var/zolt/.etc/haproxy/haproxy-gatrel.conf", "global\n");
  install("/opt/BraskTecnologia/app/haproxy/bin/zolt-haproxy", "daemon");

  const long long memory = static_cast<long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
  const long long gib = 1LL << 30;
  std::vector<std::string> ports = {"9190"};
  if (memory > 1 * gib) ports.push_back("9191");
  if (memory > 4 * gib) ports.push_back("9192");
  if (memory > 8 * gib) ports.push_back("9193");

  start_daemon();
  ASSERT_TRUE(wait_until([&] { return starts(fcgi).size() == ports.size(); }, std::chrono::seconds(15)));
  // after the last rung's pause the ladder's thread is gone; the looping jobs
  // it started carry its name
  ASSERT_TRUE(wait_until([&] {
    const std::vector<std::string> names = threads();
    return std::count(names.begin(), names.end(), "gfcgi") == static_cast<long>(ports.size());
  }, std::chrono::seconds(5)));
  daemon_.kill_and_wait();

  const std::vector<std::string> lines = starts(fcgi);
  ASSERT_EQ(lines.size(), ports.size());
  long long previous = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(lines[i].find(" 3 " + fcgi + "\t-port\t" + ports[i]), std::string::npos) << lines[i];
    const long long at = std::stoll(lines[i]);
    if (previous) {
      EXPECT_GE(at - previous, 2000) << "a 2 s pause after each rung";
    }
    previous = at;
  }
  // no single instance without a port
  EXPECT_EQ(count_messages(read_log(), "JA ESTA RODANDO: gatrel-fcgi.exe"), 0);
}
