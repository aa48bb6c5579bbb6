// The shell seam: the real /bin/sh behind it, and the recording fake the
// keeper tests use.
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/recording_shell.h"
#include "utils/proc/shell.h"

namespace {

// A command's standard output, as run_bounded() hands it over.
struct collected : zolt::command_output {
  void take(const char* data, size_t n) override { text.append(data, n); }
  std::string text;
};

// The descriptors of this process that are pipes and would pass into a
// program started meanwhile (no FD_CLOEXEC).
std::vector<int> inheritable_pipes() {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    char link[64] = {0};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (entry->d_name[0] == '.' || readlink(path.c_str(), link, sizeof link - 1) < 0) continue;
    if (std::string(link).rfind("pipe:", 0) == 0 && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
      found.push_back(fd);
  }
  closedir(dir);
  return found;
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

// The output's pipe: read whole, and its end held here stays out of every
// program started meanwhile.
struct pipe_watch : collected {
  void take(const char* data, size_t n) override {
    collected::take(data, n);
    leaked.clear();
    for (int fd : inheritable_pipes())
      if (std::find(before.begin(), before.end(), fd) == before.end()) leaked.push_back(fd);
  }
  std::vector<int> before = inheritable_pipes();
  std::vector<int> leaked{-1};
};

TEST(RealShell, OutputPipeReadsOutputAndStaysOutOfChildren) {
  pipe_watch output;
  const int status = zolt::shell().run_bounded("printf 'a\\nb;c'; exit 7", 5000, &output);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));
  EXPECT_EQ("a\nb;c", output.text);
  EXPECT_EQ(std::vector<int>{}, output.leaked);
  // without a reader the output is the daemon's own
  EXPECT_EQ(0, zolt::shell().run_bounded("true", 5000, nullptr));
}

