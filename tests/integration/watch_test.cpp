// Who watches the watcher: readiness, status and watchdog pings on a fake
// service manager's socket, a wedged keeper found stuck, and the metrics as
// the real node exporter serves them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/daemon_log.h"
#include "support/notify_listener.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"

using namespace zolt_test;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr const char* kNotifySocket = "/tmp/zolt-watch-notify.sock";
constexpr const char* kMetricsFile = "/var/lib/prometheus/node-exporter/zolt-wd.prom";

std::string command_output(const std::string& command) {
  const std::string out_file = "/tmp/zolt-watch.out";
  sh(command + " > " + out_file + " 2>&1");
  return read_file(out_file);
}

// The table's line of a program.
std::string line_of(const std::string& table, const std::string& name) {
  for (const std::string& line : split_lines(table))
    if (line.rfind(name + " ", 0) == 0) return line;
  return "";
}

nlohmann::json program_json(const nlohmann::json& doc, const std::string& name) {
  for (const nlohmann::json& p : doc["programs"])
    if (p["name"] == name) return p;
  return nullptr;
}

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// GET /metrics from a server on the loopback address.
std::string http_get(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /zolt/* /run/zolt-fake/* /run/lock/* "
       "/opt/BraskTecnologia/* /run/zolt-wd/* /var/lib/prometheus/node-exporter/*");
    sh("mkdir -p " + kBin);
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
  }
  // The daemon (or the test build `binary`) installed as the suite's zolt-wd.
  void start_daemon(const std::string& binary, const std::vector<std::string>& env) {
    sh("cp '" + binary + "' " + kBin + "zolt-wd");
    started_ = clock_type::now();
    daemon_ = Child({kBin + "zolt-wd"}, env);
  }
  int stuck_records() { return count_messages(read_log(), "TRAVADO: halvo, esperando em program"); }
  Child daemon_;
  clock_type::time_point started_;
};

const std::vector<std::string> kNotifyEnv = {std::string("NOTIFY_SOCKET=") + kNotifySocket,
                                             "WATCHDOG_USEC=4000000"};

}  // namespace

TEST_F(Watch, ReadyAtOncePingsAtThePeriodAndNoFalseStuckThroughStormAndBootScript) {
  notify_listener manager(kNotifySocket);
  ASSERT_TRUE(manager.bound());
  // a boot script longer than twice the period, and a program that exits at once
  write_file(kBin + "init.sh", "#!/bin/sh\nsleep 10\n", 0755);
  install_fake_service(kBin + "halvo.exe");
  write_file(kFake + "halvo.exe.mode", "exit 0\n");
  install_fake_service(kBin + "tocsa.exe");
  start_daemon(zolt_wd_binary(), kNotifyEnv);

  ASSERT_TRUE(
      wait_until([&] { return !manager.times_of("READY=1").empty(); }, std::chrono::seconds(5)))
      << "READY=1 within 5 s of the start";
  EXPECT_EQ(manager.times_of("READY=1").size(), 1u);
  ASSERT_TRUE(
      wait_until([] { return !pids_by_comm("tocsa.exe").empty(); }, std::chrono::seconds(30)))
      << "the keepers start after the boot script";
  const std::vector<std::string> early = manager.status_lines();
  ASSERT_FALSE(early.empty());
  EXPECT_EQ(early.front(), "boot script running");

  // the storm goes on for a while after the keepers started
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const clock_type::time_point end = clock_type::now();
  // (its first five quick ends at once, then a start a second: paced, the
  // keeper passing from running to paced and back all the while; a sanitizer
  // build on a busy machine makes fewer, but always past the five)
  EXPECT_GE(fake_starts(kBin + "halvo.exe").size(), 8u) << "a restart storm";
  const std::vector<clock_type::time_point> pings = manager.times_of("WATCHDOG=1");
  const auto ready_at = manager.times_of("READY=1").front();
  // pings every 2 s from the start, through the boot script, never 4 s apart
  EXPECT_GE(pings.size(), static_cast<size_t>(seconds_between(ready_at, end) / 2) - 2);
  EXPECT_LT(longest_gap(pings, ready_at, end), 4.0);
  const std::vector<std::string> lines = manager.status_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" kept, "), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(" running, "), std::string::npos) << lines.back();
  EXPECT_EQ(lines.back().find("STUCK"), std::string::npos) << lines.back();

  EXPECT_EQ(count_messages(read_log(), "TRAVADO: main, esperando em command"), 0);
  for (const log_line& l : read_log())
    EXPECT_EQ(l.message.find("TRAVADO"), std::string::npos) << l.message;
  const std::string table = command_output(kBin + "zolt-wd -status");
  EXPECT_EQ(table.find("STUCK"), std::string::npos) << table;
  EXPECT_NE(table.find("keepers:        "), std::string::npos) << table;
  EXPECT_NE(line_of(table, "tocsa.exe").find(" up "), std::string::npos) << table;
  const nlohmann::json doc = nlohmann::json::parse(command_output(kBin + "zolt-wd -status-json"));
  EXPECT_EQ(doc["keepers"]["stuck"], 0);
  EXPECT_EQ(program_json(doc, "tocsa.exe")["keeper"]["state"], "running");
  EXPECT_EQ(program_json(doc, "zolt-fornel.exe")["keeper"]["state"], "missing");
  // no child was given the manager's socket
  for (pid_t pid : pids_by_comm("tocsa.exe")) {
    const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_EQ(environ.find("NOTIFY_SOCKET"), std::string::npos);
    EXPECT_EQ(environ.find("WATCHDOG_USEC"), std::string::npos);
  }
}

TEST_F(Watch, AWedgedKeeperStopsThePingsAndShowsStuckInBothViews) {
  notify_listener manager(kNotifySocket);
  ASSERT_TRUE(manager.bound());
  install_fake_service(kBin + "halvo.exe");
  start_daemon(build_dir() + "/tests/zolt-wd-wedged", kNotifyEnv);
  ASSERT_TRUE(
      wait_until([] { return !pids_by_comm("halvo.exe").empty(); }, std::chrono::seconds(15)));
  ASSERT_TRUE(wait_until([&] { return manager.times_of("WATCHDOG=1").size() >= 2; },
                         std::chrono::seconds(15)));
  EXPECT_EQ(stuck_records(), 0);

  // its program ends; the keeper does not come back to it
  for (pid_t pid : pids_by_comm("halvo.exe")) kill(pid, SIGKILL);
  const clock_type::time_point killed = clock_type::now();
  ASSERT_TRUE(wait_until([&] { return stuck_records() > 0; }, std::chrono::seconds(60)))
      << "one error record naming the keeper and where it waits";
  // the pings stop: none from a period after the record on
  const clock_type::time_point recorded = clock_type::now();
  std::this_thread::sleep_for(std::chrono::seconds(9));
  std::vector<clock_type::time_point> pings = manager.times_of("WATCHDOG=1");
  ASSERT_FALSE(pings.empty());
  EXPECT_LT(seconds_between(killed, pings.back()), 60.0);
  EXPECT_LE(pings.back(), recorded + std::chrono::seconds(2))
      << "a ping after the keeper was stuck";
  EXPECT_EQ(stuck_records(), 1) << "once per stuck episode";

  const std::string table = command_output(kBin + "zolt-wd -status");
  const std::string row = line_of(table, "halvo.exe");
  EXPECT_NE(row.find("STUCK since "), std::string::npos) << table;
  EXPECT_NE(row.find("(program)"), std::string::npos) << row;
  EXPECT_NE(table.find("keepers:        "), std::string::npos);
  EXPECT_NE(table.find(" 1 STUCK"), std::string::npos) << table;
  const nlohmann::json doc = nlohmann::json::parse(command_output(kBin + "zolt-wd -status-json"));
  const nlohmann::json halvo = program_json(doc, "halvo.exe");
  EXPECT_EQ(halvo["keeper"]["state"], "stuck") << halvo;
  EXPECT_EQ(halvo["keeper"]["where"], "program") << halvo;
  EXPECT_EQ(doc["keepers"]["stuck"], 1);
  const std::vector<std::string> lines = manager.status_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("1 STUCK"), std::string::npos) << lines.back();
  EXPECT_TRUE(wait_until([] {
    return has_line(read_file(kMetricsFile), "zolt_wd_stuck{program=\"halvo.exe\"} 1");
  })) << read_file(kMetricsFile);
}

TEST_F(Watch, TheNodeExporterServesTheDaemonsMetrics) {
  const std::string exporter = "/usr/bin/prometheus-node-exporter";
  if (access(exporter.c_str(), X_OK) != 0)
    GTEST_SKIP() << exporter << " not installed (scripts/install-deps.sh)";
  install_fake_service(kBin + "halvo.exe");
  start_daemon(zolt_wd_binary(), {});
  // killed twice: three starts
  for (int kill_round = 0; kill_round < 2; ++kill_round) {
    std::vector<pid_t> pids;
    ASSERT_TRUE(wait_until([&] { return !(pids = pids_by_comm("halvo.exe")).empty(); }));
    for (pid_t pid : pids) kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] {
      const std::vector<pid_t> now = pids_by_comm("halvo.exe");
      return !now.empty() && now != pids;
    }));
  }
  Child node_exporter(
      {exporter, "--web.listen-address=127.0.0.1:19100", "--collector.disable-defaults",
       "--collector.textfile", "--collector.textfile.directory=/var/lib/prometheus/node-exporter"},
      {}, "/tmp/zolt-node-exporter.out");
  // the exporter gives every series of a family the same labels: an empty
  // args="" where the daemon writes none (the programs with one instance)
  std::string metrics;
  EXPECT_TRUE(wait_until(
      [&] {
        metrics = http_get(19100, "/metrics");
        return has_line(metrics, "zolt_wd_starts_total{args=\"\",program=\"halvo.exe\"} 3");
      },
      std::chrono::seconds(20)))
      << metrics << read_file("/tmp/zolt-node-exporter.out");
  EXPECT_TRUE(
      has_line(metrics, "zolt_wd_state{args=\"\",program=\"zolt-fornel.exe\",state=\"missing\"} 1"))
      << metrics;
  // (a family without two instances of a program has no args at all)
  EXPECT_TRUE(has_line(metrics, "zolt_wd_last_signal{program=\"halvo.exe\"} 9")) << metrics;
  EXPECT_TRUE(has_line(metrics, "node_textfile_scrape_error 0")) << metrics;
  // the file is the daemon's -metrics, as the view gives it now
  const std::string own = command_output(kBin + "zolt-wd -metrics");
  EXPECT_TRUE(has_line(own, "zolt_wd_starts_total{program=\"halvo.exe\"} 3")) << own;
  EXPECT_TRUE(has_line(own, "zolt_wd_state{program=\"zolt-fornel.exe\",state=\"missing\"} 1"))
      << own;
}

// The node exporter's file is the fleet's sign of life: it is there before
// the boot script runs (written at start, before anything that can wait), and
// written again while nothing changes (this test build: every 5 s instead of
// every 5 minutes), the same text with a new time each time.
TEST_F(Watch, MetricsFileIsWrittenAtStartAndAgainWhileNothingChanges) {
  notify_listener manager(kNotifySocket);
  ASSERT_TRUE(manager.bound());
  write_file(kBin + "init.sh",
             std::string("#!/bin/sh\nif test -s ") + kMetricsFile +
                 "; then echo present; else echo absent; fi > " + kFake + "prom-at-boot-script\n",
             0755);
  start_daemon(build_dir() + "/tests/zolt-wd-quick-heartbeat", kNotifyEnv);
  ASSERT_TRUE(wait_until([] { return !read_file(kFake + "prom-at-boot-script").empty(); }));
  EXPECT_EQ(read_file(kFake + "prom-at-boot-script"), "present\n");

  // once the keepers have settled (every program missing: nothing changes)
  std::this_thread::sleep_for(std::chrono::seconds(8));
  struct stat st {};
  ASSERT_EQ(stat(kMetricsFile, &st), 0);
  timespec last = st.st_mtim;
  std::string text = read_file(kMetricsFile);
  int rewrites_unchanged = 0;
  const auto end = clock_type::now() + std::chrono::seconds(20);
  while (clock_type::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (stat(kMetricsFile, &st) != 0) continue;
    if (st.st_mtim.tv_sec == last.tv_sec && st.st_mtim.tv_nsec == last.tv_nsec) continue;
    last = st.st_mtim;
    const std::string now = read_file(kMetricsFile);
    rewrites_unchanged += now == text;
    text = now;
  }
  EXPECT_GE(rewrites_unchanged, 3) << "the file was not written again while nothing changed";
  EXPECT_LE(rewrites_unchanged, 6) << "written more often than its period";
}
