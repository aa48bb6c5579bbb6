// Telephony and VPN in the sandbox, with the real OpenVPN: the server kept
// from /etc/openvpn/server.conf, the client from the provisioning file's
// entry (connected to that server over loopback with certificates made here),
// the entry changed, withdrawn and flipping; Asterisk under both layouts as
// the fake service.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"
#include "utils/clock.h"
#include "utils/log/debug_trace.h"
#include "utils/settings.h"
#include "wd/telephony.h"
#include "wd/vpn_client.h"

using namespace zolt_test;

namespace {

const std::string kPki = "/tmp/zolt-vpn-pki/";
const std::string kStatus = "/tmp/zolt-vpn-status";
const std::string kVpnDir = "/var/zolt/.data/vpn/";

// A CA, the server's and two clients' certificates: EC keys, made once.
void make_pki() {
  if (access((kPki + "client-b.crt").c_str(), F_OK) == 0) return;
  sh("mkdir -p " + kPki);
  write_file(kPki + "server.ext", "keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n");
  write_file(kPki + "client.ext", "keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=clientAuth\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  ASSERT_EQ(sh("cd " + kPki + " && openssl req -x509" + ec +
               "-keyout ca.key -out ca.crt -days 2 -subj /CN=zolt-test-ca 2>/dev/null"), 0);
  for (const std::string n : {"server", "client-a", "client-b"}) {
    const std::string ext = n == "server" ? "server.ext" : "client.ext";
    ASSERT_EQ(sh("cd " + kPki + " && openssl req" + ec + "-keyout " + n + ".key -out " + n +
                 ".csr -subj /CN=" + n + " 2>/dev/null && openssl x509 -req -in " + n +
                 ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " + n + ".crt -days 2 -extfile " +
                 ext + " 2>/dev/null"), 0);
  }
}

void write_server_conf() {
  sh("mkdir -p /etc/openvpn");
  write_file("/etc/openvpn/server.conf",
             "dev tun\nproto udp\nlocal 127.0.0.1\nport 11940\ntopology subnet\n"
             "server 10.88.0.0 255.255.255.0\nca " + kPki + "ca.crt\ncert " + kPki +
             "server.crt\nkey " + kPki + "server.key\ndh none\nstatus " + kStatus +
             " 1\nstatus-version 2\nverb 3\nlog /tmp/zolt-vpn-server.log\n");
}

// A whole client configuration with its keys inline; the client leaves its
// tun device unconfigured (the server's subnet is on this namespace already).
std::string client_text(const std::string& name) {
  return "client\ndev tun\nproto udp\nremote 127.0.0.1 11940\nnobind\nifconfig-noexec\n"
         "route-noexec\nremote-cert-tls server\nverb 3\n<ca>\n" + read_file(kPki + "ca.crt") +
         "</ca>\n<cert>\n" + read_file(kPki + name + ".crt") + "</cert>\n<key>\n" +
         read_file(kPki + name + ".key") + "</key>\n";
}

void provision(const nlohmann::json& doc) {
  sh("mkdir -p /var/zolt/.data");
  write_file(kProvisioning + ".new", doc.is_null() ? "{ not json" : doc.dump());
  std::rename((kProvisioning + ".new").c_str(), kProvisioning.c_str());
}
nlohmann::json entry(int id, const std::string& text) {
  return {{"vpn", {{"id", id}, {"config", text}}}};
}

// The server lists the client by its certificate's name.
bool connected(const std::string& cn) {
  return read_file(kStatus).find("CLIENT_LIST," + cn + ",") != std::string::npos;
}

