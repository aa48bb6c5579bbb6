// The looping executor in the real daemon, in the sandbox, through the job the
// run sequence hands it when haproxy is installed: a program with arguments
// that runs in the background is found every 5 s and never started twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"

using namespace zolt_test;

namespace {

const std::string kExe = "/opt/BraskTecnologia/app/haproxy/bin/zolt-haproxy";
const std::string kConf = "/var/zolt/.etc/haproxy/haproxy-gatrel.conf";
const std::string kHaproxyStarts = "/run/zolt-fake/zolt-haproxy.starts";
const std::string kCommand = kExe + " -f " + kConf;
const char kLoopFn[] = "ZOLT::_ExecuteLooping2";

class LoopingJob : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /opt/BraskTecnologia/* /run/lock/* "
       "/run/zolt-fake/*");
    sh("mkdir -p /var/zolt/bin /var/zolt/.etc/haproxy && cp '" + zolt_wd_binary() +
       "' /var/zolt/bin/zolt-wd");
    write_file(kConf, "global\n");
    install_fake_service(kExe);
  }
  void TearDown() override { kill_sandbox_strays(); }

  // The executor's records about the haproxy job, "line message".
  static std::vector<log_line> haproxy_records() {
    std::vector<log_line> out;
    for (const log_line& l : read_log())
      if (l.function == kLoopFn && l.message.find("zolt-haproxy") != std::string::npos) out.push_back(l);
    return out;
  }
};

}  // namespace

TEST_F(LoopingJob, RunningProgramWithArgumentsIsPolledEveryFiveSecondsAndNeverStartedAgain) {
  const std::string asked = "RODANDO?: exeName : zolt-haproxy FullName: " + kExe +
                            " Args    : -f " + kConf + " cmdline : " + kCommand;
  const std::string running = "JA ESTA RODANDO: zolt-haproxy " + kCommand;
  const std::string started = "EXECUTANDO: zolt-haproxy " + kCommand;
  struct row {
    const char* what;
    bool by_hand;  // started by hand before the daemon, else by the job itself
    std::vector<std::string> first;  // the job's first records
  };
  const row rows[] = {
      {"already running", true, {asked, running, asked, running}},
      {"forks to the background", false, {asked, started, asked, running, asked, running}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/log /run/zolt-fake/*");
    Child by_hand;
    if (r.by_hand) {
      by_hand = Child({kExe, "-f", kConf});
      ASSERT_TRUE(wait_until([&] { return !read_file(kHaproxyStarts).empty(); }));
    } else {
      write_file("/run/zolt-fake/zolt-haproxy.mode", "daemon\n");
    }
    Child daemon({"/var/zolt/bin/zolt-wd"});
    ASSERT_TRUE(wait_until([&] { return count_messages(haproxy_records(), running) == 2; },
                           std::chrono::seconds(12)));
    daemon.kill_and_wait();

    const std::vector<log_line> records = haproxy_records();
    std::vector<std::string> messages;
    for (size_t i = 0; i < records.size() && i < r.first.size(); ++i) messages.push_back(records[i].message);
    EXPECT_EQ(messages, r.first);
    std::vector<long long> polls;
    for (const log_line& l : records) {
      EXPECT_EQ(l.severity, "INFO");
      EXPECT_EQ(l.line, l.message == asked ? 820 : l.message == running ? 833 : 840) << l.message;
      if (l.message == running) polls.push_back(l.time_ms);
    }
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_GE(polls[1] - polls[0], 5000);
    EXPECT_LT(polls[1] - polls[0], 6000);
    // one copy, with its arguments
    const std::vector<std::string> starts = split_lines(read_file(kHaproxyStarts));
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].find(" 3 " + kExe + "\t-f\t" + kConf), std::string::npos) << starts[0];
  }
}
