// The boot-script step of the run sequence: which script a deployment mode
// runs, the lock text, and the run-once rule, with a recording shell and a
// virtual clock on files under /tmp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "unit/support/recording_shell.h"
#include "utils/clock.h"
#include "utils/log/test_sink.h"
#include "wd/boot_lock.h"
#include "wd/run_sequence.h"

namespace {

const char kRunFn[] = "void ZOLT::ZOLTWd::Run()";

TEST(BootScriptChoice, CloudClientModesTakeTheCloudScriptEverythingElseTheLocalOne) {
  struct row {
    const char* mode;
    const char* script;
    const char* lock;
    int line;
  };
  const char* local = "/var/zolt/bin/init.sh";
  const char* cloud = "/var/zolt/bin/init_nuvem_cliente.sh";
  const row rows[] = {
      {"nuvem1", cloud, "/run/lock/zoltinit_nuvem_cliente", 307},
      {"nuvem2", cloud, "/run/lock/zoltinit_nuvem_cliente", 307},
      {"local", local, "/run/lock/zoltinit", 317},
      {"", local, "/run/lock/zoltinit", 317},
      {"other", local, "/run/lock/zoltinit", 317},
      {"NUVEM2", local, "/run/lock/zoltinit", 317},
      {"nuvem3", local, "/run/lock/zoltinit", 317},
      {"nuvem2 ", local, "/run/lock/zoltinit", 317},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("mode \"") + r.mode + "\"");
    const zolt::boot_script s = zolt::choose_boot_script(r.mode);
    EXPECT_STREQ(s.path, r.script);
    EXPECT_STREQ(s.lock, r.lock);
    EXPECT_EQ(s.record_line, r.line);
  }
}

TEST(BootScriptLock, TextNamesTheScriptAndTheFourteenDigitsOfItsEnd) {
  struct row {
    const char* mode;
    u_datetime ended;  // day, month, year, hour, minute, second
    const char* text;
  };
  const row rows[] = {
      {"local", {6, 3, 2024, 12, 41, 23}, "Executado: /var/zolt/bin/init.sh em: 20240306124123"},
      {"nuvem2", {6, 3, 2024, 12, 41, 23},
       "Executado: /var/zolt/bin/init_nuvem_cliente.sh em: 20240306124123"},
      {"local", {2, 1, 2025, 3, 4, 5}, "Executado: /var/zolt/bin/init.sh em: 20250102030405"},
      {"nuvem1", {31, 12, 1999, 23, 59, 59},
       "Executado: /var/zolt/bin/init_nuvem_cliente.sh em: 19991231235959"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(zolt::lock_text(zolt::choose_boot_script(r.mode), r.ended).str(), r.text);
  }
}

// Local time of a wall-clock instant, as the lock file spells it.
std::string compact_local(int64_t wall_us) {
  const time_t t = static_cast<time_t>(wall_us / 1000000);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class BootScriptOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-boot-XXXXXX";
    dir_ = mkdtemp(tmpl);
    script_path_ = dir_ + "/init.sh";
    lock_path_ = dir_ + "/zoltinit";
    mark_dir_ = dir_ + "/marks";
    script_ = {script_path_.c_str(), lock_path_.c_str(), 317, mark_dir_.c_str()};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A new boot: the mark of the last one no longer counts.
  void forget_mark() { std::filesystem::remove_all(mark_dir_); }
  void make_script() {
    std::ofstream(script_path_) << "#!/bin/sh\n";
    chmod(script_path_.c_str(), 0755);
  }

  std::string dir_, script_path_, lock_path_, mark_dir_;
  zolt::boot_script script_{};
  zolt::VirtualClock clock_;
  zolt::ScopedClock clock_scope_{clock_};
  zolt::RecordingShell shell_;
  zolt::ScopedShell shell_scope_{shell_};
  zolt::scoped_log_capture log_;
};

TEST_F(BootScriptOnce, ScriptRunsThenTheLockIsWrittenWithTheTimeItEnded) {
  make_script();
  const int64_t started_us = clock_.wall_us();
  bool lock_existed_while_running = true;
  shell_.set_handler([&](const std::string&) {
    lock_existed_while_running = access(lock_path_.c_str(), F_OK) == 0;
    clock_.advance_ms(3000);  // the script takes three seconds
    return zolt::RecordingShell::exit_status(0);
  });
  zolt::run_boot_script_once(script_);

  EXPECT_EQ(shell_.commands(), std::vector<std::string>{script_path_});
  EXPECT_FALSE(lock_existed_while_running);
  // one line, no line end, the script's end time (not its start)
  EXPECT_EQ(slurp(lock_path_),
            "Executado: " + script_path_ + " em: " + compact_local(started_us + 3000000));
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, zolt::sev_info);
  EXPECT_EQ(records[0].function, kRunFn);
  EXPECT_EQ(records[0].line, 317);
  EXPECT_EQ(records[0].message, "Executando: " + script_path_);
}

