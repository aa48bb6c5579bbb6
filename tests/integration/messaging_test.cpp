// The messaging connector against a Node program standing in for its server
// (tests/fixtures/wpp/wpp_server.js, which keeps every request byte for
// byte): the start-session request's head and body, the credentials kept out
// of the log, a missing setting, and the real daemon's server keeper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"
#include "utils/clock.h"
#include "utils/log/test_sink.h"
#include "utils/proc/provenance.h"
#include "wd/messaging.h"

using namespace zolt_test;

namespace {

const std::string kRecords = "/run/zolt-fake/wpp/";
const std::string kServerJs = std::string(ZOLT_SOURCE_DIR) + "/tests/fixtures/wpp/wpp_server.js";
const std::string kScript = zolt::kWppServerScript;

// Test credentials: what the request must carry, and what the log must not.
const char* kAuthorization = "Bearer $2b$10$test-credential-for-the-head";
const char* kToken = "chat-token-never-logged";
const char* kBaseUrl = "http://192.0.2.10:3000";

nlohmann::json wpp_entry() {
  return {{"wpp",
           {{"authorization", kAuthorization},
            {"chatwoot_base_url", kBaseUrl},
            {"chatwoot_token", kToken}}}};
}

void provision(const nlohmann::json& doc) {
  sh("mkdir -p /var/zolt/.data");
  write_file(kProvisioning + ".new", doc.dump());
  std::rename((kProvisioning + ".new").c_str(), kProvisioning.c_str());
}

// The start script as the suite installs it: Node in the foreground.
void install_server_script() {
  sh("mkdir -p \"$(dirname '" + kScript + "')\"");
  write_file(kScript, "#!/bin/sh\nexec /usr/bin/node '" + kServerJs + "' " + kRecords + "\n", 0755);
}

bool listening() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(21466);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::vector<std::string> requests() {
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    const std::string path = kRecords + "request-" + std::to_string(n) + ".raw";
    if (access(path.c_str(), F_OK) != 0) return out;
    out.push_back(read_file(path));
  }
}

std::vector<long long> server_starts() {
  std::vector<long long> out;
  for (const std::string& l : split_lines(read_file(kRecords + "server.starts")))
    if (!l.empty()) out.push_back(std::atoll(l.c_str()));
  return out;
}

// Virtual time that remembers its first sleep and what the server had
// received by then.
class first_sleep_clock : public zolt::VirtualClock {
 public:
  void sleep_ms(int ms) override {
    if (first_ms < 0) {
      first_ms = ms;
      requests_before = requests().size();
    }
    VirtualClock::sleep_ms(ms);
  }
  int first_ms = -1;
  size_t requests_before = 0;
};

