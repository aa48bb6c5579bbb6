// sConsole: the command line ExecuteCommand builds, ExecuteCommand_Ex's
// collected output and status through the real /bin/sh, the debug-only and
// always-on console prints with their UTF-8 conversion, and ReadLine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "unit/support/recording_shell.h"
#include "unit/support/stdout_capture.h"
#include "utils/console.h"
#include "utils/log/test_sink.h"
#include "utils/system.h"

namespace {

using ZOLT::sConsole;

using zolt::stdout_capture;

// Standard input fed from a temporary file for the scope.
class stdin_feed {
 public:
  // The temporary file is unlinked at once and disappears when the last descriptor closes. The
  // original fd 0 is kept at 3 or above with close-on-exec. stdin's buffer is purged and its
  // EOF/error state cleared, so no bytes read earlier leak into the feed.
  explicit stdin_feed(const std::string& content) {
    char name[] = "/tmp/zolt-console-in-XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    unlink(name);
    EXPECT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    lseek(fd, 0, SEEK_SET);
    saved_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
    __fpurge(stdin);
    clearerr(stdin);
    dup2(fd, 0);
    close(fd);
  }
  // The same purge and clear before restoring fd 0 keep leftovers of the feed out of later reads.
  ~stdin_feed() {
    __fpurge(stdin);
    clearerr(stdin);
    dup2(saved_, 0);
    close(saved_);
  }
  stdin_feed(const stdin_feed&) = delete;
  stdin_feed& operator=(const stdin_feed&) = delete;

 private:
  int saved_ = -1;
};

// System's debug flag set for the scope, then put back.
class debug_mode {
 public:
  explicit debug_mode(bool on) : saved_(System.Debug) { System.Debug = on; }
  ~debug_mode() { System.Debug = saved_; }

