// The media and video keepers of the real daemon in the sandbox, against the
// fake service and a wine stand-in: which executables the deployment flags
// and haproxy mode start, the cloud flag read once by lumar and awaited by
// its cloud keeper, the wine environment inherited by later programs, and
// okalo's one-way switch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"
#include "wd/ladder.h"
#include "wd/media.h"
#include "wd/suite_files.h"

using namespace zolt_test;

namespace {



std::vector<fake_start> starts_of(const std::string& program) { return fake_starts(program); }
std::vector<std::vector<std::string>> argvs_of(const std::string& program) {
  std::vector<std::vector<std::string>> out;
  for (const fake_start& s : starts_of(program)) out.push_back(s.argv);
  return out;
}

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /opt/BraskTecnologia/* /zolt/* "
       "/run/zolt-fake/*");
    sh("mkdir -p /var/zolt/bin /var/zolt/.data && cp '" + zolt_wd_binary() + "' /var/zolt/bin/zolt-wd");
    unsetenv("WINEDEBUG");
    unsetenv("WINEPREFIX");
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
  }
  void start_daemon() { daemon_ = Child({"/var/zolt/bin/zolt-wd"}); }
  // The last keeper of the sequence has started its program.
  bool sequence_done() { return !starts_of(kBin + "zolt-devices.exe").empty(); }
  std::vector<std::string> threads() {
    sh("for t in /proc/" + std::to_string(daemon_.pid()) + "/task/*; do cat $t/comm; done > " +
       kFake + "threads");
    return split_lines(read_file(kFake + "threads"));
  }

  Child daemon_;
};

}  // namespace

TEST_F(Media, CloudFlagAndHaproxyModeChooseTheMediaExecutables) {
  const std::string lumar = kBin + "lumar.exe", cloud = kCs + "zolt-lumar-cs.exe";
  // the local ladder as this machine's memory sets it
  std::vector<std::vector<std::string>> ladder;
  for (const zolt::ladder_rung& r : zolt::kLumarRungs)
    if (r.more_than == 0 || zolt::physical_memory_bytes() > r.more_than) {
      ladder.push_back({lumar, "-port", std::to_string(r.port)});
      if (r.more_than) ladder.back().push_back("-only-detect");
    }
  struct row {
    const char* what;
    bool cloud_lumar;
    bool haproxy;
    std::vector<std::vector<std::string>> lumar_starts, cloud_starts;
  };
  const row rows[] = {
      {"local", false, false, {{lumar}}, {}},
      {"local behind haproxy", false, true, ladder, {}},
      {"cloud", true, false, {}, {{cloud}}},
      {"cloud behind haproxy", true, true, {}, {{cloud, "-port", "59002"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    sh("rm -rf /var/zolt/log /var/zolt/.etc /opt/BraskTecnologia/* /run/zolt-fake/* " + kProvisioning);
    for (const std::string& p : {lumar, cloud, kBin + "zolt-devices.exe"}) install_fake_service(p);
    if (r.cloud_lumar) write_file(kProvisioning, R"({"cloud_lumar": true})");
    if (r.haproxy) {
      install_fake_service("/opt/BraskTecnologia/app/haproxy/bin/zolt-haproxy");
      sh("mkdir -p /var/zolt/.etc/haproxy");
      write_file("/var/zolt/.etc/haproxy/haproxy-gatrel.conf", "global\n");
    }
    start_daemon();
    ASSERT_TRUE(wait_until([&] {
      return sequence_done() && argvs_of(lumar).size() >= r.lumar_starts.size() &&
             argvs_of(cloud).size() >= r.cloud_starts.size();
    }));
    daemon_.kill_and_wait();
    std::vector<std::vector<std::string>> got = argvs_of(lumar);
    std::sort(got.begin(), got.end());
    std::vector<std::vector<std::string>> want = r.lumar_starts;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(argvs_of(cloud), r.cloud_starts);
    kill_sandbox_strays();
  }
}

// lumar reads the flag once; its cloud keeper waits for it: a flag that turns
// true later starts the cloud executable beside the local one.
TEST_F(Media, CloudFlagTurningTrueLaterStartsTheCloudExecutableBesideTheLocalOne) {
  const std::string lumar = kBin + "lumar.exe", cloud = kCs + "zolt-lumar-cs.exe";
  install_fake_service(lumar);
  install_fake_service(cloud);
  write_file(kProvisioning, R"({"cloud_lumar": false})");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return starts_of(lumar).size() == 1; }));
  write_file(kProvisioning, R"({"cloud_lumar": true})");
  ASSERT_TRUE(wait_until([&] { return starts_of(cloud).size() == 1; }, std::chrono::seconds(8)));
  EXPECT_EQ(starts_of(lumar).size(), 1u);
  EXPECT_EQ(read_file("/proc/" + starts_of(lumar)[0].pid + "/comm"), "lumar.exe\n")
      << "the local copy is still running";
}

TEST_F(Media, WineEnvironmentReachesProgramsStartedLater) {
  sh("mkdir -p /zolt/app/linux/bin /zolt/app/win/drive_c/zolt/app/vindel/bin");
  // the stand-in records what wine would see, and ends at once
  write_file(zolt::kWineExe,
             "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$WINEDEBUG\" \"$WINEPREFIX\" \"$*\" >> " + kFake +
                 "wine.runs\n",
             0755);
  write_file(zolt::kLumar2Program, "MZ");
  install_fake_service(kBin + "zolt-devices.exe");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return sequence_done() && split_lines(read_file(kFake + "wine.runs")).size() >= 3; }));
  daemon_.kill_and_wait();

  // started again after every end: no running test
  for (const std::string& run : split_lines(read_file(kFake + "wine.runs")))
    EXPECT_EQ(run, "-all|/zolt/app/win|c:/zolt/app/vindel/bin/lumar2.exe");
  // the fake service records its start before its environment
  const std::string env_path =
      kFake + "zolt-devices.exe." + starts_of(kBin + "zolt-devices.exe")[0].pid + ".env";
  ASSERT_TRUE(wait_until([&] { return !read_file(env_path).empty(); }));
  const std::string env = read_file(env_path);
  const std::vector<std::string> vars = split_lines(env);
  EXPECT_NE(std::find(vars.begin(), vars.end(), "WINEDEBUG=-all"), vars.end()) << env;
  EXPECT_NE(std::find(vars.begin(), vars.end(), "WINEPREFIX=/zolt/app/win"), vars.end()) << env;
}

TEST_F(Media, VideoProgramSwitchesToItsCloudExecutableForGood) {
  const std::string local = kBin + "okalo.exe", cloud = kCs + "zolt-okalo-cs.exe",
                    lpr = kBin + "okalolpr.exe";
  struct row {
    bool cloud_okalo;
    std::string kept, other, thread;
  };
  for (const row& r : {row{false, local, cloud, "okalo"}, row{true, cloud, local, "zolt-okalo-cs"}}) {
    SCOPED_TRACE(r.thread);
    sh("rm -rf /var/zolt/log /run/zolt-fake/* " + kProvisioning);
    for (const std::string& p : {local, cloud, lpr}) install_fake_service(p);
    // each ends at once, so the keepers pass again and again
    for (const std::string& p : {local, cloud, lpr}) write_file(kFake + base_name(p) + ".mode", "exit 0\n");
    write_file(kProvisioning, r.cloud_okalo ? R"({"cloud_okalo": true})" : R"({"cloud_okalo": false})");
    start_daemon();
    ASSERT_TRUE(wait_until([&] { return starts_of(r.kept).size() >= 5 && starts_of(lpr).size() >= 5; }));
    const std::vector<std::string> names = threads();
    daemon_.kill_and_wait();
    EXPECT_TRUE(starts_of(r.other).empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), r.thread), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "okalolpr"), 1);

    // "..." before each local pass; in the cloud, one and no more
    int okalo_records = 0, lpr_records = 0;
    for (const log_line& l : read_log()) {
      if (l.message != "...") continue;
      okalo_records += l.function == "ZOLT::ZOLTWd::okalo";
      lpr_records += l.function == "ZOLT::ZOLTWd::okalolpr";
    }
    if (r.cloud_okalo)
      EXPECT_EQ(okalo_records, 2) << "the start trace and the one pass that read the flag";
    else
      EXPECT_GE(okalo_records, 1 + 5);
    EXPECT_GE(lpr_records, 1 + 5);
    kill_sandbox_strays();
  }
}
