// The media keepers' pieces in virtual time: the media program's instance
// ladder against the machine's memory, and one lumar2 pass per situation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "unit/support/recording_shell.h"
#include "utils/clock.h"
#include "utils/log/debug_trace.h"
#include "utils/proc/keeper_step.h"
#include "wd/media.h"

namespace {

using zolt::kGiB;

// Each row pairs a memory size with the arguments of every instance expected to start, and only
// the first rung lacks -only-detect. The sizes sit on both sides of the thresholds: exactly 4 GiB
// starts one instance, exactly 16 GiB starts three, and one byte more starts four.
TEST(LumarLadder, RungsFollowMemoryEveryRungButTheFirstOnlyDetects) {
  struct row {
    const char* what;
    uint64_t memory;
    std::vector<std::string> args;
  };
  const std::string p2 = "-port 59002", p3 = "-port 59003 -only-detect",
                    p4 = "-port 59004 -only-detect", p5 = "-port 59005 -only-detect";
  const row rows[] = {
      {"4 GiB exactly", 4 * kGiB, {p2}},
      {"6 GiB", 6 * kGiB, {p2, p3}},
      {"16 GiB exactly", 16 * kGiB, {p2, p3, p4}},
      {"above 16 GiB", 16 * kGiB + 1, {p2, p3, p4, p5}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh virtual clock per row makes each row's start times and sleep total count from zero.
    zolt::VirtualClock clock;
    zolt::ScopedClock scope(clock);
    std::vector<std::string> args;
    std::vector<int64_t> at;
    // The memory callback returns the row's size, and the launcher callback records arguments and
    // start time instead of running anything, so nothing real starts.
    const int n = zolt::run_instance_ladder(
        "/var/zolt/bin/lumar.exe", "lumar.exe", zolt::kLumarRungs, 4, 5, [&r] { return r.memory; },
        [&](const u_string& path, const char* exe_name, const char* a) {
          EXPECT_EQ(path.str(), "/var/zolt/bin/lumar.exe");
          EXPECT_STREQ(exe_name, "lumar.exe");
          args.push_back(a);
          at.push_back(clock.monotonic_ms());
        });
    EXPECT_EQ(n, static_cast<int>(r.args.size()));
    EXPECT_EQ(args, r.args);
    // The i-th start happens at 5*i ms, so four starts land at 0, 5, 10 and 15 ms. The total sleep
    // of 20 ms shows that a 5 ms pause follows the last start too.
    for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i], static_cast<int64_t>(5 * i));
    EXPECT_EQ(clock.slept_ms(), static_cast<int64_t>(5 * r.args.size()));
  }
}

// Each test gets a scratch directory for a fake wine and program, debug tracing sent to a
// temporary file, and WINEDEBUG and WINEPREFIX unset for its duration and restored afterwards.
class Lumar2Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-wine-XXXXXX";
    dir_ = mkdtemp(tmpl);
    wine_ = dir_ + "/wine";
    program_ = dir_ + "/lumar2.exe";
    trace_ = std::tmpfile();
    zolt::set_debug_trace_output(trace_);
    zolt::set_debug_general(1);
    save("WINEDEBUG", &debug_);
    save("WINEPREFIX", &prefix_);
  }
  void TearDown() override {
    // Tracing is switched off and detached before the file is closed, so nothing writes to a
    // closed FILE.
    zolt::set_debug_general(0);
    zolt::set_debug_trace_output(nullptr);
    std::fclose(trace_);
    restore("WINEDEBUG", debug_);
    restore("WINEPREFIX", prefix_);
    unlink(wine_.c_str());
    unlink(program_.c_str());
    rmdir(dir_.c_str());
  }
  // Records whether the variable was set and its value, then unsets it, so each test starts
  // without it.
  static void save(const char* name, std::pair<bool, std::string>* out) {
    const char* v = std::getenv(name);
    *out = {v != nullptr, v ? v : ""};
    unsetenv(name);
  }
  static void restore(const char* name, const std::pair<bool, std::string>& v) {
    if (v.first)
      setenv(name, v.second.c_str(), 1);
    else
      unsetenv(name);
  }
  // Returns only the trace written since the previous call by seeking to read_. The fflush pushes
  // buffered writes into the file before they are read back.
  std::string take_trace() {
    std::fflush(trace_);
    std::fseek(trace_, static_cast<long>(read_), SEEK_SET);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, trace_)) > 0) text.append(buf, n);
    read_ += text.size();
    return text;
  }

  std::string dir_, wine_, program_;
  FILE* trace_ = nullptr;
  // Byte offset of the trace already returned by take_trace.
  size_t read_ = 0;
  std::pair<bool, std::string> debug_, prefix_;
  zolt::VirtualClock clock_;
  zolt::ScopedClock clock_scope_{clock_};
  zolt::RecordingShell shell_;
  zolt::ScopedShell shell_scope_{shell_};
};

}  // namespace

