// ZOLT::HttpClient against node's http server and against hostile peers
// played by the test: request heads as a real server parses them, bodies
// with and without Content-Length, text and non-text types, heads split at
// every byte, bad line ends, endless and broken heads, silent servers, a reply
// trickled past the whole request's deadline and a 10 MB body. Loopback only, inside the sandbox.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "fixtures/net_peer.h"
#include "support/sandbox.h"
#include "utils/net.h"

namespace {

using net_test::now_ms;
using net_test::scripted_peer;

// Fixture for every test below: `SetUp` asserts that `net_test::start_timers` succeeds, and a
// fatal failure there keeps the test body from running.
class NetHttp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net_test::start_timers()); }
};

// ---- node's http server ---------------------------------------------------

class NetHttpNode : public NetHttp {
 protected:
  // Runs once before the first `NetHttpNode` test. When node is missing, `server_` stays null and
  // each test skips instead of failing.
  static void SetUpTestSuite() {
    if (!net_test::have_program("node")) return;
    port_ = net_test::free_port();
    server_ = new zolt_test::Child({"/bin/sh", "-c",
                                    "exec node " + std::string(ZOLT_SOURCE_DIR) +
                                        "/tests/fixtures/net/http_server.js " + std::to_string(port_) +
                                        " >/tmp/zolt-net-node.out 2>&1"});
    // If nothing ever listens on the chosen port, the child is deleted and `server_` is reset to
    // null, which `SetUp` turns into a skip.
    if (!net_test::wait_for_port(port_)) {
      delete server_;
      server_ = nullptr;
    }
  }
  // Runs once after the last `NetHttpNode` test. Resetting to null matches the null check that
  // `SetUp` relies on.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The base `SetUp` runs first, so the timer check still applies before the skip for a missing
  // server.
  void SetUp() override {
    NetHttp::SetUp();
    if (server_ == nullptr) GTEST_SKIP() << "node is not installed or its server did not start";
  }
  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  static zolt_test::Child* server_;
  static int port_;
};
zolt_test::Child* NetHttpNode::server_ = nullptr;
int NetHttpNode::port_ = 0;

// The raw header pairs node saw, as "Name: value" lines in order.
std::vector<std::string> header_lines(const nlohmann::json& echo) {
  std::vector<std::string> lines;
  const auto& raw = echo.at("headers");
  // The `i + 1 < size` bound drops a trailing name that has no value, so an odd-sized array cannot
  // read past its end.
  for (size_t i = 0; i + 1 < raw.size(); i += 2)
    lines.push_back(raw[i].get<std::string>() + ": " + raw[i + 1].get<std::string>());
  return lines;
}

// The body's keys come out sorted (a, waitQrCode, webhook) with ", " and ": " separators. Counting
// that text gives 1+3+2+1+2+12+2+5+2+9+2+12+1 = 54 bytes, the Content-Length expected below.
TEST_F(NetHttpNode, PostJsonSendsThePostHead) {
  ZOLT::HttpClient c;
  c.AddHeader("Authorization", "Bearer abc");
  c.AddHeader("X-Nome", "Jo\xE3o");  // ISO-8859-1 in, UTF-8 on the wire
  const nlohmann::json body = {{"webhook", "http://x/y"}, {"waitQrCode", false}, {"a", 1}};
  const u_string answer = c.PostJson(url("/echo"), body);
  ASSERT_EQ(c.statusCode, 200) << c.lastError.str();
  const nlohmann::json echo = nlohmann::json::parse(answer.str());
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["url"], "/echo");
  // The request goes out as HTTP/1.0 even though node answers with an HTTP/1.1 status line, as the
  // `headerLines` check shows.
  EXPECT_EQ(echo["version"], "1.0");
  const std::string sent = "{\"a\": 1, \"waitQrCode\": false, \"webhook\": \"http://x/y\"}";
  EXPECT_EQ(echo["body"], sent);
  // The POST head has a fixed order (Host without a port, then the client's own User-Agent,
  // Content-Type and Content-Length), with added headers after them in the order they were added.
  EXPECT_EQ(header_lines(echo),
            (std::vector<std::string>{"Host: 127.0.0.1", "User-Agent: zolt-http-client",
                                      "Content-Type: application/x-www-form-urlencoded",
                                      "Content-Length: 54",
                                      "Authorization: Bearer abc",
                                      // node reads header bytes as ISO-8859-1: the two UTF-8
                                      // bytes C3 A3 come back as two characters
                                      "X-Nome: Jo\xC3\x83\xC2\xA3o"}));
  EXPECT_EQ(c.contentType.str(), "application/json; charset=utf-8");
  EXPECT_EQ(c.ContentLength, static_cast<int>(answer.length()));
  EXPECT_EQ(c.ip.str(), "127.0.0.1");
  EXPECT_EQ(c.path.str(), "/echo");
  ASSERT_FALSE(c.headerLines.empty());
  EXPECT_EQ(c.headerLines[0].str(), "HTTP/1.1 200 OK");
  // `rawHeader` keeps the head together with its terminating blank line, so its last four bytes
  // are CR LF CR LF.
  EXPECT_EQ(c.rawHeader.str().substr(c.rawHeader.length() - 4), "\r\n\r\n");
}

