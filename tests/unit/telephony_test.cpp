// The telephony and VPN server keepers' passes in virtual time, with a
// recording shell and an injected process look-up: a look-up that fails (-1)
// counts as running, and a program that dies at once is started again only
// after the floor.
#include "wd/telephony.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "unit/support/fixed_lookup.h"
#include "unit/support/recording_shell.h"
#include "utils/clock.h"
#include "utils/log/test_sink.h"
#include "wd/keeper.h"
#include "wd/message_log.h"
#include "wd/program_table.h"

namespace {

class TelephonyPasses : public ::testing::Test {
 protected:
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const zolt::recorded_log& r : log_.records()) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> starts(const std::string& needle) {
    return shell_.commands_with(needle);
  }

  zolt::VirtualClock clock_;
  zolt::ScopedClock clock_scope_{clock_};
  zolt::RecordingShell shell_;
  zolt::ScopedShell shell_scope_{shell_};
  zolt::FixedLookup lookup_;
  zolt::ScopedProcessLookup lookup_scope_{lookup_};
  zolt::scoped_log_capture log_;
};

}  // namespace

TEST_F(TelephonyPasses, VpnServerTakesAFailedLookUpAsRunningAndStartsAtMostEveryFiveSeconds) {
  char tmpl[] = "/tmp/zolt-vpn-server-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string config = dir + "/server.conf";
  std::ofstream(config) << "dev tun\n";
  // the server's plan entry, its configuration in the test's folder
  zolt::kept_instance server;
  server.row = &zolt::row_of<&ZOLT::ZOLTWd::tkVpnServer>(zolt::program_choice::openvpn);
  server.path = "/usr/sbin/openvpn";
  server.args = zolt::kVpnServerArgs;
  server.check = zolt::file_check::exists;
  server.tested_file = config;
  zolt::proc::keeper k = zolt::keeper_of(server);
  EXPECT_STREQ(k.path(), config.c_str()) << "the file it tests";
  EXPECT_STREQ(k.executable(), "/usr/sbin/openvpn");
  lookup_.set_result(-1);
  zolt::vpn_server_pass(k);
  EXPECT_TRUE(starts("openvpn").empty());
  EXPECT_EQ(messages(), std::vector<std::string>{"OPENVPN esta sendo executado"});
  EXPECT_EQ(clock_.slept_ms(), 5000);

  // nothing runs: one start; the server dies at once, so the next passes
  // wait out the rest of 5 s (without a record) before the next start
  lookup_.set_result(0);
  log_.clear();
  const int64_t t0 = clock_.monotonic_ms();
  for (int i = 0; i < 6; ++i) zolt::vpn_server_pass(k);
  const std::vector<std::string> started = starts("openvpn");
  EXPECT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0], "openvpn --config /etc/openvpn/server.conf &>/dev/null");
  EXPECT_EQ(messages(), std::vector<std::string>(3, "Executando OPENVPN"));
  EXPECT_EQ(clock_.monotonic_ms() - t0, 3 * 5000);
  unlink(config.c_str());
  rmdir(dir.c_str());
}

TEST_F(TelephonyPasses, AsteriskTakesAFailedLookUpAsRunningAndStartsAtMostEveryFiveSeconds) {
  char tmpl[] = "/tmp/zolt-asterisk-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string exe = dir + "/asterisk";
  std::ofstream(exe) << "#!/bin/sh\n";
  const zolt::asterisk_layout layout = {exe.c_str(), "asterisk-start-command"};
  zolt::proc::keeper k({zolt::kAsteriskName, ""}, exe);

  lookup_.set_result(-1);
  zolt::asterisk_pass(k, layout);
  EXPECT_TRUE(shell_.commands().empty()) << "no kill, no reset, no start";
  EXPECT_EQ(messages(), std::vector<std::string>{"JA ESTA RODANDO: ASTERISK"});
  EXPECT_EQ(clock_.slept_ms(), 5000 + 500);

  // each start finds the message log emptied (written into after each pass)
  const std::string messages_log = dir + "/messages";
  const char* const kept_log = zolt::asterisk_message_log;
  zolt::asterisk_message_log = messages_log.c_str();
  int resets = 0;
  lookup_.set_result(0);
  log_.clear();
  const int64_t t0 = clock_.monotonic_ms();
  for (int i = 0; i < 4; ++i) {
    std::ofstream(messages_log, std::ios::app) << "old line\n";
    zolt::asterisk_pass(k, layout);
    struct stat st {};
    if (stat(messages_log.c_str(), &st) == 0 && st.st_size == 0) ++resets;
  }
  zolt::asterisk_message_log = kept_log;
  // start, floor, start, floor: each start kills, resets the message log, starts
  EXPECT_EQ(starts("asterisk-start-command").size(), 2u);
  EXPECT_EQ(starts("killall asterisk").size(), 2u);
  // reset by the daemon itself: no shell command names the message log
  EXPECT_TRUE(starts("/var/zolt/log/asterisk/messages").empty());
  EXPECT_EQ(resets, 2);
  // the floor counts from the start; each pass ends with its 500 ms
  EXPECT_EQ(clock_.monotonic_ms() - t0, 2 * 5000 + 2 * 500);
  unlink(exe.c_str());
  unlink(messages_log.c_str());
  rmdir(dir.c_str());
}

// The telephony keeper starts the layout the plan chose: the layout of the
// plan's executable, whichever is installed now.
TEST(TelephonyLayout, TheKeeperTakesTheLayoutOfThePlansExecutable) {
  for (const zolt::asterisk_layout& layout : zolt::kAsteriskLayouts)
    EXPECT_EQ(&zolt::asterisk_layout_of(layout.executable), &layout) << layout.executable;
  EXPECT_EQ(&zolt::asterisk_layout_of("/elsewhere/sbin/asterisk"), &zolt::choose_asterisk_layout());
}
