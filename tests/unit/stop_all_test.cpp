// Stop-all with a recording shell: the kill list in its order, each command
// with its deadline, none waited for without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/support/recording_shell.h"
#include "unit/support/stdout_capture.h"
#include "utils/clock.h"
#include "utils/proc/table.h"
#include "wd/modes.h"

namespace {

std::string kill_script(const char* name) {
  char script[zolt::proc::kKillScriptSize];
  EXPECT_GT(zolt::proc::format_kill_script(name, script, sizeof script), 0);
  return script;
}

TEST(StopAll, EveryCommandHasItsDeadline) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::RecordingShell shell;
  zolt::ScopedShell use_shell(shell);
  zolt::stdout_capture out;
  zolt::stop_all();
  EXPECT_EQ(out.text(), "Parando ZOLT-WD\nParando ZOLT-HALVO\nParando ZOLT-GATREL-SERVER\n");

  const std::vector<std::string> commands = shell.commands();
  const std::vector<int64_t> limits = shell.limits();
  ASSERT_EQ(commands.size(), 1u + 13 + 30);
  // the other platform's service control: 5 s, it does nothing here
  EXPECT_EQ(commands.front(), "sc stop zolt-wd");
  EXPECT_EQ(limits.front(), 5000);
  EXPECT_EQ(commands[1], kill_script("zolt-cphp-cgi.exe"));
  EXPECT_EQ(commands.back(), kill_script("zolt-wd.exe"));
  for (size_t i = 1; i < commands.size(); ++i) EXPECT_EQ(limits[i], 30000) << commands[i];
  EXPECT_TRUE(shell.unbounded().empty());
}

}  // namespace
