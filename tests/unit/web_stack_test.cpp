// One pass of the nginx and of the php-fpm keeper, situation by situation, in
// virtual time with a recording shell: what each logs, runs and waits.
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
#include "utils/proc/keeper_step.h"
#include "utils/proc/table.h"
#include "wd/suite_files.h"
#include "wd/web_stack.h"

namespace {

// The name this test process runs under, as the process table shows it.
std::string own_program_name() {
  // The buffer starts zeroed and readlink gets one byte less than its size, because readlink does
  // not add a terminating NUL; the length n is what actually bounds the path.
  char exe[4096] = {0};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // If readlink fails, n is -1 and the path is empty; rfind then returns npos, npos + 1 wraps to
  // 0, and the whole empty string comes back.
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(path.rfind('/') + 1);
}

// Builds the kill script for a process name as a string so it can be compared with what the
// recording shell saw; a length of zero or less fails the current test but still returns the
// buffer.
std::string kill_script(const char* name) {
  char script[zolt::proc::kKillScriptSize];
  EXPECT_GT(zolt::proc::format_kill_script(name, script, sizeof script), 0);
  return script;
}

// One captured log entry with its function name left out; records() checks the function name
// separately.
struct record {
  int severity;
  std::string message;
};

// Each test gets its own temporary directory and program path, plus a virtual clock, a recording
// shell and a log capture that are active for the test's lifetime.
class WebStackPass : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-web-XXXXXX";
    dir_ = mkdtemp(tmpl);
    exe_ = dir_ + "/zolt-program";
  }
  void TearDown() override {
    // The file is removed before the directory because rmdir only removes an empty directory.
    unlink(exe_.c_str());
    rmdir(dir_.c_str());
  }
  void make_program() {
    // A shell header plus mode 0755 is enough for the keeper to treat exe_ as present and
    // executable.
    std::ofstream(exe_) << "#!/bin/sh\n";
    chmod(exe_.c_str(), 0755);
  }
  // One pass of an nginx keeper of `name` at exe_.
  void nginx_pass(const std::string& name) {
    zolt::proc::keeper k({name, ""}, exe_);
    zolt::nginx_pass(k);
  }
  // Fails the test if any captured entry came from a function other than the given one.
  std::vector<record> records(const char* function) {
    std::vector<record> out;
    for (const zolt::recorded_log& r : log_.records()) {
      EXPECT_EQ(r.function, function);
      out.push_back({r.severity, r.message});
    }
    return out;
  }

  std::string dir_, exe_;
  zolt::VirtualClock clock_;
  // Members are built in declaration order, so each scope object installs a clock or shell that
  // already exists and is destroyed before it.
  zolt::ScopedClock clock_scope_{clock_};
  zolt::RecordingShell shell_;
  zolt::ScopedShell shell_scope_{shell_};
  zolt::scoped_log_capture log_;
};

void expect_records(const std::vector<record>& got, const std::vector<record>& want) {
  // ASSERT returns at once on a size mismatch, so the loop never indexes past the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].severity, want[i].severity) << i;
    EXPECT_EQ(got[i].message, want[i].message) << i;
  }
}

}  // namespace

TEST_F(WebStackPass, NginxAbsentOrRunningIsOnlyReportedAndWaitedOut) {
  nginx_pass("zolt-nginx");
  expect_records(records("void tknginx()"), {{zolt::sev_warning, "NGINX NAO EXISTE"}});
  EXPECT_EQ(clock_.slept_ms(), 13000);

  log_.clear();
  make_program();
  const std::string running = own_program_name();
  // Running under this test's own name makes the process table report the program as running.
  nginx_pass(running);
  expect_records(records("void tknginx()"), {{zolt::sev_warning, "JA ESTA RODANDO: nginx"}});
  EXPECT_EQ(clock_.slept_ms(), 13000 + 8000);
  // sleeps() counts across both passes: one wait each.
  EXPECT_EQ(clock_.sleeps(), 2) << "one wake-up a pass";
  EXPECT_TRUE(shell_.commands().empty());
}

