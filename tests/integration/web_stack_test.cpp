// The web stack of the real daemon in the sandbox, against Debian's nginx,
// php-fpm and haproxy installed under the suite's names: the system's nginx
// put out of the way, kills survived at each keeper's pace, haproxy never
// started twice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"

using namespace zolt_test;

namespace {

const std::string kNginx = "/opt/BraskTecnologia/app/nginx/sbin/zolt-nginx";
const std::string kPhpFpm = "/opt/BraskTecnologia/app/php-7.4.14/sbin/zolt-php-fpm";
const std::string kHaproxy = "/opt/BraskTecnologia/app/haproxy/bin/zolt-haproxy";
const std::string kHaproxyConf = "/var/zolt/.etc/haproxy/haproxy-gatrel.conf";

// What a loopback HTTP server answers to "GET /"; empty when nothing answers.
std::string http_get(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    if (write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}
bool answers(int port, const std::string& body) {
  const std::string r = http_get(port);
  return r.rfind("HTTP/1.1 200", 0) == 0 && r.find(body) != std::string::npos;
}

bool has_program(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Copies a program installed by the distribution to the suite's name.
void install_as(const std::string& from, const std::string& to) {
  ASSERT_EQ(sh("mkdir -p \"$(dirname '" + to + "')\" && cp '" + from + "' '" + to + "'"), 0);
}

std::vector<log_line> records_of(const std::string& function) {
  std::vector<log_line> out;
  for (const log_line& l : read_log())
    if (l.function == function) out.push_back(l);
  return out;
}
int count_of(const std::vector<log_line>& lines, const std::string& message) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const log_line& l) { return l.message == message; }));
}

// The smallest process id of the processes of that task name (the first one
// started: a master before its workers).
pid_t oldest(const std::string& comm) {
  std::vector<pid_t> pids = pids_by_comm(comm);
  return pids.empty() ? 0 : *std::min_element(pids.begin(), pids.end());
}
void kill_every(const std::string& comm) {
  for (pid_t p : pids_by_comm(comm)) kill(p, SIGKILL);
}