// A missing wine, or a program file that is absent or empty, ends the pass with a trace message
// and 30 s of sleep. No command runs and neither Wine variable gets set.
TEST_F(Lumar2Pass, NothingRunsWithoutWineOrWithoutAProgram) {
  struct row {
    const char* what;
    bool wine;
    const char* program;  // nullptr: absent
    const char* trace;    // as the terminal shows it (UTF-8)
  };
  const row rows[] = {
      {"no wine", false, "MZ", "WINE n\xc3\xa3o existe"},
      {"no program", true, nullptr, "lumar2 n\xc3\xa3o existe"},
      {"empty program", true, "", "lumar2 n\xc3\xa3o existe"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Both files are removed first, so each row sees only what it creates.
    unlink(wine_.c_str());
    unlink(program_.c_str());
    if (r.wine) std::ofstream(wine_) << "#!/bin/sh\n";
    if (r.program) std::ofstream(program_) << r.program;
    const int64_t slept = clock_.slept_ms();
    zolt::proc::keeper k({"lumar2.exe", ""}, wine_);
    zolt::lumar2_pass(k, program_.c_str());
    EXPECT_EQ(clock_.slept_ms() - slept, 30000);
    EXPECT_NE(take_trace().find(r.trace), std::string::npos);
  }
  EXPECT_TRUE(shell_.commands().empty());
  EXPECT_EQ(std::getenv("WINEDEBUG"), nullptr);
  EXPECT_EQ(std::getenv("WINEPREFIX"), nullptr);
}

// The pass sets both Wine variables before the command runs and leaves them set for the rest of
// the process.
TEST_F(Lumar2Pass, ProgramRunsUnderWineWithTheEnvironmentSetForTheWholeProcess) {
  std::ofstream(wine_) << "#!/bin/sh\n";
  std::ofstream(program_) << "MZ";
  setenv("WINEDEBUG", "+all", 1);  // an earlier value is replaced
  std::string seen_debug, seen_prefix;
  // The handler reads the environment while the command "runs", which proves the values are in
  // place before the start and not only after it.
  shell_.set_handler([&](const std::string&) {
    seen_debug = std::getenv("WINEDEBUG") ? std::getenv("WINEDEBUG") : "";
    seen_prefix = std::getenv("WINEPREFIX") ? std::getenv("WINEPREFIX") : "";
    return 0;
  });
  zolt::proc::keeper k({"lumar2.exe", ""}, wine_);
  zolt::lumar2_pass(k, program_.c_str());
  // The command names wine and a quoted Windows-style path, not program_, which is only checked
  // for existence.
  const std::string command = wine_ + " \"c:/zolt/app/vindel/bin/lumar2.exe\"";
  EXPECT_EQ(shell_.commands(), std::vector<std::string>{command});
  EXPECT_EQ(seen_debug, "-all");
  EXPECT_EQ(seen_prefix, "/zolt/app/win");
  // A pass that starts the program sleeps 100 ms instead of the 30 s of a failed pass.
  EXPECT_EQ(clock_.slept_ms(), 100);
  EXPECT_NE(take_trace().find("EXECUTANDO: " + command), std::string::npos);
  // and they stay for what the process starts later
  EXPECT_STREQ(std::getenv("WINEDEBUG"), "-all");
  EXPECT_STREQ(std::getenv("WINEPREFIX"), "/zolt/app/win");
}