TEST(ExecForm, PlainProgramCallsReplaceTheShellAndEverythingElseStaysAsGiven) {
  const struct {
    const char* command;
    const char* given_to_sh;
  } cases[] = {
      {"/var/zolt/bin/zolt-devices.exe", "exec /var/zolt/bin/zolt-devices.exe"},
      {"/var/zolt/bin/zolt-network.exe -main", "exec /var/zolt/bin/zolt-network.exe -main"},
      {"/zolt/app/linux/bin/wine \"c:/zolt/app/vindel/bin/lumar2.exe\"",
       "exec /zolt/app/linux/bin/wine \"c:/zolt/app/vindel/bin/lumar2.exe\""},
      {"LD_LIBRARY_PATH=/a/lib /a/sbin/asterisk -C /a/asterisk.conf",
       "LD_LIBRARY_PATH=/a/lib exec /a/sbin/asterisk -C /a/asterisk.conf"},
      {"  A=1\tB_2=x  prog", "  A=1\tB_2=x  exec prog"},
      // shell syntax: the shell stays
      {"openvpn --config /etc/openvpn/server.conf &>/dev/null",
       "openvpn --config /etc/openvpn/server.conf &>/dev/null"},
      {"prog > /dev/null 2>&1", "prog > /dev/null 2>&1"},
      {"#!/bin/sh\ncd /x/\n/x/nginx", "#!/bin/sh\ncd /x/\n/x/nginx"},
      {"a | b", "a | b"},
      {"a; b", "a; b"},
      {"a && b", "a && b"},
      {"kill -9 $(pidof x)", "kill -9 $(pidof x)"},
      {"echo `date`", "echo `date`"},
      {"(prog)", "(prog)"},
      {"prog a\\ b", "prog a\\ b"},
      // the shell's own words, and nothing to run
      {"exit 3", "exit 3"},
      {"cd /tmp", "cd /tmp"},
      {"exec prog", "exec prog"},
      {"! prog", "! prog"},
      {"if", "if"},
      {"A='x y' prog", "A='x y' prog"},
      {"A=1", "A=1"},
      {"", ""},
      {"   ", "   "},
      // "=" after the first character of a word that is no variable name
      {"1A=x prog", "exec 1A=x prog"},
      {"/bin/a=b", "exec /bin/a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.given_to_sh, zolt::exec_form(c.command));
  }
  EXPECT_EQ("", zolt::exec_form(nullptr));
}

TEST(ExecForm, OnlyAPathAndPlainWordsStartWithoutTheShell) {
  using words = std::vector<std::string>;
  const struct {
    const char* command;
    words direct;  // empty: the shell runs it
  } cases[] = {
      {"/var/zolt/bin/zolt-devices.exe", {"/var/zolt/bin/zolt-devices.exe"}},
      {"  /var/zolt/bin/zolt-network.exe\t-main  -port 9190",
       {"/var/zolt/bin/zolt-network.exe", "-main", "-port", "9190"}},
      {"./prog -x", {"./prog", "-x"}},
      // a bare name: the shell searches PATH its own way
      {"openvpn --config /var/zolt/.data/vpn/cfg-7", {}},
      // what the shell would read: quotes, assignments, patterns, "~", "#"
      {"/zolt/app/linux/bin/wine \"c:/zolt/app/vindel/bin/lumar2.exe\"", {}},
      {"LD_LIBRARY_PATH=/a/lib /a/sbin/asterisk -C /a/asterisk.conf", {}},
      {"/bin/ls *.log", {}},
      {"/bin/ls a?", {}},
      {"/bin/ls [ab]", {}},
      {"/bin/ls ~", {}},
      {"/bin/prog # comment", {}},
      {"/bin/prog a=b", {}},
      {"/bin/prog > /dev/null 2>&1", {}},
      {"#!/bin/sh\ncd /x/\n/x/nginx", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.direct, zolt::direct_words(c.command));
  }
  EXPECT_TRUE(zolt::direct_words(nullptr).empty());
}

// A program started without the shell gets what the shell would have given
// it; what the system refuses to start goes to the shell, as before.
TEST(RealShell, APlainCallStartsAsTheShellWouldHaveStartedIt) {
  char tmpl[] = "/tmp/zolt-direct-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // the environment the program sees: the shell's PWD too (env itself, no
  // shell of its own to set it)
  const char* given_pwd = std::getenv("PWD");
  const std::string kept_pwd = given_pwd ? given_pwd : "";
  unsetenv("PWD");
  collected env;
  EXPECT_EQ(0, zolt::shell().run_bounded("/usr/bin/env", 5000, &env));
  if (given_pwd) setenv("PWD", kept_pwd.c_str(), 1);
  char cwd[4096] = {};
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_NE(env.text.find(std::string("PWD=") + cwd + "\n"), std::string::npos) << env.text;

  // no interpreter line: the system will not run it, the shell does
  const std::string script = dir + "/no-interpreter";
  {
    std::ofstream(script) << "exit 5\n";
  }
  chmod(script.c_str(), 0755);
  int status = zolt::shell().run(script.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << std::hex << status;
  EXPECT_EQ(5, WEXITSTATUS(status));
  // a path that is not there: the shell's "not found", as always
  status = zolt::shell().run((dir + "/not-there -x").c_str());
  ASSERT_TRUE(WIFEXITED(status)) << std::hex << status;
  EXPECT_EQ(127, WEXITSTATUS(status));
  std::remove(script.c_str());
  rmdir(dir.c_str());
}

// The parent and name of process `pid`, from its stat line.
bool parent_and_name(pid_t pid, pid_t* parent, std::string* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return false;
  *name = line.substr(open + 1, close - open - 1);
  char state = 0;
  long ppid = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return false;
  *parent = static_cast<pid_t>(ppid);
  return true;
}

// A child of this process, by its name; 0 when none shows within 5 s.
pid_t own_child_named(const std::string& name) {
  for (int tries = 0; tries < 500; ++tries) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t found = 0;
    while (const dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
      pid_t parent = 0;
      std::string comm;
      if (pid > 0 && parent_and_name(pid, &parent, &comm) && parent == getpid() && comm == name)
        found = pid;
    }
    closedir(proc);
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(RealShell, ProgramIsTheCallersOwnChildAndItsStatusItsOwn) {
  // exit code: the program's, not the shell's
  int status = zolt::shell().run("sh -c 'exit 7'");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status));

  // a program killed by a signal: the caller sees the signal itself (a shell
  // in between would have exited 128 + the signal's number)
  for (int signal_number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    std::thread keeper([&status] { status = zolt::shell().run("sleep 30"); });
    const pid_t program = own_child_named("sleep");
    EXPECT_NE(0, program) << "the program runs as this process's own child, under its own name";
    if (program) kill(program, signal_number);
    keeper.join();
    ASSERT_TRUE(WIFSIGNALED(status)) << std::hex << status;
    EXPECT_EQ(signal_number, WTERMSIG(status));
  }

  // a command read through a pipe as well: it reads its own parent, and it
  // leads a process group of its own (a kept program stays in the daemon's)
  collected output;
  EXPECT_EQ(0, zolt::shell().run_bounded("cat /proc/self/stat", 5000, &output));
  long pid = 0, ppid = 0, group = 0;
  const size_t close = output.text.rfind(')');
  ASSERT_NE(std::string::npos, close);
  ASSERT_EQ(1, std::sscanf(output.text.c_str(), "%ld", &pid));
  ASSERT_EQ(2, std::sscanf(output.text.c_str() + close + 1, " %*c %ld %ld", &ppid, &group));
  EXPECT_EQ(getpid(), ppid);
  EXPECT_EQ(pid, group) << "a command leads its own group";
  const long kept = zolt::shell().spawn("sleep 30", zolt::spawn_output::discard);
  ASSERT_GT(kept, 0);
  EXPECT_EQ(getpgrp(), getpgid(static_cast<pid_t>(kept))) << "a kept program stays in the daemon's";
  zolt::shell().signal(kept, SIGKILL);
  zolt::shell().wait(kept);
}

TEST(RealShell, SpawnGivesTheProgramsOwnPidAndWaitOutlivesNoHelper) {
  // the pid is the program's (no shell between): a signal sent to it is the
  // status the wait gives back
  zolt::Shell& sh = zolt::shell();
  long pid = sh.spawn("sleep 30", zolt::spawn_output::discard);
  ASSERT_GT(pid, 0);
  char comm[64] = {0};
  for (int i = 0; i < 200 && std::string(comm) != "sleep\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    f.read(comm, sizeof comm - 1);
    comm[f.gcount()] = 0;
  }
  EXPECT_STREQ("sleep\n", comm);
  ASSERT_EQ(0, sh.signal(pid, SIGTERM));
  int status = sh.wait(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << std::hex << status;
  EXPECT_EQ(SIGTERM, WTERMSIG(status));

  // a program that leaves a helper in the background holding its output:
  // the wait ends with the program, whatever the helper does
  const std::string helper_pid_file = "/tmp/zolt-shell-test-helper." + std::to_string(getpid());
  pid = sh.spawn(("sleep 30 & echo $! > " + helper_pid_file + "; echo bye; exit 4").c_str(),
                 zolt::spawn_output::discard);
  ASSERT_GT(pid, 0);
  status = sh.wait(pid);
  ASSERT_TRUE(WIFEXITED(status)) << std::hex << status;
  EXPECT_EQ(4, WEXITSTATUS(status));
  long helper = 0;
  std::ifstream(helper_pid_file) >> helper;
  std::remove(helper_pid_file.c_str());
  ASSERT_GT(helper, 0);
  EXPECT_EQ(0, kill(static_cast<pid_t>(helper), 0)) << "the helper lives on";
  kill(static_cast<pid_t>(helper), SIGKILL);  // our own grandchild, by pid

  // a pid that is not a child: -1 and ECHILD, no wait
  errno = 0;
  EXPECT_EQ(-1, sh.wait(1));
  EXPECT_EQ(ECHILD, errno);

  // a signal reaches one process, never a group: 0 and below are refused
  // (signal 0, which kill(2) would only check, so a fault here sends nothing)
  for (long group : {0L, -1L, -static_cast<long>(getpgrp())}) {
    errno = 0;
    EXPECT_EQ(-1, sh.signal(group, 0)) << group;
    EXPECT_EQ(ESRCH, errno);
  }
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

TEST(RecordingShell, RecordsRunsAndCommandsWithCannedOutputStatusAndDeadline) {
  zolt::RecordingShell sh;
  const std::string big(200000, 'x');  // larger than any pipe buffer
  sh.set_output("pidof", "123 456\n");
  sh.set_output("dump", big);
  sh.set_status(zolt::RecordingShell::exit_status(2));

  EXPECT_EQ(2, WEXITSTATUS(sh.run("/var/zolt/bin/init.sh")));
  const struct {
    const char* command;
    std::string output;
  } reads[] = {{"pidof -s nginx", "123 456\n"}, {"dump all", big}, {"unknown", ""}};
  for (const auto& c : reads) {
    SCOPED_TRACE(c.command);
    collected output;
    EXPECT_EQ(2, WEXITSTATUS(sh.run_bounded(c.command, 7000, &output)));
    EXPECT_EQ(c.output, output.text);
  }
  {
    zolt::ScopedShell use(sh);
    EXPECT_EQ(2, WEXITSTATUS(zolt::run_command("killall x")));
  }

  EXPECT_EQ((std::vector<std::string>{"/var/zolt/bin/init.sh", "pidof -s nginx", "dump all",
                                      "unknown", "killall x"}),
            sh.commands());
  EXPECT_EQ((std::vector<int64_t>{-1, 7000, 7000, 7000, zolt::kCommandDeadlineMs}), sh.limits());
  EXPECT_EQ(7000, sh.limit_of("dump"));
  EXPECT_EQ(-2, sh.limit_of("never"));
  EXPECT_EQ(std::vector<std::string>{"/var/zolt/bin/init.sh"}, sh.unbounded());
  EXPECT_EQ(std::vector<std::string>{"pidof -s nginx"}, sh.commands_with("pidof"));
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
