// The process-table look-ups and KillAll on real processes inside the sandbox:
// copies of the fake service under the suite's names, zombies, rewritten
// titles, argument texts, and the test process itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "utils/system.h"

using namespace zolt_test;
using ZOLT::sSystem;

namespace {

const std::string kFakeDir = "/run/zolt-fake";

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Starts `argv` and waits until the fake service has recorded its start under
// the base name of `shown_argv0` (the program path unless exec -a changed it).
Child start(const std::vector<std::string>& argv, const std::string& shown_argv0 = "") {
  Child child(argv);
  const std::string starts = kFakeDir + "/" + base_of(shown_argv0.empty() ? argv[0] : shown_argv0) + ".starts";
  const std::string mark = " " + std::to_string(child.pid()) + " ";
  EXPECT_TRUE(wait_until([&] { return read_file(starts).find(mark) != std::string::npos; }))
      << "no start recorded in " << starts;
  return child;
}

char proc_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits for `child` to end on its own; its wait status, or -1 when it stays up.
int ended_status(Child& child) {
  if (!wait_until([&] { return !child.running(); }, std::chrono::seconds(5))) return -1;
  return child.wait();
}

TEST(ProcTableReal, NameModeMatchesTheExecutableBaseNameOrTheTaskName) {
  const std::string d2 = "/zolt/proc/a/zolt-ptdevices2.exe";
  const std::string caps = "/zolt/proc/b/ZOLT-PTDEVICES.EXE";
  const std::string dev = "/zolt/proc/c/zolt-ptdevices.exe";
  for (const std::string& p : {d2, caps, dev}) install_fake_service(p);

  Child other = start({d2, "-main"});
  EXPECT_EQ(sSystem::FindProcess("zolt-ptdevices.exe"), 0) << "zolt-ptdevices2.exe is another program";
  EXPECT_EQ(sSystem::FindProcess("zolt-ptdevices2.exe"), other.pid());
  {
    Child upper = start({caps, "--x"});
    EXPECT_EQ(sSystem::FindProcess("zolt-ptdevices.exe"), upper.pid());
  }
  // program path "./z" is shorter than the name: only the task name
  // "zolt-ptdevices." (15 characters kept by the kernel) can match it
  Child short_path = start({"/bin/bash", "-c", "exec -a ./z " + dev + " -debug"}, "./z");
  EXPECT_EQ(sSystem::FindProcess("zolt-ptdevices.exe"), 0);
  EXPECT_EQ(sSystem::FindProcess("zolt-ptdevices."), short_path.pid());
  EXPECT_EQ(sSystem::FindProcess("PTDevices."), short_path.pid());
}

// A zombie keeps its task name until its parent reaps it: it never counts.
TEST(ProcTableReal, ZombieNeverCounts) {
  const std::string z15 = "/zolt/proc/z/zolt-zombie.exe";   // 15 characters
  const std::string z16 = "/zolt/proc/z/zolt-zombie2.exe";  // 16 characters
  for (const std::string& p : {z15, z16}) {
    install_fake_service(p);
    write_file(kFakeDir + "/" + base_of(p) + ".mode", "exit 0\n");
  }
  Child a = start({z15});
  Child b = start({z16});
  // exited but not yet reaped by this test: zombies with an empty command line
  ASSERT_TRUE(wait_until([&] { return proc_state(a.pid()) == 'Z' && proc_state(b.pid()) == 'Z'; }));
  ASSERT_EQ(read_file("/proc/" + std::to_string(a.pid()) + "/cmdline"), "");
  ASSERT_EQ(read_file("/proc/" + std::to_string(a.pid()) + "/comm"), "zolt-zombie.exe\n");

  EXPECT_EQ(sSystem::FindProcess("zolt-zombie.exe"), 0);
  EXPECT_EQ(sSystem::FindProcess("zolt-zombie2.exe"), 0);
  EXPECT_TRUE(sSystem::FindAllProcesses("zolt-zombie.exe").empty());
}

// Another user's process counts only when it runs the very file the caller
// names; a look-alike (exec -a, or a task name written to /proc/self/comm)
// never does, and root's processes count by name as before.
TEST(ProcTableReal, AnotherUsersProcessCountsOnlyWhenItRunsTheVeryFile) {
  const std::string program = "/zolt/proc/u/zolt-ptuser.exe";
  const std::string other = "/zolt/proc/u2/zolt-ptuser.exe";  // a copy: another file
  install_fake_service(program);
  install_fake_service(other);
  ASSERT_EQ(sh("chmod 755 /zolt /zolt/proc /zolt/proc/u /zolt/proc/u2"), 0);
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};
  auto nobody = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), as_nobody.begin(), as_nobody.end());
    return argv;
  };
  {
    Child own(nobody({program}));
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(own.pid()) + "/comm") == "zolt-ptuser.exe\n"; }));
    EXPECT_EQ(sSystem::FindProcess("zolt-ptuser.exe", nullptr, program.c_str()), own.pid());
    EXPECT_EQ(sSystem::FindProcess("zolt-ptuser.exe", nullptr, other.c_str()), 0);
    EXPECT_EQ(sSystem::FindProcess("zolt-ptuser.exe"), 0) << "no file named: root's only";
  }
  {
    Child alike(nobody({"/bin/bash", "-c", "exec -a zolt-ptuser.exe sleep 600"}));
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(alike.pid()) + "/comm") == "sleep\n"; }));
    EXPECT_EQ(sSystem::FindProcess("zolt-ptuser.exe", nullptr, program.c_str()), 0);
    Child renamed(nobody({"/bin/bash", "-c", "printf zolt-ptuser.exe > /proc/$$/comm; while :; do sleep 1; done"}));
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(renamed.pid()) + "/comm") == "zolt-ptuser.exe\n"; }));
    EXPECT_EQ(sSystem::FindProcess("zolt-ptuser.exe", nullptr, program.c_str()), 0);
    EXPECT_TRUE(sSystem::FindAllProcesses("zolt-ptuser.exe", nullptr, program.c_str()).empty());
  }
  // root's processes count by name: the task name, or (where it may be cut)
  // the command line; a process started from another file that claims the
  // name in its arguments alone (exec -a) is not read, whoever runs it
  Child claims({"/bin/bash", "-c", "exec -a zolt-ptuser.exe sleep 600"});
  ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(claims.pid()) + "/comm") == "sleep\n"; }));
  EXPECT_EQ(sSystem::FindProcess("zolt-ptuser.exe", nullptr, program.c_str()), 0);
  Child named({"/bin/bash", "-c", "printf zolt-ptuser.exe > /proc/$$/comm; while :; do sleep 1; done"});
  EXPECT_TRUE(wait_until([&] { return sSystem::FindProcess("zolt-ptuser.exe", nullptr, program.c_str()) == named.pid(); }));
}

