// The socket layer and ZOLT::TcpClient against peers on loopback: refused
// connects, short and failing sends, silent and closing peers, the "Read"
// time-out, pieced writes, and TLS against openssl s_server with a
// self-signed certificate (refused) and with a CA the test configures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "fixtures/net_peer.h"
#include "support/sandbox.h"
#include "utils/log/test_sink.h"
#include "utils/net.h"

namespace {

using net_test::now_ms;
using net_test::scripted_peer;

class NetTcp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net_test::start_timers()) << "the timer pool does not run"; }
};

TEST_F(NetTcp, ConnectToAClosedPortFailsAtOnceWithTheSystemText) {
  const int port = net_test::free_port();
  char error_text[u_tcp_error_text_size] = "old";
  const int64_t start = now_ms();
  EXPECT_EQ(u_tcp_connect("127.0.0.1", port, 10, error_text), -1);
  EXPECT_STREQ(error_text, std::strerror(ECONNREFUSED));

  ZOLT::TcpClient t;
  EXPECT_EQ(t.Connect("127.0.0.1", port, 10), 1);
  EXPECT_EQ(t.lastError.str(), std::strerror(ECONNREFUSED));
  EXPECT_TRUE(t.HasError());
  EXPECT_EQ(t.Socket(), -1);
  EXPECT_LT(now_ms() - start, 2000);
}