// GET and DELETE share a different head from POST: Host carries the port, the User-Agent has a
// version suffix, and Accept is present. The PUT through `Request` then shows that an explicit
// length and type put Content-Length last.
TEST_F(NetHttpNode, MethodsSendTheGeneralHead) {
  for (const char* method : {"GET", "DELETE"}) {
    ZOLT::HttpClient c;
    c.AddHeader("X-A", "1");
    const u_string answer = std::string(method) == "GET" ? c.Get(url("/echo?plain")) : c.Delete(url("/echo?plain"));
    ASSERT_EQ(c.statusCode, 200) << method << " " << c.lastError.str();
    const nlohmann::json echo = nlohmann::json::parse(answer.str());
    EXPECT_EQ(echo["method"], method);
    EXPECT_EQ(header_lines(echo),
              (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(port_),
                                        "User-Agent: zolt-http-client/1.0", "Accept: */*", "X-A: 1"}))
        << method;
  }
  ZOLT::HttpClient c;
  const char body[] = "k=v&x=1";
  const u_string answer = c.Request("PUT", url("/echo?plain"), 7, body, "application/x-www-form-urlencoded");
  const nlohmann::json echo = nlohmann::json::parse(answer.str());
  EXPECT_EQ(echo["body"], "k=v&x=1");
  EXPECT_EQ(header_lines(echo).back(), "Content-Length: 7");
}

// Each block uses a fresh client so that fields from one reply cannot carry into the next check.
// "hello text" is 10 bytes, matching the Content-Length of 10.
TEST_F(NetHttpNode, BodiesByTypeAndLength) {
  {
    ZOLT::HttpClient c;
    EXPECT_EQ(c.Get(url("/text")).str(), "hello text");
    EXPECT_EQ(c.ContentLength, 10);
  }
  {
    ZOLT::HttpClient c;
    // "/stream" sends no Content-Length, so the body is read until the server closes and
    // `ContentLength` stays 0.
    EXPECT_EQ(c.Get(url("/stream")).str(), "{\"part\":\"one\",\"two\":2}") << "read until the close";
    EXPECT_EQ(c.statusCode, 201);
    EXPECT_EQ(c.ContentLength, 0);
  }
  {
    ZOLT::HttpClient c;
    // Seeding `lastError` shows that an image/png reply yields an empty body without writing any
    // error text.
    c.lastError = "before";
    EXPECT_EQ(c.Get(url("/png")).str(), "");
    EXPECT_EQ(c.statusCode, 200);
    EXPECT_EQ(c.contentType.str(), "image/png");
    EXPECT_EQ(c.lastError.str(), "before") << "a non-text body is no failure";
  }
  {
    ZOLT::HttpClient c;
    c.timeout = 1000;
    EXPECT_EQ(c.Head(url("/text")).str(), "");
    EXPECT_EQ(c.statusCode, 200);
    EXPECT_EQ(c.ContentLength, 10);
  }
  {
    ZOLT::HttpClient c;
    // A 404 still returns its body, and the status is reported separately in `statusCode`.
    EXPECT_EQ(c.Get(url("/missing")).str(), "not found");
    EXPECT_EQ(c.statusCode, 404);
  }
}

// ---- failures before any response ----------------------------------------