TEST_F(BootScriptOnce, FailingScriptStillLeavesItsLock) {
  make_script();
  shell_.set_status(zolt::RecordingShell::exit_status(126));  // the shell refused it
  zolt::run_boot_script_once(script_);
  EXPECT_EQ(shell_.commands().size(), 1u);
  EXPECT_EQ(slurp(lock_path_).rfind("Executado: " + script_path_ + " em: ", 0), 0u);

  // and with the lock in place the next start leaves the script alone
  log_.clear();
  zolt::run_boot_script_once(script_);
  EXPECT_EQ(shell_.commands().size(), 1u);
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(BootScriptOnce, NothingHappensWithoutTheScriptOrWithItsLock) {
  struct row {
    const char* what;
    bool script;
    bool lock;
  };
  const row rows[] = {{"no script", false, false},
                      {"script and lock", true, true},
                      {"lock only", false, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(script_path_.c_str());
    unlink(lock_path_.c_str());
    if (r.script) make_script();
    if (r.lock) std::ofstream(lock_path_) << "earlier";
    log_.clear();
    zolt::run_boot_script_once(script_);
    EXPECT_TRUE(shell_.commands().empty());
    EXPECT_TRUE(log_.records().empty());
    EXPECT_EQ(access(lock_path_.c_str(), F_OK) == 0, r.lock);
    if (r.lock) {
      EXPECT_EQ(slurp(lock_path_), "earlier");
    }
  }
}

// /run/lock is every user's to write: only root's own regular file counts as
// the lock. Anything else at its name is one warning; the script runs, its
// lock replaces what was there, and a link's target keeps every byte.
TEST_F(BootScriptOnce, OnlyRootsOwnRegularFileCountsAsTheLock) {
  const std::string victim = dir_ + "/victim";
  struct row {
    const char* what;
    std::function<void()> plant;
    const char* fault;
    bool replaced;  // the lock is written in its place
  };
  const row rows[] = {
      {"symbolic link", [&] { ASSERT_EQ(0, symlink(victim.c_str(), lock_path_.c_str())); },
       "um link simbolico", true},
      {"dangling link",
       [&] { ASSERT_EQ(0, symlink((dir_ + "/absent").c_str(), lock_path_.c_str())); },
       "um link simbolico", true},
      {"hard link to root's file", [&] { ASSERT_EQ(0, link(victim.c_str(), lock_path_.c_str())); },
       "com 2 links", true},
      {"another user's file",
       [&] {
         std::ofstream(lock_path_) << "earlier";
         ASSERT_EQ(0, chown(lock_path_.c_str(), 65534, 65534));
       },
       "de outro dono (uid 65534)", true},
      {"FIFO", [&] { ASSERT_EQ(0, mkfifo(lock_path_.c_str(), 0644)); }, "nao e um arquivo regular",
       true},
      {"empty directory", [&] { ASSERT_EQ(0, mkdir(lock_path_.c_str(), 0755)); },
       "nao e um arquivo regular", true},
      {"directory with a file",
       [&] {
         ASSERT_EQ(0, mkdir(lock_path_.c_str(), 0755));
         std::ofstream(lock_path_ + "/x") << "x";
       },
       "nao e um arquivo regular", false},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root (chown)";
  make_script();
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    forget_mark();
    std::ofstream(victim) << "root's own";
    r.plant();
    ASSERT_FALSE(HasFatalFailure());
    shell_.clear();
    log_.clear();
    EXPECT_TRUE(zolt::boot_script_due(script_));
    zolt::run_boot_script_once(script_);

    EXPECT_EQ(shell_.commands(), std::vector<std::string>{script_path_});
    const auto records = log_.records();
    ASSERT_EQ(records.size(), r.replaced ? 2u : 3u);
    EXPECT_EQ(records[0].severity, zolt::sev_warning);
    EXPECT_EQ(records[0].function, kRunFn);
    EXPECT_EQ(records[0].message,
              "Trava de boot recusada: " + lock_path_ + " (" + r.fault + ")");
    EXPECT_EQ(records[1].message, "Executando: " + script_path_);
    if (!r.replaced) {
      // the lock could not be written: one error record says so
      EXPECT_EQ(records[2].severity, zolt::sev_error);
      EXPECT_EQ(records[2].message.rfind("Falha ao gravar " + lock_path_ + ": ", 0), 0u)
          << records[2].message;
    }
    EXPECT_EQ(slurp(victim), "root's own");
    struct stat st {};
    ASSERT_EQ(0, lstat(lock_path_.c_str(), &st));
    if (r.replaced) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(slurp(lock_path_).rfind("Executado: " + script_path_ + " em: ", 0), 0u);
    } else {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    // it ran in this boot, whatever stands at the lock's name: the next
    // start leaves it alone
    EXPECT_FALSE(zolt::boot_script_due(script_));
    shell_.clear();
    zolt::run_boot_script_once(script_);
    EXPECT_TRUE(shell_.commands().empty());
    // no temporary left beside the lock
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find("zoltinit.tmp"), std::string::npos) << e.path();
    std::filesystem::remove_all(lock_path_);
    unlink(victim.c_str());
  }
}

// The mark that the script ran is kept in the daemon's own folder, named
// after the kernel's boot id: a mark of another boot does not count, and in a
// folder another user can write (or through a link) none is trusted or made;
// a mark that cannot be made is one error record, and the lock still counts.
TEST_F(BootScriptOnce, TheMarkCountsOnlyForThisBootAndInRootsOwnFolder) {
  make_script();
  ASSERT_EQ(mkdir(mark_dir_.c_str(), 0755), 0);
  const std::string earlier = mark_dir_ + "/" + zolt::boot_mark_name(lock_path_.c_str(),
                                                                     "00000000-0000-0000-0000-000000000000");
  std::ofstream(earlier) << "";
  EXPECT_TRUE(zolt::boot_script_due(script_));
  zolt::run_boot_script_once(script_);
  EXPECT_EQ(shell_.commands().size(), 1u);
  EXPECT_FALSE(zolt::boot_script_due(script_));

  // a folder others can write: the mark there is not believed, and none made
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the folder's owner)";
  ASSERT_EQ(chmod(mark_dir_.c_str(), 0777), 0);
  unlink(lock_path_.c_str());
  shell_.clear();
  log_.clear();
  EXPECT_TRUE(zolt::boot_script_due(script_));
  zolt::run_boot_script_once(script_);
  EXPECT_EQ(shell_.commands().size(), 1u);
  const auto records = log_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].severity, zolt::sev_error);
  EXPECT_EQ(records[1].message.rfind("Falha ao gravar " + mark_dir_ + "/zoltinit.", 0), 0u)
      << records[1].message;
  // the lock in place (root's own file) still says it ran
  EXPECT_FALSE(zolt::boot_script_due(script_));
}

}  // namespace
