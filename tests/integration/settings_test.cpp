// The provisioning file, read by this process in the sandbox (the file lives
// at the suite's absolute path): defaults, faults reported once per version
// of the file, secrets kept out of the log. And the daemon reading it from
// several keepers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "utils/log/test_sink.h"
#include "utils/settings.h"

using namespace zolt_test;

namespace {

const std::string kFile = "/var/zolt/.data/provisioning.json";

class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    sh("mkdir -p /var/zolt/.data && rm -f " + kFile);
    ASSERT_EQ(zolt::provisioning_path(), kFile);
  }
  // A new version of the file, even with the same text: a new inode.
  void write(const std::string& text) {
    write_file(kFile + ".new", text);
    ASSERT_EQ(rename((kFile + ".new").c_str(), kFile.c_str()), 0);
  }
  std::vector<zolt::recorded_log> errors() {
    std::vector<zolt::recorded_log> out;
    for (const zolt::recorded_log& r : log_.records())
      if (r.severity == zolt::sev_error) out.push_back(r);
    return out;
  }

  zolt::scoped_log_capture log_;
};

struct expected_settings {
  const char* server_type;
  bool gatrel, lumar, okalo;
};

void expect_settings(const zolt::deployment_settings& s, const expected_settings& want) {
  EXPECT_EQ(s.server_type, want.server_type);
  EXPECT_EQ(s.cloud_gatrel_server, want.gatrel);
  EXPECT_EQ(s.cloud_lumar, want.lumar);
  EXPECT_EQ(s.cloud_okalo, want.okalo);
}

}  // namespace

TEST_F(Provisioning, FileDecidesWhatItSaysAndDefaultsTheRest) {
  struct row {
    const char* what;
    const char* text;  // nullptr: no file
    expected_settings want;
    const char* fault;  // what the one error record says, nullptr: no record
  };
  const row rows[] = {
      {"no file", nullptr, {"local", false, false, false}, nullptr},
      {"every key",
       R"({"server_type": "nuvem2", "cloud_gatrel_server": true, "cloud_lumar": true, "cloud_okalo": true})",
       {"nuvem2", true, true, true}, nullptr},
      {"some keys", R"({"cloud_okalo": true, "vpn": {"id": 7}})", {"local", false, false, true}, nullptr},
      {"unset means false", R"({"cloud_gatrel_server": null})", {"local", false, false, false}, nullptr},
      {"mode of the wrong type", R"({"server_type": 5, "cloud_gatrel_server": true, "cloud_lumar": true})",
       {"local", true, true, false}, "\"server_type\""},
      {"flag of the wrong type", R"({"server_type": "nuvem1", "cloud_lumar": "yes"})",
       {"nuvem1", false, false, false}, "\"cloud_lumar\""},
      {"not an object", R"(["nuvem2"])", {"local", false, false, false}, "objeto"},
      {"empty file", "", {"local", false, false, false}, "line 1, column 1"},
      {"malformed", "{\"server_type\": \"nuvem2\",\n \"cloud_lumar\" true}", {"local", false, false, false},
       "line 2, column"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    sh("rm -f " + kFile);
    if (r.text) write(r.text);
    log_.clear();
    // read many times, reported once
    for (int i = 0; i < 3; ++i) expect_settings(zolt::read_deployment_settings(), r.want);
    const std::vector<zolt::recorded_log> faults = errors();
    EXPECT_EQ(log_.records().size(), faults.size()) << "nothing but faults is logged";
    if (!r.fault) {
      EXPECT_TRUE(faults.empty()) << faults.front().message;
      continue;
    }
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].message.find(kFile), std::string::npos) << faults[0].message;
    EXPECT_NE(faults[0].message.find(r.fault), std::string::npos) << faults[0].message;
  }
}