 private:
  bool saved_;
};

// A shell that cannot start anything.
class broken_shell : public zolt::Shell {
 public:
  // Every entry point fails: run returns −1, spawn fails with EAGAIN and wait with ECHILD.
  int run(const char*) override { return -1; }
  long spawn(const char*, zolt::spawn_output) override {
    errno = EAGAIN;
    return -1;
  }
  int wait(long) override {
    errno = ECHILD;
    return -1;
  }
};

// A null argument gives the command alone. An empty argument still adds the blank. Arguments pass
// through untouched, double spaces included. The recorded status of 3 comes back unchanged.
TEST(ExecuteCommand, ArgumentsFollowOneBlankOnlyWhenGiven) {
  const struct {
    const char* cmd;
    const char* args;
    std::string line;
  } cases[] = {
      {"/var/zolt/bin/init.sh", nullptr, "/var/zolt/bin/init.sh"},
      {"/var/zolt/bin/init.sh", "", "/var/zolt/bin/init.sh "},
      {"rm", "-f /tmp/x  y", "rm -f /tmp/x  y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    zolt::RecordingShell shell;
    shell.set_status(zolt::RecordingShell::exit_status(3));
    zolt::ScopedShell use(shell);
    EXPECT_EQ(zolt::RecordingShell::exit_status(3), sConsole::ExecuteCommand(c.cmd, c.args));
    EXPECT_EQ(std::vector<std::string>{c.line}, shell.commands());
  }
}

// Only standard output is collected, with no line end added. A missing command gives 127. 40000
// bytes take several reads. A Latin-1 byte stays as it is.
TEST(ExecuteCommandEx, CollectsStandardOutputAndTheWaitStatus) {
  const std::string long_line(40000, 'a');  // longer than one read
  const struct {
    const char* cmd;
    std::string output;
    int exit_code;
  } cases[] = {
      {"printf 'um\\ndois'", "um\ndois", 0},             // no final line end: kept as is
      {"printf 'x\\n'; echo erro >&2; exit 3", "x\n", 3},  // standard error not collected
      {"/nonexistent/zolt-no-such-command 2>/dev/null", "", 127},
      {"head -c 40000 /dev/zero | tr '\\0' a", long_line, 0},
      {"printf 'n\\343o\\n'", "n\xe3o\n", 0},  // bytes unchanged, not converted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    int status = -5;
    const u_string out = sConsole::ExecuteCommand_Ex(c.cmd, status, false);
    EXPECT_EQ(c.output, out.str());
    // A status that is not an exit ends the whole test here, skipping the remaining cases.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.exit_code, WEXITSTATUS(status));
  }
}

// With echo on, each line goes to stdout with Latin-1 \xe3 turned into UTF-8 \xc3\xa3, while the
// returned text keeps the raw byte. With echo off, nothing is printed.
TEST(ExecuteCommandEx, EchoPrintsEachLineConvertedWhileTheResultKeepsTheBytes) {
  const char* cmd = "printf 'linha 1\\nn\\343o\\n'";
  {
    stdout_capture out;
    const u_string text = sConsole::ExecuteCommand_Ex(cmd, true);
    EXPECT_EQ("linha 1\nn\xe3o\n", text.str());
    EXPECT_EQ("linha 1\nn\xc3\xa3o\n", out.text());
  }
  {
    stdout_capture out;
    EXPECT_EQ("linha 1\nn\xe3o\n", sConsole::ExecuteCommand_Ex(cmd, false).str());
    EXPECT_EQ("", out.text());
  }
}

// The output kept is its last 64 KiB, however long the command writes; a
// caller that throws it away keeps nothing, and still gets the status and,
// when asked, the echo.
TEST(ExecuteCommandEx, KeepsTheLastSixtyFourKibibytesOrNothing) {
  // seq writes 300000 lines of 6 digits plus a newline, 2.1 MB in all. Since 65536 / 7 ≈ 9362.3,
  // the kept tail starts partway through a line among the last 10000 lines (70000 bytes), hence
  // the substr of that stretch.
  const size_t tail = sConsole::kCommandOutputTail;
  ASSERT_EQ(tail, 65536u);
  // 300000 numbered lines of 7 bytes: 2.1 MB
  const char* many = "seq 100000 399999; exit 4";
  int status = 0;
  const u_string kept = sConsole::ExecuteCommand_Ex(many, status, false);
  ASSERT_EQ(kept.length(), tail);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  std::string expected;
  for (int n = 390000; n <= 399999; ++n) expected += std::to_string(n) + "\n";
  EXPECT_EQ(kept.str(), expected.substr(expected.size() - tail));

  status = 0;
  // Output::Nothing discards everything but still reports exit status 4, and still echoes when
  // asked.
  EXPECT_EQ(sConsole::ExecuteCommand_Ex(many, status, false, sConsole::Output::Nothing).str(), "");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  {
    stdout_capture out;
    EXPECT_EQ(sConsole::ExecuteCommand_Ex("printf 'a\\nn\\343o\\n'", status, true,
                                          sConsole::Output::Nothing)
                  .str(),
              "");
    EXPECT_EQ(out.text(), "a\nn\xc3\xa3o\n");
  }
  // a short output is kept whole
  EXPECT_EQ(sConsole::ExecuteCommand_Ex("printf 'um\\ndois'", status, false).str(), "um\ndois");
}

TEST(ExecuteCommandEx, ShellThatCannotStartGivesStatusOneAndAnErrorRecord) {
  broken_shell shell;
  zolt::ScopedShell use(shell);
  zolt::scoped_log_capture capture;
  int status = 0;
  EXPECT_EQ("", sConsole::ExecuteCommand_Ex("printf x", status, false).str());
  EXPECT_EQ(1, status);
  const auto records = capture.records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(zolt::sev_error, records[0].severity);
  EXPECT_EQ("static u_string ZOLT::sConsole::ExecuteCommand_Ex(u_string, int&, bool)",
            records[0].function);
  EXPECT_EQ(450, records[0].line);
  EXPECT_EQ("fd: 0", records[0].message);
}

// With debug off nothing prints. A text of up to 255 bytes fits the 256-byte buffer and is written
// as formatted, with no conversion or line end. A longer one is converted from Latin-1 and ends
// with "\r\n".
TEST(DebugPrint, PrintsOnlyInDebugModeLongTextsConvertedWithALineEnd) {
  const std::string c255(255, 'c');
  const std::string c300(300, 'c');
  const std::string latin_long = std::string(299, 'c') + "\xe3";
  const struct {
    bool debug;
    std::string text;
    std::string printed;
  } cases[] = {
      {false, c300, ""},
      {false, "0123456789", ""},
      {true, c300, c300 + "\r\n"},
      {true, "0123456789", "0123456789"},
      {true, c255, c255},                           // fits the 256-byte buffer
      {true, c255 + "d", c255 + "d\r\n"},           // one more does not
      {true, "n\xe3o", "n\xe3o"},                    // short: written as formatted
      {true, latin_long, std::string(299, 'c') + "\xc3\xa3\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.debug) + " " + std::to_string(c.text.size()));
    debug_mode mode(c.debug);
    stdout_capture out;
    sConsole::DebugPrint("%s", c.text.c_str());
    EXPECT_EQ(c.printed, out.text());
  }
}

// Print and Write both convert Latin-1 to UTF-8, leave valid UTF-8 as it is and add no line end. A
// 40000-byte text, larger than Print's buffer, still comes out whole.
TEST(PrintAndWrite, AlwaysPrintLatin1AsUtf8WithoutALineEnd) {
  const std::string big(40000, 'b');  // beyond Print's 32768-byte buffer
  const struct {
    std::string text;
    std::string printed;
  } cases[] = {
      {"N\xe3o existe", "N\xc3\xa3o existe"},
      {"N\xc3\xa3o existe", "N\xc3\xa3o existe"},  // already UTF-8: unchanged
      {"100% ok\r\n", "100% ok\r\n"},
      {big + "\xe9", big + "\xc3\xa9"},
  };
  debug_mode mode(false);  // neither depends on debug mode
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    {
      stdout_capture out;
      sConsole::Print("%s", c.text.c_str());
      EXPECT_EQ(c.printed, out.text());
    }
    {
      stdout_capture out;
      sConsole::Write(u_string(c.text));
      EXPECT_EQ(c.printed, out.text());
    }
  }
  stdout_capture out;
  sConsole::Print("%d-%s", 42, "x");
  EXPECT_EQ("42-x", out.text());
}

// Each call returns one line with every \r and tab removed, or "" at end of input. A 600-character
// line comes back as 511, then 89, then "".
TEST(ReadLine, DropsEveryLineEndAndTabAndReadsAtMost511Characters) {
  const std::string long_line(600, 'z');
  const struct {
    std::string input;
    std::vector<std::string> lines;  // successive ReadLine results
  } cases[] = {
      {"1\t2\r\n", {"12", ""}},
      {"a\rb\tc\n\nlast", {"abc", "", "last", ""}},
      {"", {""}},
      {long_line + "\n", {std::string(511, 'z'), std::string(89, 'z'), ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    stdin_feed feed(c.input);
    for (const std::string& expected : c.lines) EXPECT_EQ(expected, sConsole::ReadLine().str());
  }
}

}  // namespace
