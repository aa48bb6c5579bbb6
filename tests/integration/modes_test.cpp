// The daemon's other two modes in the sandbox: stop-all, which kills the
// suite's programs by name, and the operator console, driven through a FIFO
// as its standard input.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"
#include "support/thread_refusal.h"

using namespace zolt_test;

namespace {

const std::string kInput = "/run/zolt-fake/console.in";
const std::string kOutput = "/run/zolt-fake/console.out";

const std::string kMenu =
    "\fBrask Tecnologia\n"
    " 1 - Tocsa\n"
    " 2 - Rinda\n"
    " 3 - Halvo\n"
    " 4 - Gatrel Server\n"
    " 5 - Lumar CLIENT\n"
    " 6 - Gatrel WebServer CLIENT\n"
    " 7 - cLUMAR CLOUD\n"
    " 8 - CLOUD WebServer\n";

class Modes : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /opt/BraskTecnologia/* /run/lock/* /run/zolt-fake/*");
    sh("mkdir -p /var/zolt/bin && cp '" + zolt_wd_binary() + "' /var/zolt/bin/zolt-wd");
  }
  void TearDown() override {
    if (input_ >= 0) close(input_);
    daemon_ = Child();
    kill_sandbox_strays();
  }

  // The console with a FIFO as its input (or `redirect` instead of it).
  void start_console(const std::string& redirect = "< " + kInput) {
    ASSERT_EQ(mkfifo(kInput.c_str(), 0600), 0);
    daemon_ = Child({"/bin/sh", "-c", "exec /var/zolt/bin/zolt-wd -console " + redirect}, {}, kOutput);
    if (redirect.find(kInput) != std::string::npos) {
      input_ = open(kInput.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the console to open it
      ASSERT_GE(input_, 0);
    }
  }
  void type(const std::string& text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void end_input() {
    close(input_);
    input_ = -1;
  }
  // What the console printed, without the copies of log records that appear
  // between its lines in this mode.
  std::string console_text() {
    static const std::regex record("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} .*");
    std::string out;
    for (const std::string& line : split_lines(read_file(kOutput)))
      if (!std::regex_match(line, record)) out += line + "\n";
    return out;
  }
  int menus() {
    const std::string text = console_text();
    return static_cast<int>(std::count(text.begin(), text.end(), '\f'));
  }
  std::vector<std::string> threads() { return thread_names(daemon_.pid()); }
  long threads_named(const std::string& name) {
    const std::vector<std::string> names = threads();
    return std::count(names.begin(), names.end(), name);
  }

  Child daemon_;
  int input_ = -1;
};

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace

TEST_F(Modes, StopAllWithNothingRunningPrintsItsTextsTwiceAndExitsZero) {
  Child stop({"/var/zolt/bin/zolt-wd", "-stop-all"}, {}, kOutput);
  const int status = stop.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(kOutput),
            repeat("Parando ZOLT-WD\nParando ZOLT-HALVO\nParando ZOLT-GATREL-SERVER\n", 2));
}

TEST_F(Modes, StopAllKillsTheSuitesProgramsByNameAndNoOthers) {
  const std::vector<std::string> listed = {
      kBin + "halvo.exe",         kBin + "zolt-fornel.exe",  kBin + "gatrel-server.exe",
      kBin + "zolt-devices2.exe", kBin + "mattermost",       kBin + "zolt-Cpi-cgi.exe",
      "/opt/BraskTecnologia/app/zolt-cs/bin/zolt-gatrel-server-cs.exe",
      kBin + "zolt-wd.exe",  // a supervisor under its usual name, the last one
  };
  // programs of the suite that are not on the list, and near names
  const std::vector<std::string> spared = {kBin + "zolt-network.exe", kBin + "quelo-bridge.exe",
                                           kBin + "zolt-devices3.exe", kBin + "halvo.exe.old"};
  std::vector<Child> victims, survivors;
  for (const std::string& p : listed) {
    install_fake_service(p);
    victims.emplace_back(std::vector<std::string>{p});
  }
  for (const std::string& p : spared) {
    install_fake_service(p);
    survivors.emplace_back(std::vector<std::string>{p});
  }
  ASSERT_TRUE(wait_until([&] {
    std::string started;
    for (const std::string& p : listed) started += read_file(kFake + p.substr(p.rfind('/') + 1) + ".starts");
    for (const std::string& p : spared) started += read_file(kFake + p.substr(p.rfind('/') + 1) + ".starts");
    return std::count(started.begin(), started.end(), '\n') == static_cast<long>(listed.size() + spared.size());
  }));

  Child stop({"/var/zolt/bin/zolt-wd", "-stop-all"}, {}, kOutput);
  const int status = stop.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i]);
    if (!wait_until([&] { return !victims[i].running(); }, std::chrono::seconds(2))) {
      ADD_FAILURE() << "still running";
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(victims[i].wait()));
  }
  for (size_t i = 0; i < spared.size(); ++i) EXPECT_TRUE(survivors[i].running()) << spared[i];
}

// Letters, an empty line, numbers that are no choice: only the menu again.
// The first 3 starts the halvo keeper, the second only says it runs.
TEST_F(Modes, ConsoleStartsAKeeperOnceAndIgnoresWhatIsNoChoice) {
  install_fake_service(kBin + "halvo.exe");
  start_console();
  type("abc\n\n9\n0\n3\n");
  ASSERT_TRUE(wait_until([&] { return !read_file(kFake + "halvo.exe.starts").empty(); }));
  ASSERT_TRUE(wait_until([&] { return menus() == 6; }));
  type("3\n");
  ASSERT_TRUE(wait_until([&] { return menus() == 7; }));
  end_input();

  // at the end of its input the console draws no more menus, and stays
  usleep(500 * 1000);
  EXPECT_TRUE(daemon_.running());
  EXPECT_EQ(console_text(), repeat(kMenu, 6) + "JA ESTA RODANDO\n" + kMenu);
  EXPECT_EQ(threads_named("halvo"), 1);
  EXPECT_EQ(split_lines(read_file(kFake + "halvo.exe.starts")).size(), 1u);
}

TEST_F(Modes, ConsoleChoicesStartTheirKeepersAndTheMenuComesBackAtOnce) {
  struct row {
    const char* input;
    std::vector<std::string> threads;  // the keepers' threads that then run
  };
  const row rows[] = {
      {"0x3\n", {"halvo"}},
      {" 3\n", {"halvo"}},
      // the keeper loops of 8 and 6 run on threads of their own: the menu
      // is back at once and takes the next choice
      {"8\n3\n", {"zoltcs", "halvo"}},
      {"6\n1\n2\n4\n", {"gfcgi", "tocsa", "rinda", "gserver"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.input);
    if (input_ >= 0) end_input();
    daemon_ = Child();
    sh("rm -f " + kInput);
    start_console();
    type(r.input);
    const int lines = static_cast<int>(std::count(r.input, r.input + std::strlen(r.input), '\n'));
    ASSERT_TRUE(wait_until([&] { return menus() == lines + 1; }));
    for (const std::string& t : r.threads)
      EXPECT_TRUE(wait_until([&] { return threads_named(t) == 1; }, std::chrono::seconds(2))) << t;
    EXPECT_EQ(threads_named("halvo"), std::count(r.threads.begin(), r.threads.end(), "halvo"));
  }
}

// An input that cannot be read at all is the end of input too: the menu once.
TEST_F(Modes, ConsoleWithoutInputDrawsTheMenuOnceAndStays) {
  start_console("<&-");
  ASSERT_TRUE(wait_until([&] { return menus() >= 1; }));
  usleep(500 * 1000);
  EXPECT_TRUE(daemon_.running());
  EXPECT_EQ(console_text(), kMenu);
}

// The console's own thread may create no thread (a pids cgroup refuses it):
// a choice is an error record naming its keeper every 5 s, and only once the
// keeper's thread exists does the choice count as running; the same choice
// typed meanwhile waits, and is then answered "JA ESTA RODANDO".
TEST_F(Modes, ConsoleChoiceWhoseThreadIsRefusedIsRetriedAndCountsOnlyOnceItRuns) {
  if (!thread_refusal::available()) GTEST_SKIP() << "no writable " << thread_refusal::hierarchy();
  install_fake_service(kBin + "halvo.exe");
  start_console();
  ASSERT_TRUE(wait_until([&] { return menus() == 1; }));
  {
    thread_refusal refusal(daemon_.pid());
    // the console and what it started go first, even when an assertion ends
    // the scope: the group can be removed only once they are gone (the
    // threads the console made after the lift, and their services, are in it)
    struct end_console {
      Child& console;
      ~end_console() {
        console = Child();
        kill_sandbox_strays();
      }
    } ends_first{daemon_};
    ASSERT_TRUE(refusal.in_force());
    type("3\n3\n");
    const auto refused = [] {
      int n = 0;
      for (const log_line& l : read_log())
        n += l.message == "Falha ao criar a thread de halvo: Resource temporarily unavailable; "
                          "nova tentativa em 5 s";
      return n;
    };
    ASSERT_TRUE(wait_until([&] { return refused() >= 2; }, std::chrono::seconds(12)));
    EXPECT_EQ(menus(), 1) << "the choice is not done";
    EXPECT_TRUE(read_file(kFake + "halvo.exe.starts").empty());
    ASSERT_TRUE(refusal.lift());
    ASSERT_TRUE(wait_until([&] { return !read_file(kFake + "halvo.exe.starts").empty(); }));
    ASSERT_TRUE(wait_until([&] { return menus() == 3; }));
  }
  EXPECT_EQ(console_text(), repeat(kMenu, 2) + "JA ESTA RODANDO\n" + kMenu);
  EXPECT_EQ(split_lines(read_file(kFake + "halvo.exe.starts")).size(), 1u);
}
