// The real daemon among files that are not what they should be, in the
// sandbox, one case a row of the hostile frame (support/hostile.h): each run
// for 25 s while the ordinary keeper keeps restarting its service, and held
// to the frame's bounds (resident memory under 16 MiB, CPU with its reaped
// children under 5% of a core, "-status" and "-status-json" answering within
// about a second, nothing outside the suite's paths changed). Each case has a
// ctest entry of its own (ZOLT_HOSTILE_FILE_CASES in tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/daemon_log.h"
#include "support/hostile.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"

using namespace zolt_test;

namespace {

const std::string kFault = "Erro no arquivo de provisionamento " + kProvisioning + ": ";

// The daemon's records whose message is exactly `message`.
size_t records(const std::string& message) { return count_messages(read_log(), message); }

// The provisioning file made by a shell command (its directory first).
void make_provisioning(const std::string& command) {
  ASSERT_EQ(sh("mkdir -p /var/zolt/.data && " + command), 0) << command;
}

// The status view's report of the provisioning file, as -status-json gives it.
std::string status_json() {
  const std::string out = kFake + "hostile-files-status.json";
  Child status({kBin + "zolt-wd", "-status-json"}, {}, out);
  status.wait();
  return read_file(out);
}

// One settings fault, reported once for the whole case, the defaults in force
// and the fault shown by the status view.
void expect_one_settings_fault(const std::string& fault) {
  EXPECT_EQ(records(kFault + fault), 1u);
  const std::string json = status_json();
  EXPECT_NE(json.find(fault), std::string::npos) << json;
  EXPECT_NE(json.find("\"server_type\": \"local\""), std::string::npos) << json;
}

// A file outside the suite's paths, larger than the guard's limit, that a link
// at a guarded path points at; and its bytes, to prove them unchanged.
const std::string kOutsideDir = "/srv/zolt-hostile-outside/";
const std::string kOutside = kOutsideDir + "big.log";
const std::string kNginxLogs = "/var/zolt/log/nginx/";

struct stat stat_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

const hostile_case kCases[] = {
    // Reading it would never end: it is no regular file, so nothing is read.
    {"settings_on_dev_zero", 25,
     [](hostile_run&) { make_provisioning("ln -s /dev/zero " + kProvisioning); }, nullptr,
     [](hostile_run&) { expect_one_settings_fault("nao e um arquivo regular"); }},

    // No writer ever comes: every reader would wait for ever on a blocking open.
    {"settings_fifo", 25, [](hostile_run&) { make_provisioning("mkfifo " + kProvisioning); },
     nullptr, [](hostile_run&) { expect_one_settings_fault("nao e um arquivo regular"); }},

    // A document that goes on for 100 MB: read no further than 1 MiB.
    {"settings_100_mb", 25,
     [](hostile_run&) {
       make_provisioning("printf '{\"server_type\": \"nuvem1\", \"pad\": \"' > " + kProvisioning +
                         " && truncate -s 100M " + kProvisioning);
     },
     nullptr, [](hostile_run&) { expect_one_settings_fault("maior que 1048576 bytes"); }},

    // FIFOs, mode 0755, where a keeper's program and the boot script should
    // be: neither the existence tests nor the status view wait on them, and
    // the keeper takes its FIFO for what it is, no program (30 s apart).
    {"fifo_programs", 25,
     [](hostile_run&) {
       ASSERT_EQ(mkfifo((kBin + "zolt-devices2.exe").c_str(), 0755), 0);
       ASSERT_EQ(chmod((kBin + "zolt-devices2.exe").c_str(), 0755), 0);
       ASSERT_EQ(mkfifo((kBin + "init.sh").c_str(), 0755), 0);
       ASSERT_EQ(chmod((kBin + "init.sh").c_str(), 0755), 0);
     },
     nullptr,
     [](hostile_run&) {
       const size_t refused = records(kBin + "zolt-devices2.exe N\xe3o \xe9 execut\xe1vel");
       EXPECT_GE(refused, 1u);
       EXPECT_LE(refused, 2u);
       EXPECT_NE(status_json().find("\"not executable\""), std::string::npos);
     }},

    // The guard (its quick build, a pass about every 3 s) finds a link at one
    // guarded path to a large file outside the suite's paths, a dangling link
    // at another and a FIFO at a third: the file outside keeps every byte,
    // nothing is created, while the regular file over the limit beside them
    // is emptied at every pass.
    {"guarded_log_links_outside", 25,
     [](hostile_run&) {
       ASSERT_EQ(sh("cp '" + build_dir() + "/tests/zolt-wd-quick-guard' " + kBin + "zolt-wd"), 0);
       ASSERT_EQ(sh("mkdir -p " + kOutsideDir + " " + kNginxLogs +
                    " && head -c 3145728 /dev/urandom > " + kOutside +
                    " && ln -s " + kOutside + " " + kNginxLogs + "access.log" +
                    " && ln -s " + kOutsideDir + "absent.log /var/zolt/log/zolt-php7.4-fpm.log" +
                    " && mkdir -p /var/zolt/log/asterisk/var/log/asterisk" +
                    " && mkfifo /var/zolt/log/asterisk/var/log/asterisk/messages" +
                    " && head -c 2097153 /dev/zero > " + kNginxLogs + "error.log" +
                    " && sha256sum " + kOutside + " > " + kFake + "outside.sum"),
                 0);
     },
     [](hostile_run& run) {
       // every few seconds the regular file grows past the limit again, and
       // the guard empties it again (for most of the watch: the frame wants
       // some seconds after the act to see the ordinary keeper still going)
       int emptied = 0;
       while (run.seconds_left() > 10) {
         ASSERT_TRUE(wait_until([] { return stat_of(kNginxLogs + "error.log").st_size == 0; },
                                std::chrono::seconds(8)))
             << "the guard made no pass";
         ++emptied;
         ASSERT_EQ(sh("head -c 2097153 /dev/zero >> " + kNginxLogs + "error.log"), 0);
       }
       EXPECT_GE(emptied, 3);
     },
     [](hostile_run&) {
       EXPECT_EQ(sh("sha256sum -c --status " + kFake + "outside.sum"), 0) << "the file outside changed";
       EXPECT_EQ(stat_of(kOutside).st_size, 3145728);
       EXPECT_EQ(access((kOutsideDir + "absent.log").c_str(), F_OK), -1);
       EXPECT_TRUE(S_ISLNK([] {
                     struct stat st {};
                     lstat((kNginxLogs + "access.log").c_str(), &st);
                     return st.st_mode;
                   }()));
     }},
};

class HostileFileCase : public hostile_frame {};

}  // namespace

TEST_P(HostileFileCase, StaysBounded) { run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(HostileFiles, HostileFileCase, ::testing::ValuesIn(kCases), hostile_case_name);

// Each case runs as its own ctest entry, in its own sandbox: the list there
// names every row of the table.
TEST(HostileFilesTable, EveryCaseHasItsOwnCtestEntry) {
  EXPECT_EQ(std::string(ZOLT_HOSTILE_FILE_CASES), hostile_case_names(kCases));
}