TEST_F(NetHttp, UrlAndConnectFailures) {
  ZOLT::HttpClient bad;
  bad.lastError = "kept";
  EXPECT_EQ(bad.Post("127.0.0.1:80/x", "body").str(), "");
  EXPECT_EQ(bad.lastError.str(), "kept");
  EXPECT_EQ(bad.ip.str(), "") << "no lookup, no connection";

  ZOLT::HttpClient refused;
  // A free port has no listener, so the connect is refused. The expected text is the ISO-8859-1
  // prefix (byte E3) followed by `strerror(ECONNREFUSED)`.
  EXPECT_EQ(refused.Get("http://127.0.0.1:" + std::to_string(net_test::free_port()) + "/").str(), "");
  EXPECT_EQ(refused.lastError.str(), std::string("Erro de conex\xE3o: ") + std::strerror(ECONNREFUSED));
}

// ---- hostile peers -------------------------------------------------------

struct exchange {
  // Holds one GET's outcome: the returned body, the client with its fields after the call, and the
  // elapsed milliseconds.
  u_string body;
  ZOLT::HttpClient client;
  int64_t ms = 0;
};

// Runs a GET against a peer that plays `script` after reading the request.
void get_from(const std::function<void(int fd)>& script, exchange* x, int timeout = 3000) {
  scripted_peer peer([&](int fd) {
    net_test::read_request_head(fd);
    script(fd);
  });
  x->client.timeout = timeout;
  const int64_t start = now_ms();
  x->body = x->client.Get("http://127.0.0.1:" + std::to_string(peer.port()) + "/");
  x->ms = now_ms() - start;
}

// Its lengths are 17 for the status line, 26 for Content-Type, 19 for Content-Length and 2 for the
// blank line, 64 bytes in all. Several expected error texts below are built from these counts.
const std::string kHead = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n";

