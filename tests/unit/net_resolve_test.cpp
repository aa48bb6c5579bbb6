// The name cache behind ZOLT::sUtils::DNS_Resolve, with the lookup replaced by
// a table and time made virtual: what is answered at once, what is cached,
// when a refresh starts, and what a failed refresh leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "utils/clock.h"
#include "utils/net/resolve.h"

namespace {

using zolt::dns::cache_entry_view;

std::mutex g_lock;
std::map<std::string, std::string> g_answers;  // "" = the lookup fails
std::map<std::string, int> g_calls;

int fake_lookup(const char* host, char* out) {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_calls[host];
  auto it = g_answers.find(host);
  if (it == g_answers.end() || it->second.empty()) return 1;
  std::strcpy(out, it->second.c_str());
  return 0;
}

int calls(const std::string& host) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_calls[host];
}
void answer(const std::string& host, const std::string& ip) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_answers[host] = ip;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Every test uses names of its own: the cache lives as long as the process.
class NetResolveCache : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = zolt::dns::set_cache_lookup(fake_lookup); }
  void TearDown() override { zolt::dns::set_cache_lookup(previous_); }
  zolt::VirtualClock clock_;
  zolt::ScopedClock scoped_{clock_};
  zolt::dns::lookup_fn previous_ = nullptr;
};

TEST(NetIsIPv4, DottedQuads) {
  struct {
    const char* text;
    bool quad;
  } cases[] = {
      {"127.0.0.1", true},  {"0.0.0.0", true},    {"255.255.255.255", true}, {" 1.\t2.3.4", true},
      {"256.1.1.1", false}, {"1.2.3", false},     {"1.2.3.4.5", false},      {"1..3.4", false},
      {"a.b.c.d", false},   {"1.2.3.4a", false},  {"1.2.3.-4", true},        {"", false},
      {"1.2.3. ", false},   {"01.002.3.4", true}, {"99999999999.1.1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ZOLT::sUtils::IsIPv4(c.text), c.quad) << c.text;
}

TEST_F(NetResolveCache, AddressesAndLocalhostNeedNoLookupNorEntry) {
  cache_entry_view view;
  EXPECT_EQ(Utils.DNS_Resolve(" 10.0.0.5 ").str(), "10.0.0.5");
  EXPECT_FALSE(zolt::dns::cache_entry("10.0.0.5", &view));
  EXPECT_EQ(Utils.DNS_Resolve("localhost").str(), "127.0.0.1");
  EXPECT_FALSE(zolt::dns::cache_entry("localhost", &view));
  EXPECT_EQ(calls("localhost") + calls("10.0.0.5"), 0);
  EXPECT_EQ(Utils.DNS_Resolve(" \t\r ").str(), "");

  // not an exact "localhost", and not a quad: looked up and cached like any name
  answer("LOCALHOST", "127.0.0.7");
  answer("256.1.1.1", "");
  EXPECT_EQ(Utils.DNS_Resolve("LOCALHOST").str(), "127.0.0.7");
  EXPECT_EQ(Utils.DNS_Resolve("256.1.1.1").str(), "");
  EXPECT_EQ(calls("LOCALHOST"), 1);
  EXPECT_EQ(calls("256.1.1.1"), 1);
  EXPECT_TRUE(zolt::dns::cache_entry("LOCALHOST", &view));
}

TEST_F(NetResolveCache, WhiteSpaceIsNormalisedBeforeTheCache) {
  answer("my host", "10.1.2.3");
  EXPECT_EQ(Utils.DNS_Resolve("  my \t\r host\t").str(), "10.1.2.3");
  EXPECT_EQ(Utils.DNS_Resolve("my host").str(), "10.1.2.3");
  EXPECT_EQ(calls("my host"), 1);
}

TEST_F(NetResolveCache, FreshFor119SecondsThenRefreshedBehindTheCaller) {
  answer("fresh.test", "10.0.1.1");
  EXPECT_EQ(Utils.DNS_Resolve("fresh.test").str(), "10.0.1.1");
  answer("fresh.test", "10.0.1.2");
  clock_.advance_ms(119 * 1000);
  EXPECT_EQ(Utils.DNS_Resolve("fresh.test").str(), "10.0.1.1");
  EXPECT_EQ(calls("fresh.test"), 1) << "a fresh entry started a lookup";

  clock_.advance_ms(1000);
  EXPECT_EQ(Utils.DNS_Resolve("fresh.test").str(), "10.0.1.1") << "a stale entry answers at once";
  ASSERT_TRUE(eventually([] {
    cache_entry_view v;
    return zolt::dns::cache_entry("fresh.test", &v) && v.ip == u_string("10.0.1.2") && !v.refreshing;
  }));
  EXPECT_EQ(calls("fresh.test"), 2);
  EXPECT_EQ(Utils.DNS_Resolve("fresh.test").str(), "10.0.1.2");
  cache_entry_view v;
  ASSERT_TRUE(zolt::dns::cache_entry("fresh.test", &v));
  EXPECT_EQ(v.time, u_time_s()) << "the refresh restamps the entry";
}

TEST_F(NetResolveCache, FailuresAreCachedEmpty) {
  answer("nowhere.test", "");
  EXPECT_EQ(Utils.DNS_Resolve("nowhere.test").str(), "");
  clock_.advance_ms(60 * 1000);
  EXPECT_EQ(Utils.DNS_Resolve("nowhere.test").str(), "");
  EXPECT_EQ(calls("nowhere.test"), 1);
}

// A refresh that finds nothing keeps the old address and time but clears its
// flag, so the next request for the still-stale entry tries again and a
// later success replaces the address.
TEST_F(NetResolveCache, FailedRefreshLetsTheNextRequestTryAgain) {
  answer("flaky.test", "10.0.2.1");
  EXPECT_EQ(Utils.DNS_Resolve("flaky.test").str(), "10.0.2.1");
  cache_entry_view before;
  ASSERT_TRUE(zolt::dns::cache_entry("flaky.test", &before));
  answer("flaky.test", "");
  clock_.advance_ms(120 * 1000);
  EXPECT_EQ(Utils.DNS_Resolve("flaky.test").str(), "10.0.2.1");
  ASSERT_TRUE(eventually([] {
    cache_entry_view v;
    return calls("flaky.test") == 2 && zolt::dns::cache_entry("flaky.test", &v) && !v.refreshing;
  }));
  cache_entry_view after;
  ASSERT_TRUE(zolt::dns::cache_entry("flaky.test", &after));
  EXPECT_EQ(after.ip.str(), "10.0.2.1");
  EXPECT_EQ(after.time, before.time);

  answer("flaky.test", "10.0.2.2");
  EXPECT_EQ(Utils.DNS_Resolve("flaky.test").str(), "10.0.2.1");
  ASSERT_TRUE(eventually([] { return Utils.DNS_Resolve("flaky.test") == u_string("10.0.2.2"); }));
  EXPECT_EQ(calls("flaky.test"), 3);
}

// Many threads asking for one stale name start one refresh at a time.
TEST_F(NetResolveCache, ConcurrentRequestsShareTheCache) {
  answer("busy.test", "10.0.3.1");
  EXPECT_EQ(Utils.DNS_Resolve("busy.test").str(), "10.0.3.1");
  clock_.advance_ms(200 * 1000);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (Utils.DNS_Resolve("busy.test") != u_string("10.0.3.1")) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(eventually([] {
    cache_entry_view v;
    return zolt::dns::cache_entry("busy.test", &v) && !v.refreshing && v.time == u_time_s();
  }));
}

}  // namespace
