// Commands the daemon waits for, through the real /bin/sh: past its deadline
// a command and its whole process group end (SIGTERM, then SIGKILL for what
// ignores it), one error record names it, and the caller gets the status of
// a command that failed; the read of its output ends at the deadline as well,
// keeping its cap. And every program starts with every signal at its default
// and none blocked, whatever the daemon ignores or blocks.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "utils/console.h"
#include "utils/log/test_sink.h"
#include "utils/proc/shell.h"

namespace {

using ZOLT::sConsole;
using steady = std::chrono::steady_clock;

std::string scratch(const std::string& what) {
  return "/tmp/zolt-deadline-" + what + "." + std::to_string(getpid());
}

long read_number(const std::string& path) {
  long n = 0;
  std::ifstream(path) >> n;
  return n;
}

// The state letter of `pid` from its stat line; 0 when it is gone.
char state_of(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// True once `pid` is gone or a zombie nobody has reaped yet, within 5 s.
bool ends(long pid) {
  for (int i = 0; i < 500; ++i) {
    const char state = state_of(pid);
    if (state == 0 || state == 'Z' || state == 'X') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

double seconds_since(steady::time_point from) {
  return std::chrono::duration<double>(steady::now() - from).count();
}

// A command that outlives a 300 ms deadline, with a grandchild in its group
// (its pid written to a file): ended with its group, whichever way.
TEST(CommandDeadline, ACommandPastItsDeadlineEndsWithItsWholeGroupAndOneRecord) {
  const std::string grandchild_file = scratch("grandchild");
  const std::string note = " echo $! > " + grandchild_file + "; ";
  const struct {
    const char* name;
    std::string command;
    bool read_output;
    int ended_by;        // the signal in the status (0: the command exited 0 by itself)
    const char* record;  // the signal the record names
    double least_s;      // it took at least this long
  } cases[] = {
      // SIGTERM ends both at once
      {"ends on SIGTERM", "sleep 30 &" + note + "wait", false, SIGTERM, "SIGTERM", 0.3},
      // the shell and its child ignore SIGTERM: SIGKILL after the grace
      {"ignores SIGTERM", "trap '' TERM; sleep 30 &" + note + "wait", false, SIGKILL, "SIGKILL",
       0.3 + zolt::kCommandKillGraceMs / 1000.0},
      // the command ends at once, but a helper in its group holds its output:
      // the read ends at the deadline and the helper goes
      {"helper holds its output", "sleep 30 &" + note + "echo started", true, 0, "SIGTERM", 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(grandchild_file.c_str());
    zolt::scoped_log_capture capture;
    const steady::time_point from = steady::now();
    int status = -1;
    if (c.read_output) {
      const u_string out =
          sConsole::ExecuteCommand_Ex(u_string(c.command.c_str()), status, false,
                                      sConsole::Output::Tail, 300);
      EXPECT_EQ("started\n", out.str());
    } else {
      status = zolt::shell().run_bounded(c.command.c_str(), 300, nullptr);
    }
    const double took = seconds_since(from);
    if (c.ended_by != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << std::hex << status;
      EXPECT_EQ(c.ended_by, WTERMSIG(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << std::hex << status;
      EXPECT_EQ(0, WEXITSTATUS(status));
    }
    EXPECT_GE(took, c.least_s - 0.05);
    EXPECT_LT(took, c.least_s + 5) << "ended near its deadline";
    const long grandchild = read_number(grandchild_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends(grandchild)) << "the grandchild went with its group";
    if (!ends(grandchild)) kill(static_cast<pid_t>(grandchild), SIGKILL);  // ours, by pid
    const auto records = capture.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(zolt::sev_error, records[0].severity);
    EXPECT_EQ("Comando sem resposta em 0.3 s, encerrado com " + std::string(c.record) + ": " +
                  c.command,
              records[0].message);
  }
  std::remove(grandchild_file.c_str());

  // a command that ends in time: its own status, no record, no wait
  zolt::scoped_log_capture capture;
  const int status = zolt::run_command("exit 3", 5000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));
  EXPECT_TRUE(capture.records().empty());
}

// A kill script's lines are one line in the record.
TEST(CommandDeadline, TheRecordShowsAScriptOnOneLine) {
  zolt::scoped_log_capture capture;
  zolt::run_command("true\nsleep 30", 200);
  const auto records = capture.records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("Comando sem resposta em 0.2 s, encerrado com SIGTERM: true; sleep 30",
            records[0].message);
}

// A command that writes without end: its output is read up to the deadline,
// its last 64 KiB kept, and a failure's status.
TEST(CommandDeadline, AnEndlessOutputIsReadUpToTheDeadlineKeepingItsCap) {
  zolt::scoped_log_capture capture;
  int status = 0;
  const u_string out =
      sConsole::ExecuteCommand_Ex(u_string("yes"), status, false, sConsole::Output::Tail, 500);
  EXPECT_EQ(sConsole::kCommandOutputTail, out.length());
  // "y\n" over and over
  const std::string kept(out.c_str(), out.length());
  EXPECT_EQ(std::string::npos, kept.find_first_not_of("y\n"));
  EXPECT_NE(std::string::npos, kept.find("y\ny\n"));
  // ended by SIGPIPE (its reader closed) or SIGTERM, as a command that failed
  ASSERT_TRUE(WIFSIGNALED(status)) << std::hex << status;
  EXPECT_TRUE(WTERMSIG(status) == SIGPIPE || WTERMSIG(status) == SIGTERM) << WTERMSIG(status);
  EXPECT_EQ(1u, capture.records().size());
}

// "SigIgn:" and "SigBlk:" of a status text, as masks (bit n-1 for signal n);
// ~0 when absent. glibc's posix_spawn leaves its own two internal signals
// (32 and 33, below its SIGRTMIN) ignored in every child, and no one can ask
// it otherwise; every glibc program installs its handlers for them as it
// starts, and they are not the program's to use: left out here.
std::pair<uint64_t, uint64_t> ignored_and_blocked(const std::string& status) {
  constexpr uint64_t kLibcInternal = (1ULL << 31) | (1ULL << 32);
  std::pair<uint64_t, uint64_t> out{~0ULL, ~0ULL};
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SigIgn:", 0) == 0)
      out.first = std::strtoull(line.c_str() + 7, nullptr, 16) & ~kLibcInternal;
    if (line.rfind("SigBlk:", 0) == 0) out.second = std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return out;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The daemon ignores SIGPIPE (and here SIGUSR1) and this thread blocks
// SIGUSR2: neither reaches a kept program or a command.
TEST(StartedPrograms, StartWithEverySignalAtItsDefaultAndNoneBlocked) {
  struct sigaction ignore {}, old_pipe{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGUSR1, &ignore, &old_usr1);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  const auto own = ignored_and_blocked(read_whole("/proc/thread-self/status"));
  EXPECT_NE(0u, own.first & (1ULL << (SIGPIPE - 1))) << "the test ignores SIGPIPE itself";
  EXPECT_NE(0u, own.second & (1ULL << (SIGUSR2 - 1))) << "and blocks SIGUSR2";

  // a command, read through its pipe
  int status = 0;
  const u_string text = sConsole::ExecuteCommand_Ex(u_string("cat /proc/self/status"), status, false);
  const auto command = ignored_and_blocked(text.str());
  EXPECT_EQ(0u, command.first) << std::hex << command.first;
  EXPECT_EQ(0u, command.second) << std::hex << command.second;

  // a kept program, seen from outside once it runs
  const long pid = zolt::shell().spawn("sleep 30", zolt::spawn_output::discard);
  ASSERT_GT(pid, 0);
  std::pair<uint64_t, uint64_t> kept{~0ULL, ~0ULL};
  for (int i = 0; i < 500; ++i) {
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    if (read_whole(proc + "comm") == "sleep\n") {
      kept = ignored_and_blocked(read_whole(proc + "status"));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  zolt::shell().signal(pid, SIGKILL);
  zolt::shell().wait(pid);
  EXPECT_EQ(0u, kept.first) << std::hex << kept.first;
  EXPECT_EQ(0u, kept.second) << std::hex << kept.second;

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
}

}  // namespace
