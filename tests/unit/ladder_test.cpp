// The instance ladder of the access web server, with the machine's memory and
// the looping executor stood in for, in virtual time: which ports start, in
// which order, and the pauses after them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "wd/ladder.h"

namespace {

using zolt::kGiB;

struct started_instance {
  std::string path, exe_name, args;
  int64_t at_ms;  // virtual time of the start
};

class Ladder : public ::testing::Test {
 protected:
  // Runs the access web server's ladder with `memory` standing in for the machine.
  int run(const std::function<uint64_t()>& memory) {
    return zolt::run_instance_ladder(
        "/var/zolt/bin/gatrel-fcgi.exe", "gatrel-fcgi.exe", zolt::kGatrelFcgiRungs, 4, 2000, memory,
        [this](const u_string& path, const char* exe_name, const char* args) {
          started_.push_back({path.str(), exe_name, args, clock_.monotonic_ms()});
        });
  }
  std::vector<std::string> started_args() const {
    std::vector<std::string> out;
    for (const started_instance& s : started_) out.push_back(s.args);
    return out;
  }

  zolt::VirtualClock clock_;
  zolt::ScopedClock clock_scope_{clock_};
  std::vector<started_instance> started_;
};

TEST_F(Ladder, RungsFollowPhysicalMemoryWithStrictThresholds) {
  struct row {
    const char* what;
    uint64_t memory;
    std::vector<std::string> ports;
  };
  const row rows[] = {
      {"unknown memory", 0, {"-port 9190"}},
      {"1 GiB exactly", 1 * kGiB, {"-port 9190"}},
      {"1 GiB and a byte", 1 * kGiB + 1, {"-port 9190", "-port 9191"}},
      {"4 GiB exactly", 4 * kGiB, {"-port 9190", "-port 9191"}},
      {"8 GiB exactly", 8 * kGiB, {"-port 9190", "-port 9191", "-port 9192"}},
      {"16 GiB", 16 * kGiB, {"-port 9190", "-port 9191", "-port 9192", "-port 9193"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    started_.clear();
    const int64_t t0 = clock_.monotonic_ms();
    const int64_t slept0 = clock_.slept_ms();
    EXPECT_EQ(run([&r] { return r.memory; }), static_cast<int>(r.ports.size()));
    EXPECT_EQ(started_args(), r.ports);
    // each start is followed by its 2 s pause, the last one included
    for (size_t i = 0; i < started_.size(); ++i) {
      EXPECT_EQ(started_[i].at_ms - t0, static_cast<int64_t>(2000 * i)) << i;
      EXPECT_EQ(started_[i].path, "/var/zolt/bin/gatrel-fcgi.exe");
      EXPECT_EQ(started_[i].exe_name, "gatrel-fcgi.exe");
    }
    EXPECT_EQ(clock_.slept_ms() - slept0, static_cast<int64_t>(2000 * r.ports.size()));
  }
}

// Memory is read again for every rung: a rung that fails on a short reading
// does not stop a later rung from starting on a fuller one.
TEST_F(Ladder, MemoryIsReadAfreshForEveryRung) {
  bool dipped = false;
  auto memory = [this, &dipped]() -> uint64_t {
    // 16 GiB, except one reading of 2 GiB right after the 9191 instance started
    if (started_.size() == 2 && !dipped) {
      dipped = true;
      return 2 * kGiB;
    }
    return 16 * kGiB;
  };
  EXPECT_EQ(run(memory), 3);
  EXPECT_EQ(started_args(), (std::vector<std::string>{"-port 9190", "-port 9191", "-port 9193"}));
  // the skipped rung costs no pause
  EXPECT_EQ(started_[2].at_ms - started_[1].at_ms, 2000);
  EXPECT_EQ(clock_.slept_ms(), 6000);
}

}  // namespace
