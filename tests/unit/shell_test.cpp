// The shell seam: the real /bin/sh behind it, and the recording fake the
// keeper tests use.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/recording_shell.h"
#include "utils/proc/shell.h"

namespace {

std::string read_all(FILE* f) {
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

TEST(RealShell, RunGivesTheWaitStatus) {
  const struct {
    const char* command;
    int exit_code;
  } cases[] = {{"true", 0}, {"exit 3", 3}, {"false; exit 42", 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const int status = zolt::shell().run(c.command);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.exit_code, WEXITSTATUS(status));
  }
}

TEST(RealShell, PipeReadsOutputAndStaysOutOfChildren) {
  FILE* p = zolt::shell().open_pipe("printf 'a\\nb;c'; exit 7", "r");
  ASSERT_NE(nullptr, p);
  const int flags = fcntl(fileno(p), F_GETFD);
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC));
  EXPECT_EQ("a\nb;c", read_all(p));
  const int status = zolt::shell().close_pipe(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));

  FILE* w = zolt::shell().open_pipe("cat > /dev/null", "w");
  ASSERT_NE(nullptr, w);
  EXPECT_TRUE(fcntl(fileno(w), F_GETFD) & FD_CLOEXEC);
  fputs("ignored\n", w);
  EXPECT_EQ(0, zolt::shell().close_pipe(w));
}

TEST(ShellSeam, InstalledShellTakesEveryCommandUntilRestored) {
  zolt::Shell& real = zolt::shell();
  zolt::RecordingShell fake;
  {
    zolt::ScopedShell use(fake);
    EXPECT_EQ(&fake, &zolt::shell());
    zolt::shell().run("touch /tmp/never-made-by-zolt-tests");
  }
  EXPECT_EQ(&real, &zolt::shell());
  EXPECT_EQ(std::vector<std::string>{"touch /tmp/never-made-by-zolt-tests"}, fake.commands());
}

TEST(RecordingShell, RecordsRunsAndPipesWithCannedOutputAndStatus) {
  zolt::RecordingShell sh;
  const std::string big(200000, 'x');  // larger than any pipe buffer
  sh.set_output("pidof", "123 456\n");
  sh.set_output("dump", big);
  sh.set_status(zolt::RecordingShell::exit_status(2));

  EXPECT_EQ(2, WEXITSTATUS(sh.run("systemctl mask sleep.target")));
  const struct {
    const char* command;
    std::string output;
  } pipes[] = {{"pidof -s nginx", "123 456\n"}, {"dump all", big}, {"unknown", ""}};
  for (const auto& c : pipes) {
    SCOPED_TRACE(c.command);
    FILE* p = sh.open_pipe(c.command, "r");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.output, read_all(p));
    EXPECT_EQ(2, WEXITSTATUS(sh.close_pipe(p)));
  }
  FILE* w = sh.open_pipe("mail root", "w");
  ASSERT_NE(nullptr, w);
  fputs("body text", w);
  sh.close_pipe(w);

  EXPECT_EQ((std::vector<std::string>{"systemctl mask sleep.target", "pidof -s nginx", "dump all",
                                      "unknown", "mail root"}),
            sh.commands());
  EXPECT_EQ(std::vector<std::string>{"body text"}, sh.written());
  EXPECT_EQ(std::vector<std::string>{"pidof -s nginx"}, sh.commands_with("pidof"));
  EXPECT_EQ(-1, sh.close_pipe(stdin));  // not one of its pipes: left alone
}

TEST(RecordingShell, HandlerDecidesRunStatusFromManyThreads) {
  zolt::RecordingShell sh;
  sh.set_handler([](const std::string& command) { return command == "bad" ? 256 : 0; });
  std::vector<std::thread> keepers;
  for (int t = 0; t < 8; ++t)
    keepers.emplace_back([&sh] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(0, sh.run("good"));
        EXPECT_EQ(256, sh.run("bad"));
      }
    });
  for (auto& k : keepers) k.join();
  EXPECT_EQ(8u * 200 * 2, sh.commands().size());
  EXPECT_EQ(8u * 200, sh.commands_with("bad").size());
}

}  // namespace