TEST_F(NetTcp, SendAndReceiveLoops) {
  std::string received;
  {
    scripted_peer peer([&](int fd) {
      received = net_test::read_some(fd, 2000);
      net_test::send_all(fd, "reply");
      shutdown(fd, SHUT_WR);
      net_test::read_some(fd, 2000);
    });
    const int fd = u_tcp_connect("127.0.0.1", peer.port(), 0, nullptr);
    ASSERT_GE(fd, 0);
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(u_tcp_send(fd, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    shutdown(fd, SHUT_WR);
    u_tcp_set_nonblock(fd, 1);
    char buf[64] = {};
    EXPECT_EQ(u_tcp_recv_nb(fd, buf, sizeof buf - 1, 3000), 5);
    EXPECT_STREQ(buf, "reply");
    EXPECT_EQ(u_tcp_recv_nb(fd, buf, sizeof buf, 3000), -1) << "the peer closed";
    EXPECT_EQ(u_tcp_recv_nb(fd, buf, sizeof buf, -1), 0) << "no attempt at all";
    u_tcp_close(fd);
    ASSERT_EQ(received.size(), big.size());
    EXPECT_EQ(received, big);
  }
}

TEST_F(NetTcp, SilentPeerAndResetPeer) {
  scripted_peer peer([](int fd) {
    net_test::read_some(fd, 400);  // silent for a while, then a reset
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  const int fd = u_tcp_connect("127.0.0.1", peer.port(), 0, nullptr);
  ASSERT_GE(fd, 0);
  u_tcp_set_nonblock(fd, 1);
  char buf[16];
  const int64_t start = now_ms();
  EXPECT_EQ(u_tcp_recv_nb(fd, buf, sizeof buf, 100), 0);
  EXPECT_GE(now_ms() - start, 100);
  ASSERT_TRUE(zolt_test::wait_until([&] { return u_tcp_recv_nb(fd, buf, sizeof buf, 10) == -1; }));
  // the connection is reset: sending fails without a SIGPIPE ending the test
  EXPECT_EQ(u_tcp_send(fd, "abc", 3), -1);
  u_tcp_close(fd);
}

TEST_F(NetTcp, SendWithoutProgressGivesUpAfterItsBudget) {
  // the peer reads nothing until the sender has given up
  std::atomic<bool> done{false};
  scripted_peer peer([&](int) {
    zolt_test::wait_until([&] { return done.load(); }, std::chrono::seconds(20));
  });
  const int fd = u_tcp_connect("127.0.0.1", peer.port(), 0, nullptr);
  ASSERT_GE(fd, 0);
  u_tcp_set_nonblock(fd, 1);
  const int size = 1 << 20;
  std::string data(size, 'z');
  int rc = 0;
  const int64_t start = now_ms();
  for (int i = 0; i < 64 && rc >= 0; ++i) rc = u_tcp_send(fd, data.data(), size);
  EXPECT_EQ(rc, -2);
  EXPECT_GE(now_ms() - start, 2000);
  done = true;
  u_tcp_close(fd);
}

TEST_F(NetTcp, ClientWritesInPiecesAndReadsText) {
  std::string received;
  scripted_peer peer([&](int fd) {
    received = net_test::read_some(fd, 1000);
    net_test::send_all(fd, "hello client");
    net_test::read_some(fd, 3000);
  });
  ZOLT::TcpClient t;
  t.SetNonBlocking(1);
  ASSERT_EQ(t.Connect(u_string("127.0.0.1"), peer.port(), 100), 0);
  std::string data(10000, 'q');
  data[4095] = 'A';
  data[4096] = 'B';
  data[9999] = 'C';
  EXPECT_EQ(t.Write(data.data(), static_cast<int>(data.size())), 10000);
  EXPECT_FALSE(t.HasError());
  EXPECT_EQ(t.ReadText().str(), "hello client");
  EXPECT_EQ(t.lastRecvLen, 12);
  t.Close();
  EXPECT_EQ(t.Socket(), -1);
  EXPECT_EQ(received, data);
}

// A silent peer: Read with a 1000 ms timer on a 200-attempt inner loop keeps
// trying until the timer expires, then reports "Read timeout" once.
TEST_F(NetTcp, ReadTimesOutOnASilentPeer) {
  scripted_peer peer([](int fd) { net_test::read_some(fd, 3000); });
  ZOLT::TcpClient t;
  t.SetNonBlocking(1);
  t.SetTimeout(200);
  ASSERT_EQ(t.Connect("127.0.0.1", peer.port(), 100), 0);
  zolt::scoped_log_capture log;
  char buf[32];
  const int64_t start = now_ms();
  EXPECT_EQ(t.Read(buf, sizeof buf, 1000), 0);
  EXPECT_GE(now_ms() - start, 1000);
  EXPECT_TRUE(t.HasError());
  EXPECT_EQ(t.lastError.str(), "Read timeout");
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, zolt::sev_error);
  EXPECT_EQ(records[0].function, "int ZOLT::TcpClientController::Read(char*, int, int)");
  EXPECT_EQ(records[0].message, "Read timeout");

  // time-out 0: one attempt, no timer, no record
  log.clear();
  t.lastError = "";
  EXPECT_EQ(t.Read(buf, sizeof buf, 0), 0);
  EXPECT_FALSE(t.HasError());
  EXPECT_TRUE(log.records().empty());

  // stop-on-empty-read: one silent inner loop, then back before the timer
  t.SetStopOnEmptyRead();
  const int64_t again = now_ms();
  EXPECT_EQ(t.Read(buf, sizeof buf, 5000), 0);
  EXPECT_LT(now_ms() - again, 2000);
  EXPECT_FALSE(t.HasError());
  EXPECT_TRUE(log.records().empty());
}

// ---- TLS ------------------------------------------------------------------

const std::string kTlsDir = "/tmp/zolt-net-tls";

// A CA, a server certificate it signs for zolt-test.local, a self-signed
// server certificate for the same name, and three certificates the CA signs
// for the address 127.0.0.1 (each with the address as its common name).
bool make_certificates() {
  const std::string d = kTlsDir;
  return zolt_test::sh(
             "set -e; rm -rf " + d + "; mkdir -p " + d + "; cd " + d +
             "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
             " -subj /CN=zolt-test-ca >/dev/null 2>&1"
             "; openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr"
             " -subj /CN=zolt-test.local >/dev/null 2>&1"
             "; printf 'subjectAltName=DNS:zolt-test.local\\n' > ext.cnf"
             "; openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem"
             " -days 2 -extfile ext.cnf >/dev/null 2>&1"
             "; openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2"
             " -subj /CN=zolt-test.local -addext subjectAltName=DNS:zolt-test.local >/dev/null 2>&1"
             // for the address 127.0.0.1: listed as an iPAddress entry (among
             // others), another address only, and the address as text only
             "; for c in 'ip:IP:192.0.2.9,IP:127.0.0.1,DNS:zolt-test.local' 'otherip:IP:127.0.0.2'"
             " 'textip:DNS:127.0.0.1'; do n=${c%%:*}; printf 'subjectAltName=%s\\n' \"${c#*:}\" > $n.cnf"
             "; openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=127.0.0.1"
             " >/dev/null 2>&1; openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
             " -out $n.pem -days 2 -extfile $n.cnf >/dev/null 2>&1; done") == 0;
}

class NetTls : public NetTcp {
 protected:
  void SetUp() override {
    NetTcp::SetUp();
    if (!net_test::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(make_certificates());
  }
  void TearDown() override { net_test::write_provisioning("{}"); }

  // openssl s_server answering each line reversed, with the given key pair.
  zolt_test::Child serve(const std::string& cert, const std::string& key, int port) {
    zolt_test::Child c({"/bin/sh", "-c",
                        "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                            kTlsDir + "/" + cert + " -key " + kTlsDir + "/" + key +
                            " -rev -quiet >" + kTlsDir + "/s_server.out 2>&1"});
    EXPECT_TRUE(net_test::wait_for_port(port));
    return c;
  }

  // Connects a TLS client; 0 or 1 like Connect.
  int connect(ZOLT::TcpClient& t, int port, const char* name, bool host_flag = true) {
    if (host_flag) t.SetTlsHostName();
    t.SetTlsServerName(name);
    t.SetTimeout(3000);
    t.EnableTls();
    return t.Connect("127.0.0.1", port, 100);
  }
};

TEST_F(NetTls, ServerSignedByTheConfiguredCaIsAcceptedBothWays) {
  net_test::write_provisioning("{\"tls_ca_file\": \"" + kTlsDir + "/ca.pem\"}");
  const int port = net_test::free_port();
  zolt_test::Child server = serve("srv.pem", "srv.key", port);
  ZOLT::TcpClient t;
  ASSERT_EQ(connect(t, port, "zolt-test.local"), 0) << t.lastError.str();
  EXPECT_EQ(t.WriteText("zolt tls\n"), 9);
  EXPECT_FALSE(t.HasError());
  u_string answer;
  ASSERT_TRUE(zolt_test::wait_until([&] {
    answer += t.ReadText();
    return answer.contains("slt tloz");
  }, std::chrono::seconds(10))) << answer.str();
  t.Close();
}

TEST_F(NetTls, UnverifiedServersAreRefused) {
  const int port = net_test::free_port();
  struct {
    const char* what;
    std::string provisioning;
    const char* cert;
    const char* key;
    const char* name;
    bool host_flag;
  } cases[] = {
      {"self-signed, no CA configured", "{}", "self.pem", "self.key", "zolt-test.local", true},
      {"signed, CA not configured", "{}", "srv.pem", "srv.key", "zolt-test.local", true},
      {"signed, other name", "{\"tls_ca_file\": \"" + kTlsDir + "/ca.pem\"}", "srv.pem", "srv.key",
       "other.local", true},
      {"host-name flag not set", "{\"tls_ca_file\": \"" + kTlsDir + "/ca.pem\"}", "srv.pem", "srv.key",
       "zolt-test.local", false},
      // not read, and not waited on: a FIFO without a writer
      {"CA file a FIFO", "{\"tls_ca_file\": \"" + kTlsDir + "/ca.fifo\"}", "srv.pem", "srv.key",
       "zolt-test.local", true},
  };
  ASSERT_EQ(mkfifo((kTlsDir + "/ca.fifo").c_str(), 0644), 0);
  for (const auto& c : cases) {
    net_test::write_provisioning(c.provisioning);
    zolt_test::Child server = serve(c.cert, c.key, port);
    ZOLT::TcpClient t;
    EXPECT_EQ(connect(t, port, c.name, c.host_flag), 1) << c.what;
    EXPECT_EQ(t.lastError.str().rfind("Erro criando instancia SSL: ", 0), 0u) << c.what << ": " << t.lastError.str();
    EXPECT_TRUE(t.HasError()) << c.what;
    EXPECT_EQ(t.Socket(), -1) << c.what;
    server.kill_and_wait();
  }
}

// A host given as an address is matched against the certificate's
// subjectAltName iPAddress entries only, as mainstream clients do; no SNI is
// sent for it.
TEST_F(NetTls, AddressHostNeedsTheAddressAmongTheIpEntries) {
  net_test::write_provisioning("{\"tls_ca_file\": \"" + kTlsDir + "/ca.pem\"}");
  const int port = net_test::free_port();
  const struct {
    const char* cert;
    bool accepted;
  } cases[] = {{"ip", true}, {"otherip", false}, {"textip", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    zolt_test::Child server = serve(std::string(c.cert) + ".pem", std::string(c.cert) + ".key", port);
    ZOLT::TcpClient t;
    if (c.accepted) {
      ASSERT_EQ(connect(t, port, "127.0.0.1"), 0) << t.lastError.str();
      EXPECT_EQ(t.WriteText("ip ok\n"), 6);
      u_string answer;
      EXPECT_TRUE(zolt_test::wait_until([&] {
        answer += t.ReadText();
        return answer.contains("ko pi");
      }, std::chrono::seconds(10))) << answer.str();
    } else {
      EXPECT_EQ(connect(t, port, "127.0.0.1"), 1);
      EXPECT_EQ(t.lastError.str().rfind("Erro criando instancia SSL: ", 0), 0u) << t.lastError.str();
      EXPECT_NE(t.lastError.str().find("CN"), std::string::npos) << t.lastError.str();
      EXPECT_EQ(t.Socket(), -1);
    }
    t.Close();
    server.kill_and_wait();
  }
}

}  // namespace