TEST_F(Provisioning, FaultIsReportedAgainOnlyWhenTheFileChanges) {
  const std::string bad = "{\"server_type\": ";
  write(bad);
  for (int i = 0; i < 5; ++i) zolt::read_deployment_settings();
  EXPECT_EQ(errors().size(), 1u);

  write(bad);  // rewritten with the same text
  zolt::read_deployment_settings();
  EXPECT_EQ(errors().size(), 2u);

  write(R"({"server_type": "nuvem2"})");  // mended, then broken otherwise
  EXPECT_EQ(zolt::read_deployment_settings().server_type, "nuvem2");
  write("{\"server_type\": nuvem2}");
  zolt::read_deployment_settings();
  zolt::read_deployment_settings();
  ASSERT_EQ(errors().size(), 3u);
  EXPECT_NE(errors()[2].message.find("line 1, column"), std::string::npos) << errors()[2].message;
}

// What is not a provisioning file at all: read no further than the cap, never
// waited on (a FIFO without a writer, a device), one record naming the file,
// and the defaults.
TEST_F(Provisioning, SpecialOrHugeFileIsOneRecordAndTheDefaults) {
  const struct {
    const char* what;
    const char* make;
    const char* fault;
  } rows[] = {
      {"link to /dev/zero", "ln -s /dev/zero ", "nao e um arquivo regular"},
      {"FIFO", "mkfifo ", "nao e um arquivo regular"},
      {"directory", "mkdir ", "nao e um arquivo regular"},
      {"over 1 MiB", "head -c 1048577 /dev/zero | tr '\\0' ' ' > ", "maior que 1048576 bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sh("rm -rf " + kFile);
    ASSERT_EQ(sh(std::string(r.make) + kFile), 0);
    log_.clear();
    for (int i = 0; i < 3; ++i) expect_settings(zolt::read_deployment_settings(), {"local", false, false, false});
    const std::vector<zolt::recorded_log> faults = errors();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].message.find(kFile), std::string::npos) << faults[0].message;
    EXPECT_NE(faults[0].message.find(r.fault), std::string::npos) << faults[0].message;
  }
  // exactly 1 MiB is still read
  sh("rm -rf " + kFile);
  const std::string doc = R"({"server_type": "nuvem1"})";
  write(doc + std::string(1024 * 1024 - doc.size(), ' '));
  log_.clear();
  EXPECT_EQ(zolt::read_deployment_settings().server_type, "nuvem1");
  EXPECT_TRUE(errors().empty());
  sh("rm -rf " + kFile);
}

TEST_F(Provisioning, SecretsCutOffByAFaultStayOutOfTheLog) {
  const char* texts[] = {
      "{\"wpp\": {\"authorization\": \"Bearer s3cr3t-t0ken",
      "{\"wpp\": {\"chatwoot_token\": \"s3cr3t-t0ken\x01\"}}",
      "{\"vpn\": {\"id\": 7, \"config\": \"client\\ns3cr3t\\q\"}}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    write(text);
    log_.clear();
    EXPECT_TRUE(zolt::read_provisioning().is_null());
    const std::vector<zolt::recorded_log> faults = errors();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].text.find("s3cr3t"), std::string::npos) << faults[0].text;
    EXPECT_NE(faults[0].message.find("column"), std::string::npos) << faults[0].message;
  }
}

// The run sequence and the access server's keeper both read the file: one
// record all the same.
TEST(ProvisioningInTheDaemon, MalformedFileIsReportedOnceByTheDaemon) {
  kill_sandbox_strays();
  sh("rm -rf /var/zolt/* /var/zolt/.data /opt/BraskTecnologia/* /run/lock/* /run/zolt-fake/*");
  sh("mkdir -p /var/zolt/bin /var/zolt/.data && cp '" + zolt_wd_binary() + "' /var/zolt/bin/zolt-wd");
  write_file(kFile, "{\"server_type\": \"nuvem2\", \"cloud_gatrel_server\": tru}");
  Child daemon({"/var/zolt/bin/zolt-wd"});
  // the access server's keeper has read its flag: it runs the local server
  ASSERT_TRUE(wait_until([] {
    return count_messages(read_log(), "/var/zolt/bin/gatrel-server.exe N\xe3o existe") == 1;
  }));
  daemon.kill_and_wait();
  kill_sandbox_strays();

  std::vector<log_line> faults;
  for (const log_line& l : read_log())
    if (l.severity == "ERROR") faults.push_back(l);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].message.find(kFile), std::string::npos) << faults[0].message;
  EXPECT_NE(faults[0].message.find("line 1, column"), std::string::npos) << faults[0].message;
}