class Messaging : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /zolt/* /opt/BraskTecnologia/* /run/zolt-fake/*");
    sh("mkdir -p /var/zolt/bin " + kRecords + " && cp '" + zolt_wd_binary() + "' /var/zolt/bin/zolt-wd");
  }
  void TearDown() override {
    daemon_ = Child();
    server_ = Child();
    kill_sandbox_strays();
    // the start script would bring the server into later tests' daemons
    sh("rm -rf /zolt/* /run/zolt-fake/* " + kProvisioning);
  }
  void start_server() {
    server_ = Child({"/usr/bin/node", kServerJs, kRecords});
    ASSERT_TRUE(wait_until(listening));
  }

  Child daemon_;
  Child server_;
};

}  // namespace

TEST_F(Messaging, StartSessionIsOnePostAfter180SecondsWithTheProvisionedCredentials) {
  provision(wpp_entry());
  start_server();
  first_sleep_clock clock;
  zolt::ScopedClock clock_scope(clock);
  zolt::scoped_log_capture capture;

  zolt::wpp_start_session();

  // 180 s first, and only then the request
  EXPECT_EQ(clock.first_ms, 180000);
  EXPECT_EQ(clock.requests_before, 0u);
  // The client's reply wait runs in virtual time and may give up before the
  // server has written down what it received: wait for the server, not the
  // client.
  wait_until([] { return !requests().empty(); }, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second request would show
  const std::vector<std::string> got = requests();
  ASSERT_EQ(got.size(), 1u);
  const size_t blank = got[0].find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  const std::string body = got[0].substr(blank + 4);
  EXPECT_EQ(body,
            "{\"chatWoot\": {\"account_id\": \"1\", \"baseURL\": \"http://192.0.2.10:3000\", "
            "\"enable\": true, \"inbox_id\": \"21\", \"token\": \"chat-token-never-logged\"}, "
            "\"emitQrCode\": true, \"waitQrCode\": true, \"webhook\": null}");
  const std::string head = got[0].substr(0, blank + 2);
  EXPECT_EQ(head, std::string("POST /api/4720315968/start-session HTTP/1.0\r\n"
                  "Host: 127.0.0.1\r\n"
                  "User-Agent: zolt-http-client\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 197\r\n") +
                  "Authorization: " + std::string(kAuthorization) + "\r\n");

  // the reply is dropped; nothing of the credentials reaches the log
  for (const zolt::recorded_log& r : capture.records()) {
    EXPECT_EQ(r.text.find("credential"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find(kToken), std::string::npos) << r.text;
  }
}

// Without a usable credential the request is not sent: one error record
// names the setting (and nothing else of the connector's settings).
TEST_F(Messaging, MissingSettingSendsNothingAndNamesTheSetting) {
  struct row {
    const char* what;
    nlohmann::json doc;  // null: no provisioning file
    const char* named;
  };
  nlohmann::json no_token = wpp_entry();
  no_token["wpp"].erase("chatwoot_token");
  nlohmann::json empty_authorization = wpp_entry();
  empty_authorization["wpp"]["authorization"] = "";
  nlohmann::json number_url = wpp_entry();
  number_url["wpp"]["chatwoot_base_url"] = 7;
  // a line break would split the request head: the value is as good as missing
  nlohmann::json split_authorization = wpp_entry();
  split_authorization["wpp"]["authorization"] = std::string(kAuthorization) + "\r\nX-Injected: 1";
  const row rows[] = {
      {"no file", nullptr, "wpp.authorization"},
      {"no wpp object", {{"server_type", "local"}}, "wpp.authorization"},
      {"token missing", no_token, "wpp.chatwoot_token"},
      {"authorization empty", empty_authorization, "wpp.authorization"},
      {"url of the wrong type", number_url, "wpp.chatwoot_base_url"},
      {"authorization with CR LF", split_authorization, "wpp.authorization"},
  };
  start_server();
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    sh("rm -f " + kProvisioning);
    if (!r.doc.is_null()) provision(r.doc);
    zolt::VirtualClock clock;
    zolt::ScopedClock clock_scope(clock);
    zolt::scoped_log_capture capture;

    zolt::wpp_start_session();

    EXPECT_TRUE(requests().empty());
    std::vector<zolt::recorded_log> errors;
    for (const zolt::recorded_log& l : capture.records())
      if (l.message.find("start-session nao enviado") != std::string::npos) errors.push_back(l);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].severity, zolt::sev_error);
    EXPECT_NE(errors[0].message.find(std::string("\"") + r.named + "\""), std::string::npos)
        << errors[0].message;
    for (const zolt::recorded_log& l : capture.records()) {
      EXPECT_EQ(l.text.find("credential"), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find(kToken), std::string::npos) << l.text;
    }
  }
}

// The request goes to no one but root or the server the daemon started. With
// nobody listening nothing is sent or said; another user's listener (run as
// nobody) gets nothing and one error record names its uid (and its pid, where
// its processes are looked into), however
// many passes find it; once it is gone and the server (here root's) listens,
// the next pass sends the one request.
TEST_F(Messaging, AnotherUsersListenerGetsNothingAndIsNamedOnce) {
  provision(wpp_entry());
  const std::string stolen = kRecords + "stolen.raw";
  zolt::scoped_log_capture capture;
  zolt::wpp_peer_refusal refusal;
  EXPECT_EQ(zolt::wpp_start_session_pass(refusal), zolt::wpp_session_result::no_listener);
  EXPECT_TRUE(capture.records().empty());

  Child stranger({build_dir() + "/tests/stranger-listener", "21466", stolen, "65534"}, {},
                 kRecords + "stranger.out");
  ASSERT_TRUE(wait_until(listening));
  for (int pass = 0; pass < 3; ++pass)
    EXPECT_EQ(zolt::wpp_start_session_pass(refusal), zolt::wpp_session_result::refused);
  std::vector<zolt::recorded_log> refusals;
  for (const zolt::recorded_log& l : capture.records())
    if (l.message.find("start-session nao enviado") != std::string::npos) refusals.push_back(l);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].severity, zolt::sev_error);
  // its pid is named where its processes are looked into: in this
  // process's own group
  const std::string pid =
      zolt::proc::own_trust() ? std::to_string(stranger.pid()) : std::string("?");
  EXPECT_EQ(refusals[0].message.rfind(
                "start-session nao enviado: 127.0.0.1:21466 escutado por uid 65534, pid " + pid + ",", 0),
            0u)
      << refusals[0].message;
  stranger.kill_and_wait();
  EXPECT_EQ(read_file(stolen), "") << "bytes reached the stranger";

  start_server();
  EXPECT_EQ(zolt::wpp_start_session_pass(refusal), zolt::wpp_session_result::sent);
  wait_until([] { return !requests().empty(); }, std::chrono::seconds(5));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_NE(requests()[0].find(std::string("Authorization: ") + kAuthorization), std::string::npos);
  for (const zolt::recorded_log& l : capture.records())
    EXPECT_EQ(l.text.find(kToken), std::string::npos) << l.text;
}

// The real daemon with the server installed: Node started 10 s after the
// kills; killed, it is started again 10 s after the keeper's next kills.
TEST_F(Messaging, DaemonKeepsTheServerAndStartsItTenSecondsAfterEveryNodeWasKilled) {
  install_server_script();
  provision(wpp_entry());
  // a Node process of something else: the keeper's kills reach it too
  Child other({"/usr/bin/node", "-e", "setInterval(() => {}, 1000)"});
  daemon_ = Child({"/var/zolt/bin/zolt-wd"});
  ASSERT_TRUE(wait_until([] { return server_starts().size() == 1 && listening(); },
                         std::chrono::seconds(25)));
  EXPECT_FALSE(other.running()) << "every Node process is killed before the server starts";

  const std::vector<pid_t> node = pids_by_comm("node");
  ASSERT_EQ(node.size(), 1u);
  const long long killed_at = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }();
  kill(node[0], SIGKILL);
  ASSERT_TRUE(wait_until([] { return server_starts().size() == 2; }, std::chrono::seconds(20)));
  const long long restart_after = server_starts()[1] - killed_at;
  EXPECT_GE(restart_after, 10000);
  EXPECT_LT(restart_after, 13000);

  // the keeper's records: the start, the end, the kills and the next start
  std::vector<std::string> events;
  for (const log_line& l : read_log())
    if (l.function == "ZOLT::ZOLTWd::zolt_wpp" &&
        (l.message == "KILL ALL NODE" || l.message.find(kScript) != std::string::npos))
      events.push_back(l.message);
  EXPECT_EQ(events, (std::vector<std::string>{"KILL ALL NODE", "Start: " + kScript, "Stopped: " + kScript,
                                              "KILL ALL NODE", "Start: " + kScript}));

  // the connector's threads: four companions, the server keeper, and the
  // start-session thread still waiting (no request yet)
  const std::vector<std::string> threads = thread_names(daemon_.pid());
  for (const char* name : {"zolt-wpp", "quelotelegram", "braskwppctw", "quelo-track-ema", "wppconn"})
    EXPECT_EQ(std::count(threads.begin(), threads.end(), name), 1) << name;
  EXPECT_TRUE(requests().empty());
}

// Without the start script: the four companion keepers only (no server
// keeper, no start-session thread), and their records around each check.
TEST_F(Messaging, WithoutTheServerOnlyTheFourCompanionKeepersRun) {
  install_fake_service(kCs + "zolt-quelo-telegram.exe");
  auto settled_thread_count = [this](const std::vector<std::string>& want_names) {
    daemon_ = Child({"/var/zolt/bin/zolt-wd"});
    EXPECT_TRUE(wait_until([] { return !fake_starts(kCs + "zolt-quelo-telegram.exe").empty(); },
                           std::chrono::seconds(15)));
    sleep(1);
    const std::vector<std::string> threads = thread_names(daemon_.pid());
    for (const std::string& name : want_names)
      EXPECT_EQ(std::count(threads.begin(), threads.end(), name), 1) << name;
    return threads;
  };
  const std::vector<std::string> without = settled_thread_count(
      {"zolt-wpp", "quelotelegram", "braskwppctw", "quelo-track-ema"});
  EXPECT_EQ(std::count(without.begin(), without.end(), "wppconn"), 0);

  const std::vector<log_line> log = read_log();
  EXPECT_EQ(count_messages(log, "Start: " + kCs + "zolt-quelo-telegram.exe"), 1);
  EXPECT_EQ(count_messages(log, "Start: " + kCs + "zolt-wpp"), 1);
  EXPECT_EQ(count_messages(log, kCs + "zolt-wpp N\xe3o existe"), 1);
  EXPECT_EQ(count_messages(log, "Stopped: " + kCs + "zolt-wpp"), 0) << "absent: 30 s before it ends";
  EXPECT_EQ(count_messages(log, "KILL ALL NODE"), 0);

  // the same daemon with the server installed has exactly two threads more:
  // the server keeper and the start-session thread
  daemon_.kill_and_wait();
  kill_sandbox_strays();
  sh("rm -rf /run/zolt-fake/* && mkdir -p " + kRecords);
  install_server_script();
  const std::vector<std::string> with = settled_thread_count({"wppconn"});
  EXPECT_EQ(with.size(), without.size() + 2);
}

// The ctw companion's name holds zolt-wpp's: while it runs, a killed zolt-wpp
// is started again at its keeper's pace, and the status view tells the two
// apart.
TEST_F(Messaging, KilledCompanionComesBackWhileTheOneWhoseNameHoldsItsRuns) {
  const std::string wpp = kCs + "zolt-wpp", ctw = kCs + "zolt-wpp-ctw.exe";
  install_fake_service(wpp);
  install_fake_service(ctw);
  daemon_ = Child({"/var/zolt/bin/zolt-wd"});
  ASSERT_TRUE(wait_until([&] { return fake_starts(wpp).size() == 1 && fake_starts(ctw).size() == 1; },
                         std::chrono::seconds(20)));
  const std::string first = fake_starts(wpp)[0].pid;
  kill(std::stoi(first), SIGKILL);
  // its keeper waits 100 ms after the end, then looks and starts it
  ASSERT_TRUE(wait_until([&] { return fake_starts(wpp).size() == 2; }, std::chrono::seconds(3)));
  const std::string second = fake_starts(wpp)[1].pid;
  const std::string ctw_pid = fake_starts(ctw)[0].pid;
  EXPECT_EQ(fake_starts(ctw).size(), 1u);
  EXPECT_EQ(count_messages(read_log(), "JA ESTA RODANDO: zolt-wpp"), 0)
      << "the ctw companion was taken for zolt-wpp";

  ASSERT_EQ(sh("/var/zolt/bin/zolt-wd -status-json > /tmp/zolt-wpp-status.json"), 0);
  const nlohmann::json status = nlohmann::json::parse(read_file("/tmp/zolt-wpp-status.json"));
  std::map<std::string, std::vector<std::string>> pids;
  for (const nlohmann::json& p : status["programs"])
    for (const nlohmann::json& proc : p["processes"])
      pids[p["name"].get<std::string>()].push_back(std::to_string(proc["pid"].get<long>()));
  EXPECT_EQ(pids["zolt-wpp"], std::vector<std::string>{second});
  EXPECT_EQ(pids["zolt-wpp-ctw.exe"], std::vector<std::string>{ctw_pid});
}