int mode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// OpenVPN processes whose command line (blanks for NULs) contains `text`.
std::vector<pid_t> openvpn_with(const std::string& text) {
  std::vector<pid_t> found;
  for (pid_t pid : pids_by_comm("openvpn")) {
    std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}
int processes_with(const std::string& text) { return static_cast<int>(openvpn_with(text).size()); }

class Vpn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { make_pki(); }
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /etc/openvpn/* /run/zolt-fake/* "
       "/zolt/* /opt/BraskTecnologia/* " + kStatus + " " + getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG"));
    sh("mkdir -p /var/zolt/bin && cp '" + zolt_wd_binary() + "' /var/zolt/bin/zolt-wd");
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
  }
  int records(const std::string& message) { return count_messages(read_log(), message); }

  Child daemon_;
};

}  // namespace

TEST_F(Vpn, DaemonKeepsTheServerAndConnectsTheClientOnAPrivateCopyOfTheEntry) {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun here";
  write_server_conf();
  const std::string a = client_text("client-a");
  provision(entry(7, a));
  write_file("/etc/openvpn/client.conf", a);  // the system service's copy of the same link
  sh("mkdir -p " + kVpnDir + " && echo stale > " + kVpnDir + "cfg-3");  // left by a killed run
  daemon_ = Child({"/var/zolt/bin/zolt-wd"}, {}, "/tmp/zolt-vpn-daemon.out");

  ASSERT_TRUE(wait_until([] { return connected("client-a"); }, std::chrono::seconds(15)));
  EXPECT_EQ(read_file(kVpnDir + "cfg-7"), a);
  EXPECT_EQ(mode_of(kVpnDir + "cfg-7"), 0600);
  EXPECT_EQ(mode_of(kVpnDir), 0700);
  EXPECT_EQ(mode_of(kVpnDir + "cfg-3"), -1);
  EXPECT_EQ(processes_with("openvpn --config " + kVpnDir + "cfg-7"), 1);
  EXPECT_EQ(processes_with("openvpn --config /etc/openvpn/server.conf"), 1);
  EXPECT_EQ(mode_of("/etc/openvpn/client.conf"), -1) << "same text: the system's copy goes";
  EXPECT_NE(read_file(getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG")).find("stop openvpn\n"), std::string::npos);

  ASSERT_TRUE(wait_until([&] { return records("OPENVPN esta sendo executado") >= 2; },
                         std::chrono::seconds(12)));
  // (a pass that follows a start at once may find the server not yet
  // running and start a second, which cannot bind its port and ends)
  EXPECT_GE(records("Executando OPENVPN"), 1);
  EXPECT_GE(records("ASTERISK NAO EXISTE"), 1) << "neither telephony layout is installed";
  daemon_.kill_and_wait();
  for (const log_line& l : read_log()) {
    if (l.message == "OPENVPN esta sendo executado") {
      EXPECT_EQ(l.function, "ZOLT::tkVpnServer");
    }
    EXPECT_EQ(l.message.find("PRIVATE KEY"), std::string::npos);
  }
  EXPECT_EQ(read_file("/tmp/zolt-vpn-daemon.out").find("PRIVATE KEY"), std::string::npos);
}

// The client's openvpn is not the server: a server killed while the client
// runs is started again at the server keeper's 5-second pace.
TEST_F(Vpn, KilledServerComesBackWhileTheClientRuns) {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun here";
  write_server_conf();
  provision(entry(7, client_text("client-a")));
  daemon_ = Child({"/var/zolt/bin/zolt-wd"}, {}, "/tmp/zolt-vpn-daemon.out");
  ASSERT_TRUE(wait_until([] { return connected("client-a"); }, std::chrono::seconds(15)));
  const std::string server = "openvpn --config /etc/openvpn/server.conf";
  // each look takes the table once: a process seen by one look may be gone by the next
  pid_t killed = 0;
  ASSERT_TRUE(wait_until([&] {
    const auto found = openvpn_with(server);
    killed = found.size() == 1 ? found[0] : 0;
    return killed > 0;
  }));
  kill(killed, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    const auto found = openvpn_with(server);
    return processes_with("--config " + kVpnDir + "cfg-7") == 1 && found.size() == 1 &&
           found[0] != killed;
  }, std::chrono::seconds(7)));
}

TEST_F(Vpn, VpnTesteModeStartsOnlyTheClientAndLeavesAnotherSystemClientFileAlone) {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun here";
  write_server_conf();
  Child server({"/bin/sh", "-c", "exec openvpn --config /etc/openvpn/server.conf > /dev/null"});
  const std::string a = client_text("client-a");
  provision(entry(5, a));
  write_file("/etc/openvpn/client.conf", "client\nremote 192.0.2.1\n");
  daemon_ = Child({"/var/zolt/bin/zolt-wd", "-vpn-teste", "-console", "-debug"}, {},
                  "/tmp/zolt-vpn-teste.out");

  ASSERT_TRUE(wait_until([] { return connected("client-a"); }, std::chrono::seconds(15)));
  EXPECT_EQ(read_file(kVpnDir + "cfg-5"), a);
  EXPECT_EQ(read_file("/etc/openvpn/client.conf"), "client\nremote 192.0.2.1\n");
  EXPECT_EQ(read_file(getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG")), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string out = read_file("/tmp/zolt-vpn-teste.out");
  EXPECT_EQ(out.find("Brask Tecnologia"), std::string::npos) << "no console menu";
  EXPECT_NE(out.find("wd_zolt_vpn"), std::string::npos);
  EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos);
  for (const log_line& l : read_log()) {
    EXPECT_EQ(l.message.find("Start:"), std::string::npos) << "no other keeper: " << l.message;
    EXPECT_EQ(l.message.find("ASTERISK"), std::string::npos);
  }
}

// The client in this process, so the watcher's 60 s pass in virtual time,
// with the real shell, files and OpenVPN.
TEST_F(Vpn, ChangedWithdrawnAndFlippingEntryGoThroughTheRealPrograms) {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/net/tun here";
  write_server_conf();
  const std::string a = client_text("client-a"), b = client_text("client-b");
  provision(entry(7, a));
  FILE* trace = std::tmpfile();
  zolt::set_debug_trace_output(trace);
  zolt::set_debug_general(1);
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  auto traced = [trace](const std::string& text) {
    std::fflush(trace);
    return read_file("/proc/self/fd/" + std::to_string(fileno(trace))).find(text) != std::string::npos;
  };

  // The peer server is an "openvpn" too: the watcher ends only the client's
  // own, so the server serves every connection of the test.
  Child server({"/bin/sh", "-c", "exec openvpn --config /etc/openvpn/server.conf > /dev/null"});
  std::atomic<bool> done{false};
  zolt::vpn_client_env env = zolt::default_vpn_client_env();
  env.read_provisioning = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a watcher's look, not a spin
    return zolt::read_provisioning();
  };
  runVpn vpn(env);
  std::atomic<int> passes{0};
  std::thread client([&] {
    while (!done) {
      vpn.run_pass();
      ++passes;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto watchers = [] {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d))
        if (read_file(std::string("/proc/self/task/") + e->d_name + "/comm") == "vpn-watch\n") ++n;
      closedir(d);
    }
    return n;
  };

  EXPECT_TRUE(wait_until([] { return connected("client-a"); }, std::chrono::seconds(15)));
  EXPECT_EQ(read_file(kVpnDir + "cfg-7"), a);

  provision(entry(8, b));
  EXPECT_TRUE(wait_until([&] { return traced("ERRO. CERTIFICADO ALTERADO"); }));
  // (the server may list the killed client-a until it times out)
  EXPECT_TRUE(wait_until([] { return connected("client-b"); }, std::chrono::seconds(20)))
      << read_file(kStatus);
  EXPECT_EQ(read_file(kVpnDir + "cfg-8"), b);
  EXPECT_EQ(mode_of(kVpnDir + "cfg-8"), 0600);
  EXPECT_EQ(mode_of(kVpnDir + "cfg-7"), -1);
  EXPECT_EQ(processes_with("--config " + kVpnDir), 1);

  // flipping between a broken file and the entry: never two watchers
  int most_watchers = 0;
  for (int i = 0; i < 10; ++i) {
    provision(i % 2 ? entry(8, b) : nlohmann::json());
    for (int k = 0; k < 10; ++k) {
      most_watchers = std::max(most_watchers, watchers());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_LE(most_watchers, 1);
  EXPECT_TRUE(wait_until([] { return connected("client-b"); }, std::chrono::seconds(20)));
  EXPECT_TRUE(wait_until([&] { return processes_with("--config " + kVpnDir) == 1 && watchers() == 1; }));

  provision(nlohmann::json::object());
  EXPECT_TRUE(wait_until([&] { return traced("ERRO. CERTIFICADO INVALIDO ou DESATIVADO"); }));
  EXPECT_TRUE(wait_until([&] {
    return processes_with("--config " + kVpnDir) == 0 && mode_of(kVpnDir + "cfg-8") == -1 && watchers() == 0;
  }));
  const int idle_passes = passes;
  EXPECT_TRUE(wait_until([&] { return passes >= idle_passes + 2; })) << "30 s steps without an entry";

  EXPECT_TRUE(server.running()) << "the watcher ended the VPN server";
  EXPECT_EQ(openvpn_with("/etc/openvpn/server.conf"), std::vector<pid_t>{server.pid()});

  done = true;
  client.join();
  zolt::set_debug_general(0);
  zolt::set_debug_trace_output(nullptr);
  std::fclose(trace);
}

// Virtual time that lets the daemon's other threads and programs run: each
// sleep takes two real milliseconds.
class paced_clock : public zolt::Clock {
 public:
  int64_t monotonic_ms() override { return now_.load(); }
  int64_t wall_us() override { return 1709728885042000LL + now_.load() * 1000; }
  void sleep_ms(int ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ms > 0) now_ += ms;
  }
  void delay_ms(int ms) override { sleep_ms(ms); }

 private:
  std::atomic<int64_t> now_{0};
};

// A configuration with "daemon" (the fake OpenVPN acting on its file as
// OpenVPN does): each connection has one OpenVPN in the background, started
// once however often the client looks, and the watcher ends it by its
// configuration when the entry changes or goes; the VPN server, an "openvpn"
// too, runs on throughout. The client runs in this process, so the watcher's
// 60 s pass in virtual time.
TEST_F(Vpn, ConfigurationWithDaemonKeepsOneOpenvpnPerConnectionAndTheServer) {
  const std::string fake_bin = kFake + "bin/";
  install_fake_service(fake_bin + "openvpn");
  write_file(kFake + "openvpn.mode", "by-config\n");
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (fake_bin + ":" + old_path).c_str(), 1);
  write_server_conf();
  Child server({fake_bin + "openvpn", "--config", "/etc/openvpn/server.conf"});
  provision(entry(7, "client\ndaemon\nremote 127.0.0.1\n"));
  paced_clock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::vpn_client_env env = zolt::default_vpn_client_env();
  env.read_provisioning = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return zolt::read_provisioning();
  };
  runVpn vpn(env);
  std::atomic<bool> done{false};
  std::thread client([&] {
    while (!done) vpn.run_pass();
  });
  auto starts_on = [](const std::string& config) {
    size_t n = 0;
    for (const fake_start& s : fake_starts("openvpn"))
      n += std::find(s.argv.begin(), s.argv.end(), config) != s.argv.end();
    return n;
  };

  EXPECT_TRUE(wait_until([] { return processes_with("--config " + kVpnDir + "cfg-7") == 1; }));
  // a copy shows in /proc a moment before it has noted its start
  EXPECT_TRUE(wait_until([&] { return starts_on(kVpnDir + "cfg-7") >= 1; }));
  // the client looks again every 5 s of virtual time: a hundred looks or so
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(starts_on(kVpnDir + "cfg-7"), 1u);
  EXPECT_EQ(processes_with("--config " + kVpnDir + "cfg-7"), 1);

  provision(entry(8, "client\ndaemon\nremote 127.0.0.2\n"));
  EXPECT_TRUE(wait_until([] {
    return processes_with("--config " + kVpnDir + "cfg-7") == 0 &&
           processes_with("--config " + kVpnDir + "cfg-8") == 1;
  }));
  EXPECT_TRUE(wait_until([&] { return starts_on(kVpnDir + "cfg-8") >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(starts_on(kVpnDir + "cfg-8"), 1u);

  provision(nlohmann::json::object());
  EXPECT_TRUE(wait_until([] { return processes_with("--config " + kVpnDir) == 0; }));
  EXPECT_TRUE(server.running()) << "the client ended the VPN server";
  EXPECT_EQ(starts_on("/etc/openvpn/server.conf"), 1u);

  done = true;
  client.join();
  setenv("PATH", old_path.c_str(), 1);
}

TEST_F(Vpn, AsteriskRunsFromTheLayoutInUseWithAFreshMessageLog) {
  const std::string first = "/zolt/app/asterisk16.2.1/sbin/asterisk";
  const std::string second = "/opt/BraskTecnologia/app/asterisk/sbin/asterisk";
  struct row {
    bool first_present, second_present;
    std::vector<std::string> argv;
    std::string library_path;
  };
  const row rows[] = {
      {true, true, {first, "-C", "/zolt/app/asterisk16.2.1/etc/asterisk/asterisk.conf"},
       "/zolt/app/asterisk16.2.1/lib"},
      {false, true, {second, "-C", "/var/zolt/.etc/asterisk/asterisk.conf"},
       "/opt/BraskTecnologia/app/asterisk/lib"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.argv[0]);
    kill_sandbox_strays();
    sh("rm -rf /zolt/* /opt/BraskTecnologia/* /run/zolt-fake/* /var/zolt/log");
    if (r.first_present) install_fake_service(first);
    if (r.second_present) install_fake_service(second);
    write_file("/run/zolt-fake/asterisk.mode", "daemon\n");  // forks away, as Asterisk does
    sh("mkdir -p /var/zolt/log/asterisk && echo old > /var/zolt/log/asterisk/messages");
    daemon_ = Child({"/var/zolt/bin/zolt-wd"});

    ASSERT_TRUE(wait_until([&] { return records("JA ESTA RODANDO: ASTERISK") >= 1; },
                           std::chrono::seconds(15)));
    const std::vector<std::string> starts = split_lines(read_file("/run/zolt-fake/asterisk.starts"));
    ASSERT_EQ(starts.size(), 1u);
    std::vector<std::string> f;
    for (size_t from = 0;;) {
      const size_t sep = starts[0].find_first_of(" \t", from);
      f.push_back(starts[0].substr(from, sep - from));
      if (sep == std::string::npos) break;
      from = sep + 1;
    }
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(f.begin() + 3, f.end()), r.argv);
    const std::string env = read_file("/run/zolt-fake/asterisk." + f[1] + ".env");
    EXPECT_NE(env.find("LD_LIBRARY_PATH=" + r.library_path + "\n"), std::string::npos);
    EXPECT_EQ(read_file("/var/zolt/log/asterisk/messages"), "") << "reset before the start";
    for (const log_line& l : read_log())
      if (l.message.find("ASTERISK") != std::string::npos) {
        EXPECT_EQ(l.function, "ZOLT::tkAsterisk");
      }
    daemon_.kill_and_wait();
  }
}