TEST(ProcTableReal, RewrittenTitleMatchesThroughItsFirstWord) {
  struct stat st {};
  if (stat("/usr/bin/perl", &st) != 0) GTEST_SKIP() << "no /usr/bin/perl to rewrite its title";
  // perl writes $0 over its argument area, as servers do with "name: role" titles
  Child titled({"/usr/bin/perl", "-e", "$0 = 'zolt-titled-svc.exe: master process -c x'; sleep 60"});
  ASSERT_TRUE(wait_until([&] { return sSystem::FindProcess("zolt-titled-svc.exe") == titled.pid(); }));
  // the 19-character name cannot be in the task name: the title did it
  EXPECT_EQ(read_file("/proc/" + std::to_string(titled.pid()) + "/comm"), "zolt-titled-svc\n");
  EXPECT_EQ(sSystem::FindProcess("zolt-titled-svc.exe:"), titled.pid());
  EXPECT_EQ(sSystem::FindProcess("master"), 0) << "only the first word counts";
}

TEST(ProcTableReal, ArgumentModeIsExactWhileCommandLineSearchIsNot) {
  const std::string haproxy = "/opt/BraskTecnologia/app/pt-haproxy/bin/zolt-pthaproxy";
  const std::string conf = "/var/zolt/.etc/pt-haproxy/haproxy-pt.conf";
  const std::string args = "-f " + conf;
  install_fake_service(haproxy);
  {
    Child one = start({haproxy, "-f", conf});
    EXPECT_EQ(sSystem::FindProcess("zolt-pthaproxy", args.c_str()), one.pid());
    EXPECT_EQ(sSystem::FindProcess("zolt-pthaproxy", ""), one.pid());
    EXPECT_EQ(sSystem::FindProcess("ZOLT-PTHAPROXY", args.c_str()), 0) << "letter case counts";
    EXPECT_EQ(sSystem::FindProcessByCommandLine(args.c_str()), one.pid());
    EXPECT_EQ(sSystem::FindProcessByCommandLine("-F\t /VAR/ZOLT/.ETC/PT-HAPROXY/HAPROXY-PT.CONF"), one.pid());
  }
  {
    Child two = start({haproxy, "-f  " + conf});  // two blanks inside one argument
    EXPECT_EQ(sSystem::FindProcess("zolt-pthaproxy", args.c_str()), 0);
    EXPECT_EQ(sSystem::FindProcessByCommandLine(args.c_str()), two.pid());
  }
  Child solo = start({haproxy});
  EXPECT_EQ(sSystem::FindProcess("zolt-pthaproxy", ""), 0) << "search text is the name and one blank";
  EXPECT_EQ(sSystem::FindProcess("zolt-pthaproxy"), solo.pid());
  EXPECT_EQ(sSystem::FindProcessByCommandLine("haproxy-pt.conf"), 0);
}

