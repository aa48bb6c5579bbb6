// The messaging connector in virtual time: the start-session body as the
// server receives it, and the server keeper's kills and start.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/recording_shell.h"
#include "utils/clock.h"
#include "utils/log/test_sink.h"
#include "utils/net/json_text.h"
#include "utils/proc/keeper_step.h"
#include "wd/keeper.h"
#include "wd/messaging.h"

namespace {

// Members appear in name order at every level and ids are strings, while the authorization setting
// is left out of the body. The body is pinned at 176 bytes.
TEST(Messaging, StartSessionBodyMembersInNameOrderIdentifiersAsText) {
  zolt::wpp_settings s;
  s.chatwoot_base_url = "http://192.0.2.7:3000";
  s.chatwoot_token = "tok";
  s.authorization = "Bearer never-in-the-body";
  const std::string body = zolt::http::json_text(zolt::start_session_body(s));
  EXPECT_EQ(body,
            "{\"chatWoot\": {\"account_id\": \"1\", \"baseURL\": \"http://192.0.2.7:3000\", "
            "\"enable\": true, \"inbox_id\": \"21\", \"token\": \"tok\"}, "
            "\"emitQrCode\": true, \"waitQrCode\": true, \"webhook\": null}");
  EXPECT_EQ(body.size(), 176u);  // the request's Content-Length
}

// Whatever base directory is passed to keeper_path, all four companion rows resolve under the cs
// directory, log with the Start/Stopped formats and have no pause.
TEST(Messaging, CompanionKeepersKeepTheirProgramsInTheCsDirectory) {
  const char* want[][2] = {{"zolt-wpp", "zolt-wpp"},
                           {"quelotelegram", "zolt-quelo-telegram.exe"},
                           {"braskwppctw", "zolt-wpp-ctw.exe"},
                           {"quelo-track-email.exe", "quelo-track-email.exe"}};
  const std::vector<const zolt::program_row*> rows = zolt::wpp_companions();
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const zolt::program_row& row = *rows[i];
    EXPECT_STREQ(row.thread_name, want[i][0]);
    EXPECT_EQ(zolt::keeper_path(row, "/var/zolt/bin/").str(),
              std::string("/opt/BraskTecnologia/app/zolt-cs/bin/") + want[i][1]);
    EXPECT_STREQ(row.before, "Start: %s");
    EXPECT_STREQ(row.after, "Stopped: %s");
    EXPECT_EQ(row.pause_ms, 0);
  }
}

// One server pass: every Node process killed by path, 5 s later by name, 5 s
// later the start script, which holds the pass until the server ends.
TEST(Messaging, ServerPassKillsEveryNodeThenStartsTheServer10SecondsLater) {
  zolt::VirtualClock clock;
  zolt::ScopedClock clock_scope(clock);
  zolt::RecordingShell shell;
  std::mutex lock;
  std::vector<std::pair<std::string, int64_t>> runs;
  // Each command is recorded with the virtual time at which it was issued, so the gaps between
  // kills and start can be checked.
  shell.set_handler([&](const std::string& command) {
    std::lock_guard<std::mutex> hold(lock);
    runs.emplace_back(command, clock.monotonic_ms());
    return 0;
  });
  zolt::ScopedShell shell_scope(shell);
  zolt::scoped_log_capture capture;

  // The keeper watches processes named node, starts the server script, and kills through the node
  // binary path.
  zolt::proc::keeper k({"node", ""}, zolt::kWppServerScript, "/usr/bin/node");
  zolt::wpp_server_pass(k);

  // Kills by full path at 0 ms, kills by bare name at 5000 ms, then the start script at 10000 ms.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].first,
            "killall /usr/bin/node > /dev/null 2>&1\nkillall -9 /usr/bin/node > /dev/null 2>&1\n"
            "kill -9 $(pidof /usr/bin/node) > /dev/null 2>&1");
  EXPECT_EQ(runs[0].second, 0);
  EXPECT_EQ(runs[1].first,
            "killall node > /dev/null 2>&1\nkillall -9 node > /dev/null 2>&1\n"
            "kill -9 $(pidof node) > /dev/null 2>&1");
  EXPECT_EQ(runs[1].second, 5000);
  EXPECT_EQ(runs[2].first, zolt::kWppServerScript);
  EXPECT_EQ(runs[2].second, 10000);

  // All records are info from one lambda, with the script's name filled into the row's Start and
  // Stopped formats around the run.
  std::vector<std::string> messages;
  for (const zolt::recorded_log& r : capture.records()) {
    EXPECT_EQ(r.severity, zolt::sev_info);
    EXPECT_EQ(r.function, "ZOLT::ZOLTWd::zolt_wpp()::<lambda()>");
    messages.push_back(r.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "KILL ALL NODE", std::string("Start: ") + zolt::kWppServerScript,
                          std::string("Stopped: ") + zolt::kWppServerScript}));
}

}  // namespace
