// Start-up inside the sandbox: the application paths computed from the start
// path (and the directories they create), then the real zolt-wd started as
// /var/zolt/bin/zolt-wd with its switches: what reaches standard output and
// the log, the resource limits it leaves, and the modes that end at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hal/framework_init.h"
#include "hal/timer.h"
#include "support/sandbox.h"
#include "utils/log/debug_trace.h"
#include "utils/paths.h"
#include "utils/system.h"
#include "utils/system_info.h"

using namespace zolt_test;
using ZOLT::sPath;

namespace {

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Fresh path values and working directory for each test, put back after.
class StartupPaths : public testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    saved_cwd_ = getcwd(cwd, sizeof cwd) ? cwd : "/";
    for (const u_string& a : System.Args()) saved_args_.push_back(a.str());
    set_args({"zolt-wd"});
    zolt::reset_paths_for_test();
    zolt::reset_android_cache_for_test();
  }
  void TearDown() override {
    if (chdir(saved_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << saved_cwd_;
    set_args(saved_args_);
    zolt::reset_paths_for_test();
    zolt::reset_android_cache_for_test();
  }
  static void set_args(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    System.SetArgs(static_cast<int>(argv.size()), argv.data());
  }
  static void enter(const std::string& dir) {
    sh("mkdir -p '" + dir + "'");
    ASSERT_EQ(0, chdir(dir.c_str())) << dir;
  }

 private:
  std::string saved_cwd_;
  std::vector<std::string> saved_args_;
};

TEST_F(StartupPaths, ValuesFollowTheStartPath) {
  const struct {
    const char* cwd;
    const char* start;  // null: none given
    const char* bin;
    const char* app;
    const char* file;
    const char* app_tmp;  // created, relative to cwd when relative
  } cases[] = {
      {"/srv/x", "/opt/BraskTecnologia/app/vindel/bin/zolt-wd",
       "/opt/BraskTecnologia/app/vindel/bin/", "/opt/BraskTecnologia/app/vindel/", "zolt-wd",
       "/opt/BraskTecnologia/app/vindel/tmp/"},
      {"/srv/app/bin", "./zolt-wd", "/srv/app/bin/", "/srv/app/", "zolt-wd", "/srv/app/tmp/"},
      {"/srv/rel", "zolt-wd", "zolt-wd/", "zolt-wd/", "", "/srv/rel/zolt-wd/tmp/"},
      {"/srv/x", "/zolt-wd", "/", "/", "zolt-wd", "/tmp/"},
      {"/srv/win", "C:\\suite\\bin\\zolt-wd.exe", "C:\\suite\\bin/", "C:\\suite/", "zolt-wd.exe",
       "/srv/win/C:\\suite/tmp/"},
      {"/srv/app/bin", nullptr, "/srv/app/", "/srv/", "bin", "/srv/tmp/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start ? c.start : "(no start path)");
    zolt::reset_paths_for_test();
    enter(c.cwd);
    EXPECT_EQ(0, u_App_SetStartupDir(c.start));
    EXPECT_STREQ(c.bin, u_AppPathBin());
    EXPECT_STREQ(c.app, u_AppPath());
    EXPECT_STREQ(c.file, u_AppFileName());
    EXPECT_STREQ("/var/zolt/.data/", u_AppDataPath());
    EXPECT_STREQ("/var/zolt/.data/fotos/", u_AppPhotoPath());
    EXPECT_STREQ("/var/zolt/.data//tmp/", u_AppTempPath());
    EXPECT_EQ(std::string(c.app) + "tmp/", sPath::AppTmpDir().str());
    EXPECT_TRUE(is_dir(c.app_tmp));
    EXPECT_TRUE(is_dir(c.bin));
  }
  for (const char* dir : {"/var/zolt/.data", "/var/zolt/.data/fotos", "/var/zolt/.data/tmp",
                          "/var/zolt/.data/gatrel/tmp"})
    EXPECT_TRUE(is_dir(dir)) << dir;
}

TEST_F(StartupPaths, GettersComputeLazilyAndCopyIntoABuffer) {
  enter("/srv/lazy/bin");
  EXPECT_STREQ("", u_AppFileName());  // not one of the lazy getters
  char buffer[128];
  EXPECT_EQ(buffer, u_AppPath(buffer));
  EXPECT_STREQ("/srv/", buffer);
  EXPECT_STREQ("bin", u_AppFileName());
  EXPECT_EQ(buffer, u_AppPathBin(buffer));
  EXPECT_STREQ("/srv/lazy/", buffer);
  EXPECT_EQ(buffer, u_AppTempPath(buffer));
  EXPECT_STREQ("/var/zolt/.data//tmp/", buffer);
  EXPECT_EQ("/srv/lazy/", sPath::AppPathBin().str());
}

TEST_F(StartupPaths, TemporaryAndLogDirectoriesComeBackAfterDeletion) {
  u_App_SetStartupDir("/var/zolt/bin/zolt-wd");
  sh("rm -rf /var/zolt/.data/tmp /var/zolt/log");
  ASSERT_FALSE(is_dir("/var/zolt/.data/tmp"));
  EXPECT_STREQ("/var/zolt/.data//tmp/", u_AppTempPath());
  EXPECT_TRUE(is_dir("/var/zolt/.data/tmp"));
  EXPECT_EQ("/var/zolt/log/", sPath::GetLogPath().str());
  EXPECT_TRUE(is_dir("/var/zolt/log"));
}

TEST_F(StartupPaths, OnAndroidTheDataDirectoryLivesBesideTheExecutable) {
  set_args({"zolt-wd", "RUNNING_IN_ANDROID"});
  u_App_SetStartupDir("/opt/droid/bin/zolt-wd");
  EXPECT_STREQ("/opt/droid/bin//.data/", u_AppDataPath());
  EXPECT_STREQ("/opt/droid/bin//.data/fotos/", u_AppPhotoPath());
  EXPECT_STREQ("/opt/droid/bin//.data//tmp/", u_AppTempPath());
  EXPECT_EQ("/opt/droid/tmp/", sPath::AppTmpDir().str());
  for (const char* dir : {"/opt/droid/bin/.data/tmp", "/opt/droid/bin/.data/fotos",
                          "/opt/droid/tmp", "/opt/droid/bin/.data/gatrel/tmp"})
    EXPECT_TRUE(is_dir(dir)) << dir;
}

// The trace pairs u_App_SetStartupDir prints in debug mode, in order.
std::string expected_trace(const std::vector<std::pair<int, std::string>>& points) {
  std::string text;
  int counter = 0;
  char line[512];
  for (const auto& [number, message] : points) {
    std::snprintf(line, sizeof line, "[%03d]: \n[zolt-wd] u_App_SetStartupDir:%04d>[%03d]: %s",
                  counter + 1, number, counter + 2, message.c_str());
    counter += 2;
    text += line;
  }
  return text;
}

TEST_F(StartupPaths, DebugTraceNamesTheStartPathAndTheWorkingDirectory) {
  enter("/srv/trace/bin");
  const struct {
    const char* start;
    std::string trace;
  } cases[] = {
      {"./zolt-wd",
       expected_trace({{209, "..."}, {223, "..."}, {229, "..."}, {230, "argv0=./zolt-wd"},
                       {231, "..."}, {233, "exepath=/srv/trace/bin"},
                       {244, "/srv/trace/bin/zolt-wd"}, {251, "..."}, {268, "..."}})},
      {nullptr, expected_trace({{209, "..."}, {223, "..."}, {226, "..."}, {229, "..."},
                                {230, "argv0=(null)"}, {231, "..."},
                                {233, "exepath=/srv/trace/bin"}, {251, "..."}, {268, "..."}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start ? c.start : "(null)");
    zolt::reset_paths_for_test();
    std::FILE* out = std::tmpfile();
    ASSERT_NE(nullptr, out);
    zolt::set_debug_trace_output(out);
    zolt::reset_debug_trace_counter();
    zolt::set_debug_general(1);
    u_App_SetStartupDir(c.start);
    zolt::set_debug_general(0);
    zolt::set_debug_trace_output(nullptr);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    std::fclose(out);
    EXPECT_EQ(c.trace, text);
  }
}

// ---- the real daemon -----------------------------------------------------

const char* const kInstalled = "/var/zolt/bin/zolt-wd";
const char* const kLog = "/var/zolt/log//zolt-wd.log";
const char* const kStdout = "/run/zolt-startup-stdout";
// The run sequence's first record: start-up is over when it is in the log.
const char* const kRunStarted = "ZOLT-WD - Iniciado. ConfigFile: /var/zolt/.data/gatrel-config.ini";

class Daemon : public testing::Test {
 protected:
  void SetUp() override {
    sh("rm -rf /var/zolt/log /var/zolt/.data; mkdir -p /var/zolt/bin");
    write_file(kInstalled, read_file(zolt_wd_binary()), 0755);
    ASSERT_FALSE(read_file(kInstalled).empty()) << "no binary at " << zolt_wd_binary();
  }
  void TearDown() override { unlink(kStdout); }

  static Child start(std::vector<std::string> switches) {
    switches.insert(switches.begin(), kInstalled);
    return Child(switches, {}, kStdout);
  }
  static bool wait_for_log(const std::string& text) {
    return wait_until([&] { return read_file(kLog).find(text) != std::string::npos; });
  }
  static bool wait_for_run() { return wait_for_log(kRunStarted); }
  static std::string out() { return read_file(kStdout); }
};

// True when `text` has the shape of `shape`: "9" stands for any digit, every
// other character for itself.
bool shaped(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// A log line with its time stamp replaced by "T".
std::string masked(const std::string& line) {
  const std::string stamp = "9999-99-99 99:99:99.999 ";
  if (line.size() < stamp.size() || !shaped(line.substr(0, stamp.size()), stamp)) return line;
  return "T " + line.substr(stamp.size());
}

TEST_F(Daemon, PlainStartWritesNothingToStdoutAndOpensTheLog) {
  Child daemon = start({});
  ASSERT_TRUE(wait_for_run()) << read_file(kLog);
  const std::vector<std::string> lines = split_lines(read_file(kLog));
  ASSERT_GE(lines.size(), 3u);
  const std::string pid = std::to_string(daemon.pid());  // the main thread's id
  // the first line: log_init's own record, at a line of its own choosing
  const std::string init = masked(lines[0]);
  const std::string head = "T INFO  [" + pid + "] [log_init@";
  const std::string tail = "] Init. Log file: /var/zolt/log//zolt-wd.log";
  ASSERT_GT(init.size(), head.size() + tail.size()) << lines[0];
  EXPECT_EQ(head, init.substr(0, head.size())) << lines[0];
  EXPECT_EQ(tail, init.substr(init.size() - tail.size())) << lines[0];
  const std::string init_line = init.substr(head.size(), init.size() - head.size() - tail.size());
  EXPECT_TRUE(!init_line.empty() && shaped(init_line, std::string(init_line.size(), '9')))
      << lines[0];
  EXPECT_EQ("T INFO  [" + pid + "] [main@615] Build Date: " + zolt_build_date + " " +
                zolt_build_time,
            masked(lines[1]));
  EXPECT_EQ("T INFO  [" + pid + "] [main@627] INICIANDO....", masked(lines[2]));
  // "Mar  6 2024": the day padded with a blank
  const std::string date = zolt_build_date;
  EXPECT_TRUE(date.size() == 11 && shaped(date.substr(5), "9 9999") &&
              (date[4] == ' ' || date[4] == '1' || date[4] == '2' || date[4] == '3'))
      << date;
  EXPECT_TRUE(shaped(zolt_build_time, "99:99:99")) << zolt_build_time;
  EXPECT_EQ("", out());
  EXPECT_TRUE(daemon.running());
}

TEST_F(Daemon, HelpListsTheCommandTableAndStartUpGoesOn) {
  Child daemon = start({"-help"});
  ASSERT_TRUE(wait_for_run()) << read_file(kLog);
  std::string expected = "\r\nLISTA DE COMANDOS:";
  size_t rows = 0;
  for (const zolt_command_row* row = g_command_table; row->switch_text; ++row, ++rows)
    expected += std::string("\r\n") + row->switch_text + "\r\n\t" + row->description;
  EXPECT_EQ(18u, rows);
  EXPECT_EQ(expected, out());
  EXPECT_NE(std::string::npos, read_file(kLog).find("[main@627] INICIANDO...."));
}

TEST_F(Daemon, DebugSwitchesDecideWhatReachesStdout) {
  const std::string dump =
      "\nZOLT SYSTEM\nAppName     : zolt-wd\nAppPath     : /var/zolt/\nAppPathBin  : "
      "/var/zolt/bin/\nAppDataPath : /var/zolt/.data/\nAppFileName : zolt-wd\nAppTempPath : "
      "/var/zolt/.data//tmp/\nAppPhotoPath: /var/zolt/.data/fotos/";
  const struct {
    const char* sw;
    std::vector<std::string> present;  // in this order
    std::vector<std::string> absent;
  } cases[] = {
      // the trace starts where the command table turns it on
      {"-dbg-usb", {"[zolt-wd] _init:0159>", "[zolt-wd] _init:0261>"},
       {"_init:0103>", "_init:0156>", "ZOLT SYSTEM", "INICIANDO"}},
      {"-dbg-network", {}, {"[0", "ZOLT SYSTEM", "INICIANDO"}},
      // System's flag only: the dump, no trace, no console copy of the log
      {"-DEBUG", {dump}, {"[0", "INICIANDO"}},
      {"-debug",
       {"[zolt-wd] _init:0101>", "DEBUG ATIVADO", dump, "[main@627] INICIANDO...."},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sw);
    sh("rm -rf /var/zolt/log");
    Child daemon = start({c.sw});
    ASSERT_TRUE(wait_for_run()) << read_file(kLog);
    const std::string text = out();
    size_t at = 0;
    for (const std::string& p : c.present) {
      const size_t found = text.find(p, at);
      EXPECT_NE(std::string::npos, found) << p << "\nin:\n" << text;
      if (found != std::string::npos) at = found + p.size();
    }
    for (const std::string& a : c.absent) EXPECT_EQ(std::string::npos, text.find(a)) << a;
    if (std::string(c.sw) == "-DEBUG") {
      EXPECT_EQ(dump, text);
    }
  }
}

struct limit_pair {
  std::string soft, hard;
};

// The soft and hard values of one line of /proc/PID/limits, such as
// "Max stack size            8388608              unlimited            bytes".
limit_pair limit_of(pid_t pid, const std::string& name) {
  for (const std::string& line : split_lines(read_file("/proc/" + std::to_string(pid) + "/limits"))) {
    if (line.compare(0, name.size(), name) != 0) continue;
    std::istringstream values(line.substr(name.size()));
    limit_pair pair;
    values >> pair.soft >> pair.hard;
    return pair;
  }
  return {"?", "?"};
}

std::string rlim_text(rlim_t value) {
  return value == RLIM_INFINITY ? "unlimited" : std::to_string(static_cast<unsigned long long>(value));
}

TEST_F(Daemon, HardLimitsAreRaisedWhereTheKernelAllows) {
#if defined(ZOLT_TSAN_BUILD)
  GTEST_SKIP() << "a thread-sanitized daemon cannot start under a limited address space";
#endif
  rlimit stack{};
  ASSERT_EQ(0, getrlimit(RLIMIT_STACK, &stack));
  if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < 8u << 20)
    GTEST_SKIP() << "hard stack limit below 8 MiB here";
  // soft stack 8 MiB (hard as inherited); address space 2^50 bytes both;
  // open files 1024 both
  Child daemon({"/bin/sh", "-c",
                std::string("ulimit -S -s 8192 && ulimit -v 1099511627776 && ulimit -n 1024 && "
                            "exec ") + kInstalled},
               {}, kStdout);
  ASSERT_TRUE(wait_for_run()) << read_file(kLog);
  // raising a hard limit takes a privilege (CAP_SYS_RESOURCE) that some
  // machines withhold even from root; without it the pair stays as it was
  const bool may_raise =
      sh("ulimit -v 1099511627776 && ulimit -H -v unlimited 2>/dev/null") == 0;
  const limit_pair as = limit_of(daemon.pid(), "Max address space");
  EXPECT_EQ("1125899906842624", as.soft);
  EXPECT_EQ(may_raise ? "unlimited" : "1125899906842624", as.hard) << "may raise: " << may_raise;
  // the stack pair is refused (soft above 16384) and stays as it was
  const limit_pair st = limit_of(daemon.pid(), "Max stack size");
  EXPECT_EQ("8388608", st.soft);
  EXPECT_EQ(rlim_text(stack.rlim_max), st.hard);
  // the kernel refuses any hard open-files limit above fs.nr_open,
  // unlimited included, so that pair stays as it was too
  const limit_pair files = limit_of(daemon.pid(), "Max open files");
  EXPECT_EQ("1024", files.soft);
  EXPECT_EQ("1024", files.hard);
}

TEST_F(Daemon, StopAllEndsWithoutStartingUp) {
  Child daemon = start({"-stop-all", "-console"});
  ASSERT_TRUE(wait_until([&] { return !daemon.running(); }, std::chrono::seconds(30)))
      << "still running";
  const int status = daemon.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  const std::string log = read_file(kLog);
  EXPECT_NE(std::string::npos, log.find("[main@618] STOP ALL")) << log;
  EXPECT_EQ(std::string::npos, log.find("INICIANDO")) << log;
  EXPECT_EQ(std::string::npos, log.find("Iniciado")) << log;
}

// Standard input of the children started in the scope: a pipe that stays
// open and empty, so a console waits for its operator.
class idle_stdin {
 public:
  idle_stdin() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    saved_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
    dup2(p[0], 0);
    close(p[0]);
    writer_ = p[1];
  }
  ~idle_stdin() {
    if (saved_ >= 0) {
      dup2(saved_, 0);
      close(saved_);
    }
    if (writer_ >= 0) close(writer_);
  }
  idle_stdin(const idle_stdin&) = delete;
  idle_stdin& operator=(const idle_stdin&) = delete;

 private:
  int saved_ = -1;
  int writer_ = -1;
};

TEST_F(Daemon, VpnAndConsoleModesDoNotRunTheRunSequence) {
  for (const char* sw : {"-vpn-teste", "-console"}) {
    SCOPED_TRACE(sw);
    sh("rm -rf /var/zolt/log");
    idle_stdin input;
    Child daemon = start({sw});
    ASSERT_TRUE(wait_for_log("[main@627] INICIANDO....")) << read_file(kLog);
    // the run sequence would log its first record at once, and its first
    // keeper 150 ms later
    usleep(1000 * 1000);
    const std::string log = read_file(kLog);
    EXPECT_EQ(std::string::npos, log.find("Iniciado")) << log;
    EXPECT_EQ(std::string::npos, log.find("Start: ")) << log;
  }
}

}  // namespace

namespace {

// Once the framework is up, a failure of the timer layer ends the process
// through the system's exit, diagnostics first (standard output joined to
// standard error here, where the death test reads).
void start_framework_then_exhaust_the_timer_pool() {
  dup2(2, 1);
  std::string program = "/var/zolt/bin/zolt-wd";
  char* argv[] = {&program[0], nullptr};
  zolt::reset_framework_for_test();
  System.Initialize(1, argv, "zolt-wd");
  for (int i = 0; i < 600; ++i) HAL_Timer_Add2(4, "pool-filler");
}

TEST(StartupFatalExit, ExhaustedTimerPoolEndsThroughTheSystemExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_framework_then_exhaust_the_timer_pool(),
      testing::ExitedWithCode(255),
      "lsof -p [0-9]+\n(.|\n)*netstat -4lnp(.|\n)*lsusb\n(.|\n)*"
      "EXIT FROM FUNCTION: HAL_Timer_Add2 Erro alocando: pool-filler\\. MaxTimer: 500 n: 500  "
      "CODE: -1\n");
}

}  // namespace