TEST_F(WebStackPass, NginxNotRunningIsCleanedUpThenStartedFromItsDirectory) {
  make_program();
  // No process has this name, so the keeper cleans up and then starts the program.
  nginx_pass("zolt-nginx-not-running");
  expect_records(records("void tknginx()"), {{zolt::sev_info, "NGINX NAO ESTA RODANDO"},
                                            {zolt::sev_info, "EXECUTANDO: " + exe_}});
  EXPECT_EQ(shell_.commands(),
            (std::vector<std::string>{"kill -9 $(pidof nginx)", "chmod -x /usr/sbin/nginx",
                                      kill_script("nginx"), kill_script("zolt-nginx"),
                                      "#!/bin/sh\ncd /opt/BraskTecnologia/app/nginx/sbin/\n" + exe_}));
  // the clean-up's commands end at their deadline; nginx runs as long as it lives
  EXPECT_EQ(shell_.limits(), (std::vector<int64_t>{30000, 30000, 30000, 30000, -1}));
  EXPECT_TRUE(shell_.unbounded().empty());
  // After starting, the pass waits 3000 ms, unlike the 13000 and 8000 ms waits above.
  EXPECT_EQ(clock_.slept_ms(), 3000);
  EXPECT_EQ(zolt::nginx_start_script(zolt::kNginxExe).str(),
            "#!/bin/sh\ncd /opt/BraskTecnologia/app/nginx/sbin/\n"
            "/opt/BraskTecnologia/app/nginx/sbin/zolt-nginx");
}

TEST_F(WebStackPass, PhpFpmEachSituation) {
  const std::string running = own_program_name();
  struct row {
    const char* what;
    bool present;
    bool is_running;
    int waited_ms;
  };
  // waited_ms is the time one pass sleeps: 30000 + 500 when the program is absent, 5000 + 500 when
  // it is running, 500 when it was started.
  const row rows[] = {{"absent", false, false, 30500},
                      {"running", true, true, 5500},
                      {"stopped", true, false, 500}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Rows share one fixture, so the program left by an earlier row is removed before presence is
    // set again.
    unlink(exe_.c_str());
    if (r.present) make_program();
    log_.clear();
    shell_.clear();
    // The clock keeps counting across rows, so each row measures from these snapshots.
    const int64_t slept = clock_.slept_ms(), sleeps = clock_.sleeps();
    const std::string name = r.is_running ? running : "zolt-php-fpm";
    zolt::proc::keeper k({name, ""}, exe_);
    zolt::php_fpm_pass(k);
    EXPECT_EQ(clock_.slept_ms() - slept, r.waited_ms);
    EXPECT_EQ(clock_.sleeps() - sleeps, 1) << "one wake-up a pass";

    const std::string command = exe_ + " -y /var/zolt/.etc/php/7.4/fpm/php-fpm.conf";
    if (!r.present) {
      expect_records(records("void tkphp_fpm()"), {{zolt::sev_warning, exe_ + " NAO EXISTE"}});
      EXPECT_TRUE(shell_.commands().empty());
    } else if (r.is_running) {
      expect_records(records("void tkphp_fpm()"), {{zolt::sev_info, "JA ESTA RODANDO: " + running}});
      EXPECT_TRUE(shell_.commands().empty());
    } else {
      expect_records(records("void tkphp_fpm()"), {{zolt::sev_info, "EXECUTANDO: " + command}});
      EXPECT_EQ(shell_.commands(), (std::vector<std::string>{kill_script("zolt-php-fpm"), command}));
      EXPECT_EQ(shell_.limits(), (std::vector<int64_t>{30000, -1}));
    }
  }
}

// A php-fpm that is gone again right after its start (it died at once) is
// started again only 5 s after that start, not at every 500 ms pass.
TEST_F(WebStackPass, PhpFpmDyingAtOnceIsStartedAtMostEveryFiveSeconds) {
  make_program();
  zolt::FixedLookup nothing_runs(0);
  // For this scope the passes use nothing_runs for process lookups, so every pass sees php-fpm
  // stopped.
  zolt::ScopedProcessLookup use_lookup(nothing_runs);
  zolt::proc::keeper k({"zolt-php-fpm", ""}, exe_);
  const int64_t t0 = clock_.monotonic_ms();
  for (int i = 0; i < 4; ++i) zolt::php_fpm_pass(k);
  // Only the start commands contain " -y ", so this counts starts apart from the kill scripts.
  EXPECT_EQ(shell_.commands_with(" -y ").size(), 2u);
  // start, floor, start, floor; each pass ends with 500 ms
  EXPECT_EQ(clock_.monotonic_ms() - t0, 2 * 5000 + 2 * 500);
}