TEST(ProcTableReal, FindsItselfFromManyThreadsAtOnce) {
  char exe[PATH_MAX] = {0};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string self = base_of(exe);
  EXPECT_EQ(sSystem::FindProcess(self.c_str()), getpid());

  std::atomic<int> wrong{0};
  std::vector<std::thread> keepers;
  for (int t = 0; t < 8; ++t)
    keepers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (sSystem::FindProcess(self.c_str()) != getpid()) ++wrong;
        if (sSystem::FindProcess("zolt-nothing-by-this-name.exe") != 0) ++wrong;
      }
    });
  for (std::thread& t : keepers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ProcTableReal, UnopenableProcGivesMinusOneAndThePerrorLine) {
  char dir[] = "/tmp/zolt-noproc.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string err = std::string(dir) + ".err";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // a root without /proc: the scan's opendir fails with ENOENT
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 2) != 2 || chroot(dir) != 0 || chdir("/") != 0) _exit(3);
    const int by_name = sSystem::FindProcess("zolt-ptdevices.exe");
    const int by_text = sSystem::FindProcessByCommandLine("-f x");
    _exit(by_name == -1 && by_text == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(err), "can't open /proc: No such file or directory\n"
                            "can't open /proc: No such file or directory\n");
  rmdir(dir);
  unlink(err.c_str());
}

TEST(ProcTableReal, KillAllEndsEveryProcessOfTheNameAndNoOther) {
  const std::string v1 = "/zolt/proc/k1/zolt-victim.exe";
  const std::string v2 = "/zolt/proc/k2/zolt-victim.exe";
  const std::string near = "/zolt/proc/k1/zolt-victim2.exe";
  const std::string mention = "/zolt/proc/k1/zolt-bystander.exe";
  const std::string longer = "/zolt/proc/k3/zolt-long-victim-name.exe";
  for (const std::string& p : {v1, v2, near, mention, longer}) install_fake_service(p);

  Child a = start({v1});
  Child b = start({v2, "-main"});
  // ignores SIGTERM (kept across exec): only the killall -9 line ends it
  Child stubborn = start({"/bin/bash", "-c", "trap '' TERM; exec " + v1 + " -stubborn"}, v1);
  Child bystander1 = start({near});
  Child bystander2 = start({mention, "zolt-victim.exe"});
  Child long_one = start({longer});

  EXPECT_TRUE(WIFEXITED(sSystem::KillAll("zolt-victim.exe")));
  const int sa = ended_status(a), sb = ended_status(b), ss = ended_status(stubborn);
  EXPECT_TRUE(WIFSIGNALED(sa) && WTERMSIG(sa) == SIGTERM) << sa;
  EXPECT_TRUE(WIFSIGNALED(sb) && WTERMSIG(sb) == SIGTERM) << sb;
  EXPECT_TRUE(WIFSIGNALED(ss) && WTERMSIG(ss) == SIGKILL) << ss;
  EXPECT_TRUE(bystander1.running());
  EXPECT_TRUE(bystander2.running());
  EXPECT_TRUE(long_one.running());
  EXPECT_EQ(sSystem::FindProcess("zolt-victim.exe"), 0);

  sSystem::KillAll("zolt-long-victim-name.exe");
  EXPECT_NE(ended_status(long_one), -1) << "a name longer than the task name is killed too";
  EXPECT_TRUE(bystander1.running());
  // a name with nothing to kill: the commands fail quietly
  EXPECT_TRUE(WIFEXITED(sSystem::KillAll("zolt-nobody-runs-this.exe")));
}

}  // namespace

// A thread that found its program checks that process first on its next
// look-up; when the process has become another program under the same id,
// the table decides again.
TEST(ProcTableReal, FoundProcessThatRanAnotherProgramIsLookedForAgain) {
  const std::string dir = "/zolt/proc/hint/", a = dir + "zolt-pthint-a", b = dir + "zolt-pthint-b";
  const std::string go = kFakeDir + "/pthint.go";
  ASSERT_EQ(sh("mkdir -p " + dir + " " + kFakeDir + " && rm -f " + go + " && cp /bin/sh " + a +
               " && cp /bin/sleep " + b),
            0);
  // a shell under the program's name that, once told, runs another program
  Child first({a, "-c", "while [ ! -e " + go + " ]; do sleep 0.05; done; exec " + b + " 30"});
  ASSERT_TRUE(wait_until([&] { return sSystem::FindProcess("zolt-pthint-a") == first.pid(); }));
  Child second({a, "-c", "while :; do sleep 1; done"});
  ASSERT_TRUE(wait_until([&] { return sSystem::FindAllProcesses("zolt-pthint-a").size() == 2; }));
  EXPECT_EQ(sSystem::FindProcess("zolt-pthint-a"), first.pid());

  write_file(go, "");
  ASSERT_TRUE(wait_until([&] {
    return read_file("/proc/" + std::to_string(first.pid()) + "/cmdline").rfind(b, 0) == 0;
  }));
  EXPECT_EQ(sSystem::FindProcess("zolt-pthint-a"), second.pid());
  EXPECT_EQ(sSystem::FindProcess("zolt-pthint-b"), first.pid());
  second.kill_and_wait();
  EXPECT_EQ(sSystem::FindProcess("zolt-pthint-a"), 0);
}