// Each byte goes out in its own send with a 2 ms gap. `rawHeader` equal to `kHead` shows that no
// byte is lost or doubled across receives.
TEST_F(NetHttp, HeadSplitAtEveryByte) {
  exchange x;
  get_from([](int fd) {
    for (char c : kHead + "hello") {
      send(fd, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }, &x);
  EXPECT_EQ(x.body.str(), "hello");
  EXPECT_EQ(x.client.statusCode, 200);
  EXPECT_EQ(x.client.rawHeader.str(), kHead);
}

// Every CR ends one packet and its LF starts the next, including the blank line that ends the
// head. The head is accepted anyway.
TEST_F(NetHttp, CrAtAPacketBoundaryIsAccepted) {
  exchange x;
  get_from([](int fd) {
    net_test::send_all(fd, "HTTP/1.0 200 OK\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    net_test::send_all(fd, "\nContent-Type: text/plain\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    net_test::send_all(fd, "\n\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    net_test::send_all(fd, "\nhi");
  }, &x);
  EXPECT_EQ(x.body.str(), "hi");
  EXPECT_EQ(x.client.statusCode, 200);
  EXPECT_EQ(x.client.contentType.str(), "text/plain");
}

// Each case uses a 500 ms read timeout, and only the start of `lastError` is compared. For
// example, "HTTP/1.0 200 OK\rX\n\r\n" is 20 bytes with the CR at index 15, so the error names
// readCount 20 and i=16 for the X. The mid-head close reports 17 + 10 = 27 bytes.
TEST_F(NetHttp, BrokenHeadsFailWithTheirText) {
  struct {
    const char* what;
    std::function<void(int)> script;
    std::string error_prefix;
    int64_t max_ms;
  } cases[] = {
      {"CR not followed by LF", [](int fd) { net_test::send_all(fd, "HTTP/1.0 200 OK\rX\n\r\n"); },
       "Erro no fim de linha durente leitura do header. readCount: 20 i=16", 5000},
      {"CR then X in the next packet",
       [](int fd) {
         net_test::send_all(fd, "HTTP/1.0 200 OK\r");
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         net_test::send_all(fd, "X\n\r\n");
       },
       "Erro no fim de linha durente leitura do header. readCount: 4 i=0", 5000},
      {"closes mid-head",
       [](int fd) { net_test::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Ty"); },
       "Erro reading headers. readTotalCount: 27 lastRecvLen: -1 HasError in TcpClient: ", 5000},
      {"accepts and never answers", [](int fd) { net_test::read_some(fd, 3000); },
       "Empty response. lastRecvLen: 0. Not recv headers HasError in TcpClient: t.timeout: 500 Read timeout",
       5000},
      {"endless head",
       [](int fd) {
         // Up to 64 sends of 64 KiB each, 4 MiB in all, stopping early once a send fails. The byte
         // count therefore varies, which is why only the error's prefix is fixed.
         const std::string chunk(65536, 'h');
         for (int i = 0; i < 64 && net_test::send_all(fd, chunk); ++i) {
         }
       },
       "Erro reading headers. readTotalCount: ", 10000},
  };
  for (const auto& c : cases) {
    exchange x;
    get_from(c.script, &x, 500);
    EXPECT_EQ(x.body.str(), "") << c.what;
    EXPECT_EQ(x.client.lastError.str().substr(0, c.error_prefix.size()), c.error_prefix) << c.what;
    EXPECT_LT(x.ms, c.max_ms) << c.what;
  }
}

// The read timeout is 300 ms, yet the test expects the call to end between 10 and 14 s. The wait
// for the rest of the head is therefore bounded by something other than `timeout`, and
// `readTotalCount` 17 is the status line alone.
TEST_F(NetHttp, HeadThenSilenceEndsAfterTheHeadTimeout) {
  exchange x;
  get_from([](int fd) {
    net_test::send_all(fd, "HTTP/1.0 200 OK\r\n");
    net_test::read_some(fd, 15000);
  }, &x, 300);
  EXPECT_EQ(x.client.lastError.str().rfind("Erro reading headers. readTotalCount: 17", 0), 0u)
      << x.client.lastError.str();
  EXPECT_GE(x.ms, 10000);
  EXPECT_LT(x.ms, 14000);
}

// A peer that trickles its reply a byte at a time, each well within the
// read's own bound, is held to the whole request's deadline: the head or the
// body still coming at the deadline ends the request, long before the peer
// would have finished. A reply that comes whole in time is untouched.
TEST_F(NetHttp, TrickledReplyEndsAtTheWholeRequestsDeadline) {
  // At 200 ms a byte, the trickled head plus "hello" (69 bytes) would take about 13.8 s and the
  // 40-byte body about 8 s. Both are far past `requestTimeout` of 2000 ms, while each byte arrives
  // well inside the 3000 ms read timeout.
  const std::string slow_body(40, 'b');
  const std::string slow_body_head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                     std::to_string(slow_body.size()) + "\r\n\r\n";
  struct {
    const char* what;
    std::string at_once;   // sent at once
    std::string trickled;  // then a byte every 200 ms
    bool ends_early;
    std::string body;
  } cases[] = {
      {"head trickled", "", kHead + "hello", true, ""},
      {"body trickled", slow_body_head, slow_body, true, ""},
      {"whole reply in time", kHead, "hello", false, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> peer_done{false};
    exchange x;
    x.client.requestTimeout = 2000;
    get_from(
        [&](int fd) {
          net_test::send_all(fd, c.at_once);
          for (char ch : c.trickled) {
            // The in-time case sends its 5 bytes at 20 ms each, about 100 ms in all, far inside
            // the request deadline.
            std::this_thread::sleep_for(std::chrono::milliseconds(c.ends_early ? 200 : 20));
            // A failed send means the client has closed, so the peer returns without setting
            // `peer_done`. A false flag then shows the client gave up first.
            if (send(fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
          }
          peer_done.store(true);
        },
        &x, 3000);
    if (c.ends_early) {
      EXPECT_NE(x.client.lastError.str().find("Request timeout"), std::string::npos)
          << x.client.lastError.str();
      EXPECT_FALSE(peer_done.load()) << "the client waited for the whole trickle";
      EXPECT_LT(x.ms, 4000);
    } else {
      EXPECT_EQ(x.body.str(), c.body) << x.client.lastError.str();
    }
  }
}

// The head and body arrive in separate receives. The body is still returned, but `lastError`
// records readCount and the head-end index as both 64, the length of `kHead`, meaning the first
// receive held the head only.
TEST_F(NetHttp, BodyInItsOwnReceiveIsReadButNoted) {
  exchange x;
  get_from([](int fd) {
    net_test::send_all(fd, kHead);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    net_test::send_all(fd, "hello");
  }, &x);
  EXPECT_EQ(x.body.str(), "hello");
  EXPECT_EQ(x.client.lastError.str(),
            "Tamanho do dado e header inconsistentes [777]: readCount: " + std::to_string(kHead.size()) +
                " headerEndTextCharIndex: " + std::to_string(kHead.size()) + " ContentLength: 5");
}

// Each receive is taken by the length it read: a shorter read after a longer
// one leaves nothing of the longer behind, and a zero byte does not end it.
TEST_F(NetHttp, BodyReadsOfFallingSizeAndAZeroByteAreTakenByLength) {
  // `second` is built with an explicit length of 3 so that the NUL stays inside it. The reads fall
  // from 3000 bytes to 3 to 1, and the body is 3004 bytes in all.
  const std::string first(3000, 'a'), second = std::string("b\0b", 3), third = "c";
  const std::string body = first + second + third;
  exchange x;
  get_from([&](int fd) {
    net_test::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + first);
    for (const std::string* part : {&second, &third}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      net_test::send_all(fd, *part);
    }
  }, &x);
  EXPECT_EQ(x.body.str(), body) << x.client.lastError.str();
}

// Ten 1 MiB chunks, each with its first byte set to the chunk's digit. Offset `9 << 20` is the
// first byte of the tenth chunk, so it must be '9', and the last byte must be a plain 'b'.
TEST_F(NetHttp, TenMegabyteBody) {
  constexpr int size = 10 * 1024 * 1024;
  exchange x;
  get_from([](int fd) {
    net_test::send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(size) + "\r\n\r\n");
    std::string chunk(1 << 20, 'b');
    for (int i = 0; i < 10; ++i) {
      chunk[0] = static_cast<char>('0' + i);
      net_test::send_all(fd, chunk);
    }
  }, &x);
  ASSERT_EQ(x.body.length(), static_cast<size_t>(size)) << x.client.lastError.str();
  EXPECT_EQ(x.body[9 << 20], '9');
  EXPECT_EQ(x.body[size - 1], 'b');
}

// ---- HTTPS ----------------------------------------------------------------

TEST_F(NetHttp, HttpsGetThroughTheConfiguredCa) {
  if (!net_test::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  const std::string d = "/tmp/zolt-net-https";
  ASSERT_EQ(zolt_test::sh(
                "set -e; rm -rf " + d + "; mkdir -p " + d + "; cd " + d +
                "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
                " -subj /CN=zolt-https-ca >/dev/null 2>&1"
                "; openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
                " >/dev/null 2>&1; printf 'subjectAltName=DNS:127.0.0.1,IP:127.0.0.1\\n' > ext.cnf"
                "; openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem"
                " -days 2 -extfile ext.cnf >/dev/null 2>&1; printf 'seguro' > page.txt"),
            0);
  net_test::write_provisioning("{\"tls_ca_file\": \"" + d + "/ca.pem\"}");
  const int port = net_test::free_port();
  zolt_test::Child server({"/bin/sh", "-c",
                           "cd " + d + " && exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                               " -cert srv.pem -key srv.key -WWW -quiet >s_server.out 2>&1"});
  ASSERT_TRUE(net_test::wait_for_port(port));
  ZOLT::HttpClient c;
  // `SetTlsHostName` is called before the request. The second client, which skips it, fails while
  // creating the TLS instance.
  c.SetTlsHostName();
  c.timeout = 1000;
  EXPECT_EQ(c.Get("https://127.0.0.1:" + std::to_string(port) + "/page.txt").str(), "seguro")
      << c.lastError.str();
  EXPECT_EQ(c.statusCode, 200);

  ZOLT::HttpClient no_flag;  // the TLS set-up needs the host-name flag
  EXPECT_EQ(no_flag.Get("https://127.0.0.1:" + std::to_string(port) + "/page.txt").str(), "");
  EXPECT_EQ(no_flag.lastError.str(), "Erro de conex\xE3o: Erro criando instancia SSL: ");
  // Resets provisioning so that the CA path does not reach later tests in this fixture, which has
  // no `TearDown` of its own.
  net_test::write_provisioning("{}");
}

}  // namespace