class WebStack : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /opt/BraskTecnologia/* /run/zolt-fake/* " +
       std::string(getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG")));
    sh("mkdir -p /var/zolt/bin /var/zolt/log/nginx && cp '" + zolt_wd_binary() +
       "' /var/zolt/bin/zolt-wd");
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
  }
  void start_daemon() { daemon_ = Child({"/var/zolt/bin/zolt-wd"}); }

  Child daemon_;
};

}  // namespace

TEST_F(WebStack, NginxIsKeptAndTheSystemsNginxPutOutOfTheWay) {
  if (!has_program("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  install_as("/usr/sbin/nginx", kNginx);
  chmod("/usr/sbin/nginx", 0755);
  // the configuration nginx was built to read (the sandbox's copy)
  write_file("/etc/nginx/nginx.conf",
             "user www-data;\nworker_processes 2;\npid /run/zolt-nginx.pid;\n"
             "error_log /var/zolt/log/nginx/error.log;\nevents {}\n"
             "http {\n  access_log /var/zolt/log/nginx/access.log;\n"
             "  server {\n    listen 127.0.0.1:8080;\n"
             "    location / { return 200 \"zolt-nginx\\n\"; }\n  }\n}\n");
  start_daemon();
  ASSERT_TRUE(wait_until([] { return answers(8080, "zolt-nginx"); }));

  // the system's units were stopped and disabled before the first start, and
  // that start took the execute bits of the system's executable
  const std::vector<std::string> calls = split_lines(read_file(getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG")));
  const std::vector<std::string> units = {"stop nginx", "disable nginx", "stop zolt-nginx",
                                          "disable zolt-nginx"};
  auto at = std::search(calls.begin(), calls.end(), units.begin(), units.end());
  EXPECT_NE(at, calls.end()) << read_file(getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG"));
  struct stat st {};
  ASSERT_EQ(stat("/usr/sbin/nginx", &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  struct stat temp {};
  EXPECT_EQ(stat("/var/zolt/.data//tmp/temp", &temp), 0);
  EXPECT_EQ(stat("/var/zolt/.data//tmp/logs", &temp), 0);

  // A killed master leaves its workers, which keep the name and the port:
  // the keeper counts that as running and starts nothing.
  const pid_t master = oldest("zolt-nginx");
  ASSERT_GT(master, 0);
  ASSERT_GE(pids_by_comm("zolt-nginx").size(), 2u);
  kill(master, SIGKILL);
  ASSERT_TRUE(wait_until([] { return count_of(records_of("tknginx"), "JA ESTA RODANDO: nginx") >= 2; },
                         std::chrono::seconds(12)));
  EXPECT_TRUE(answers(8080, "zolt-nginx"));
  std::vector<log_line> mine = records_of("tknginx");
  EXPECT_EQ(count_of(mine, "EXECUTANDO: " + kNginx), 1);
  // while it runs: one warning every 8 s and nothing else
  std::vector<long long> warned;
  for (const log_line& l : mine)
    if (l.message == "JA ESTA RODANDO: nginx") {
      EXPECT_EQ(l.severity, "WARN");
      warned.push_back(l.time_ms);
    }
  for (size_t i = 1; i < warned.size(); ++i) {
    EXPECT_GE(warned[i] - warned[i - 1], 8000);
    EXPECT_LT(warned[i] - warned[i - 1], 8800);
  }
  ASSERT_EQ(mine.size(), 2 + warned.size()) << "NAO ESTA RODANDO, EXECUTANDO, then the warnings";
  EXPECT_EQ(mine[0].message, "NGINX NAO ESTA RODANDO");

  // Every process gone: back and answering within one pass.
  kill_every("zolt-nginx");
  ASSERT_TRUE(wait_until([] { return pids_by_comm("zolt-nginx").empty(); }, std::chrono::seconds(2)));
  ASSERT_TRUE(wait_until([] { return answers(8080, "zolt-nginx"); }, std::chrono::seconds(10)));
  EXPECT_EQ(count_of(records_of("tknginx"), "EXECUTANDO: " + kNginx), 2);
  EXPECT_EQ(count_of(records_of("tknginx"), "NGINX NAO EXISTE"), 0);
}

TEST_F(WebStack, PhpFpmComesBackAtItsPace) {
  if (!has_program("/usr/sbin/php-fpm8.2")) GTEST_SKIP() << "php-fpm is not installed";
  install_as("/usr/sbin/php-fpm8.2", kPhpFpm);
  sh("mkdir -p /var/zolt/.etc/php/7.4/fpm");
  write_file("/var/zolt/.etc/php/7.4/fpm/php-fpm.conf",
             "[global]\npid = /run/zolt-php-fpm.pid\nerror_log = /var/zolt/log/zolt-php7.4-fpm.log\n"
             "daemonize = yes\n[www]\nuser = www-data\ngroup = www-data\nlisten = 127.0.0.1:9000\n"
             "pm = static\npm.max_children = 1\n");
  start_daemon();
  const std::string running = "JA ESTA RODANDO: zolt-php-fpm";
  ASSERT_TRUE(wait_until([&] { return count_of(records_of("tkphp_fpm"), running) >= 2; }));
  const pid_t first = oldest("zolt-php-fpm");
  ASSERT_GT(first, 0);

  kill_every("zolt-php-fpm");
  // seen gone at the next check, started again at once
  ASSERT_TRUE(wait_until([&] {
    const pid_t now = oldest("zolt-php-fpm");
    return now != 0 && now != first;
  }, std::chrono::seconds(8)));
  ASSERT_TRUE(wait_until([&] { return count_of(records_of("tkphp_fpm"), running) >= 3; }));

  const std::vector<log_line> mine = records_of("tkphp_fpm");
  const std::string start = "EXECUTANDO: " + kPhpFpm + " -y /var/zolt/.etc/php/7.4/fpm/php-fpm.conf";
  EXPECT_EQ(count_of(mine, start), 2);
  std::vector<long long> checks;
  for (const log_line& l : mine)
    if (l.message == running) checks.push_back(l.time_ms);
  // 5 s plus the pass's 500 ms between the checks of a running php-fpm
  EXPECT_GE(checks[1] - checks[0], 5500);
  EXPECT_LT(checks[1] - checks[0], 6300);
}

TEST_F(WebStack, HaproxyIsStartedOnceAndAgainAfterAKill) {
  if (!has_program("/usr/sbin/haproxy")) GTEST_SKIP() << "haproxy is not installed";
  install_as("/usr/sbin/haproxy", kHaproxy);
  sh("mkdir -p /var/zolt/.etc/haproxy");
  // a daemon: the shell returns at once and only the process table tells
  // whether it runs
  write_file(kHaproxyConf,
             "global\n  daemon\n  pidfile /run/zolt-haproxy.pid\n"
             "defaults\n  mode http\n  timeout connect 1s\n  timeout client 5s\n  timeout server 5s\n"
             "frontend fe\n  bind 127.0.0.1:8081\n"
             "  http-request return status 200 content-type text/plain string zolt-haproxy\n");
  start_daemon();
  ASSERT_TRUE(wait_until([] { return answers(8081, "zolt-haproxy"); }));
  const std::string running_message =
      "JA ESTA RODANDO: zolt-haproxy " + kHaproxy + " -f " + kHaproxyConf;
  // two checks that found it running: a whole 5 s in which it could have
  // been started a second time
  ASSERT_TRUE(wait_until([&] { return count_messages(read_log(), running_message) >= 2; }));
  EXPECT_EQ(pids_by_comm("zolt-haproxy").size(), 1u);

  kill_every("zolt-haproxy");
  // the executor looks again at most 5 s after its last check
  ASSERT_TRUE(wait_until([] { return answers(8081, "zolt-haproxy"); }, std::chrono::seconds(15)));
  // the new copy answers while the parent it forked from may still be on its
  // way out (or not yet reaped): one copy once that has passed
  EXPECT_TRUE(wait_until([] { return pids_by_comm("zolt-haproxy").size() == 1u; },
                         std::chrono::seconds(3)));
  EXPECT_EQ(count_messages(read_log(), "EXECUTANDO: zolt-haproxy " + kHaproxy + " -f " + kHaproxyConf), 2);
}
