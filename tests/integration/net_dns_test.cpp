// Name resolution when the system resolver fails: the fallback DNS client
// against dnsmasq on loopback, and against a server played by the test that
// answers with wrong ids, from wrong addresses, with looping, truncated or
// oversized replies. The sandbox gets its own /etc/resolv.conf (pointing at
// a loopback address where nothing listens) and /etc/hosts; the provisioning
// file's "dns_servers" points the client at loopback only.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/net_peer.h"
#include "support/sandbox.h"
#include "utils/net.h"

namespace {

using bytes = std::vector<uint8_t>;
using net_test::now_ms;

void break_system_resolver() {
  zolt_test::sh("rm -f /etc/resolv.conf /etc/hosts");
  zolt_test::write_file("/etc/resolv.conf", "nameserver 127.0.0.254\noptions timeout:1 attempts:1\n");
  zolt_test::write_file("/etc/hosts", "127.0.0.1 localhost\n");
}

int udp_bound(const char* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A DNS server on 127.0.0.2:53 whose answers the test writes: for each query
// `script` returns the datagrams to send, each from 127.0.0.2 or, when
// marked, from 127.0.0.3.
struct datagram {
  bytes data;
  bool from_other_address = false;
};
class scripted_dns {
 public:
  using script_fn = std::function<std::vector<datagram>(const bytes& query)>;
  explicit scripted_dns(script_fn script) : script_(std::move(script)) {
    fd_ = udp_bound("127.0.0.2");
    other_ = udp_bound("127.0.0.3");
    thread_ = std::thread([this] { serve(); });
  }
  ~scripted_dns() {
    stop_ = true;
    thread_.join();
    close(fd_);
    close(other_);
  }
  bool ok() const { return fd_ >= 0 && other_ >= 0; }
  int queries() const { return queries_; }
  // True when a query came in while another was still unanswered.
  bool overlapped() const { return overlapped_; }
  std::atomic<int> delay_ms{0};  // set by the test while the server runs

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++queries_;
      if (delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        uint8_t peek;
        if (recv(fd_, &peek, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) overlapped_ = true;
      }
      for (const datagram& d : script_(bytes(buf, buf + n)))
        sendto(d.from_other_address ? other_ : fd_, d.data.data(), d.data.size(), 0,
               reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  script_fn script_;
  int fd_ = -1, other_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::atomic<bool> overlapped_{false};
  std::thread thread_;
};

void put16(bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
bytes a_record(uint8_t last) {
  bytes r = {0xC0, 12};
  put16(r, 1);
  put16(r, 1);
  r.insert(r.end(), {0, 0, 0, 30});
  put16(r, 4);
  r.insert(r.end(), {127, 9, 9, last});
  return r;
}
// The reply to `q` with `count` in the answer count and `records` after the question.
bytes reply(const bytes& q, int count, const bytes& records) {
  bytes r = q;
  r[2] = 0x81;
  r[3] = 0x80;
  r[6] = static_cast<uint8_t>(count >> 8);
  r[7] = static_cast<uint8_t>(count);
  r.insert(r.end(), records.begin(), records.end());
  return r;
}

class NetDns : public ::testing::Test {
 protected:
  void SetUp() override { break_system_resolver(); }
  void TearDown() override { net_test::write_provisioning("{}"); }
};

TEST_F(NetDns, FallbackAsksDnsmasqOnLoopback) {
  if (!net_test::have_program("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed (package dnsmasq-base)";
  zolt_test::Child dnsmasq({"/bin/sh", "-c",
                            "exec dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --pid-file= "
                            "--user=root --bind-interfaces --listen-address=127.0.0.1 --port=53 "
                            "--address=/known.zolt.test/127.1.2.3 --address=/other.zolt.test/127.1.2.4 "
                            ">/tmp/zolt-net-dnsmasq.out 2>&1"});
  // the second slot is not a server: an empty slot is skipped
  net_test::write_provisioning("{\"dns_servers\": [\"127.0.0.1\", \"\", \"127.0.0.1\"]}");
  ASSERT_TRUE(zolt_test::wait_until([] {
    unsigned char a[4];
    return u_dns_resolve("known.zolt.test", a) == 0;
  }));
  char text[16] = "untouched";
  EXPECT_EQ(u_dns_resolve_text("known.zolt.test", text), 0);
  EXPECT_STREQ(text, "127.1.2.3");
  EXPECT_EQ(Utils.DNS_Resolve(" other.zolt.test ").str(), "127.1.2.4");

  const int64_t start = now_ms();
  EXPECT_EQ(Utils.DNS_Resolve("nowhere.zolt.test").str(), "");
  EXPECT_LT(now_ms() - start, 8000);
  zolt::dns::cache_entry_view v;
  ASSERT_TRUE(zolt::dns::cache_entry("nowhere.zolt.test", &v));
  EXPECT_EQ(v.ip.str(), "");
  const int64_t again = now_ms();
  EXPECT_EQ(Utils.DNS_Resolve("nowhere.zolt.test").str(), "");
  EXPECT_LT(now_ms() - again, 50) << "the cached failure needs no lookup";
  strcpy(text, "untouched");
  EXPECT_EQ(u_dns_resolve_text("nowhere.zolt.test", text), 1);
  EXPECT_STREQ(text, "untouched");
}

TEST_F(NetDns, RepliesThatAreNotTheAnswerAreIgnored) {
  net_test::write_provisioning("{\"dns_servers\": [\"127.0.0.2\"]}");
  bytes thirty;
  for (int i = 0; i < 30; ++i) {
    const bytes r = a_record(static_cast<uint8_t>(i));
    thirty.insert(thirty.end(), r.begin(), r.end());
  }
  struct {
    const char* what;
    scripted_dns::script_fn script;
    const char* expected;  // "" = no address
  } cases[] = {
      {"wrong id, wrong source, then the answer",
       [](const bytes& q) {
         bytes wrong_id = reply(q, 1, a_record(1));
         wrong_id[0] ^= 0x55;
         return std::vector<datagram>{{wrong_id}, {reply(q, 1, a_record(2)), true}, {reply(q, 1, a_record(3))}};
       },
       "127.9.9.3"},
      {"only a wrong id", [](const bytes& q) {
         bytes r = reply(q, 1, a_record(1));
         r[1] ^= 1;
         return std::vector<datagram>{{r}};
       }, ""},
      {"only from another address", [](const bytes& q) { return std::vector<datagram>{{reply(q, 1, a_record(1)), true}}; }, ""},
      {"compression loop", [](const bytes& q) {
         const uint8_t at = static_cast<uint8_t>(q.size());
         return std::vector<datagram>{{reply(q, 1, {0xC0, at})}};
       }, ""},
      {"truncated record", [](const bytes& q) {
         bytes r = reply(q, 1, a_record(1));
         r.resize(r.size() - 2);
         return std::vector<datagram>{{r}};
       }, ""},
      {"30 answers", [&](const bytes& q) { return std::vector<datagram>{{reply(q, 30, thirty)}}; }, ""},
      {"garbage", [](const bytes&) { return std::vector<datagram>{{bytes(7, 0xFF)}}; }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    scripted_dns server(c.script);
    ASSERT_TRUE(server.ok()) << "cannot bind 127.0.0.2:53";
    const std::string name = "case" + std::to_string(n++) + ".zolt.test";
    char text[16] = "";
    const int64_t start = now_ms();
    const int rc = u_dns_resolve_text(name.c_str(), text);
    EXPECT_EQ(rc, *c.expected ? 0 : 1) << c.what;
    EXPECT_STREQ(text, c.expected) << c.what;
    EXPECT_GE(server.queries(), 1) << c.what;
    EXPECT_LT(now_ms() - start, 6000) << c.what;
  }
}

// The resolver lock: two threads with names not in the cache reach the
// server one after the other.
TEST_F(NetDns, ConcurrentLookupsRunOneAfterTheOther) {
  net_test::write_provisioning("{\"dns_servers\": [\"127.0.0.2\"]}");
  scripted_dns server([](const bytes& q) { return std::vector<datagram>{{reply(q, 1, a_record(7))}}; });
  ASSERT_TRUE(server.ok());
  server.delay_ms = 300;
  std::string first, second;
  std::thread a([&] { first = Utils.DNS_Resolve("par-a.zolt.test").str(); });
  std::thread b([&] { second = Utils.DNS_Resolve("par-b.zolt.test").str(); });
  a.join();
  b.join();
  EXPECT_EQ(first, "127.9.9.7");
  EXPECT_EQ(second, "127.9.9.7");
  EXPECT_EQ(server.queries(), 2);
  EXPECT_FALSE(server.overlapped());
}

}  // namespace
