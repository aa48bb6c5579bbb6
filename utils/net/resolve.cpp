// The name cache behind ZOLT::sUtils::DNS_Resolve and the dotted-quad test.
#include "utils/net/resolve.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include "utils/clock.h"
#include "utils/net/dns.h"
#include "utils/thread.h"

const ZOLT::sUtils Utils;

namespace {

struct cache_entry {
  u_string name;
  u_string ip;
  int time = 0;
  bool refreshing = false;
};

// Entries never move (a deque keeps references on growth), so a refresh thread
// can hold an index for the life of the process.
std::mutex g_cache_lock;
std::deque<cache_entry>& cache() {
  static auto* entries = new std::deque<cache_entry>;  // lives as long as the process
  return *entries;
}

std::atomic<zolt::dns::lookup_fn> g_lookup{nullptr};

u_string lookup(const u_string& host) {
  char text[100];
  std::memset(text, 0, sizeof text);
  zolt::dns::lookup_fn fn = g_lookup.load();
  if (fn == nullptr) fn = u_dns_resolve_text;
  fn(host.c_str(), text);
  text[sizeof text - 1] = '\0';
  return u_string(text);
}

// Resolver calls and their buffers need more than a keeper's stack.
constexpr size_t kRefreshStackSize = 512 * 1024;

}  // namespace

namespace zolt {
namespace dns {

lookup_fn set_cache_lookup(lookup_fn fn) { return g_lookup.exchange(fn); }

bool cache_entry(const u_string& name, cache_entry_view* out) {
  std::lock_guard<std::mutex> hold(g_cache_lock);
  for (const auto& e : cache()) {
    if (e.name == name) {
      out->ip = e.ip;
      out->time = e.time;
      out->refreshing = e.refreshing;
      return true;
    }
  }
  return false;
}

}  // namespace dns
}  // namespace zolt

namespace ZOLT {

bool sUtils::IsIPv4(const u_string& text) {
  const std::vector<u_string> parts = text.split('.');
  if (parts.size() != 4) return false;
  for (const u_string& part : parts) {
    bool digit = false;
    for (size_t i = 0; i < part.length(); ++i) {
      const unsigned char c = static_cast<unsigned char>(part[i]);
      if (std::isalpha(c)) return false;
      if (c >= '0' && c <= '9') digit = true;
    }
    if (!digit) return false;
    // blanks and tabs, then digits; a sign or other byte ends the number
    size_t i = 0;
    while (i < part.length() && (part[i] == ' ' || part[i] == '\t')) ++i;
    long value = 0;
    for (; i < part.length() && part[i] >= '0' && part[i] <= '9'; ++i) {
      value = value * 10 + (part[i] - '0');
      if (value > 255) return false;
    }
  }
  return true;
}

u_string sUtils::DNS_Resolve(const u_string& host) const {
  u_string name = host;
  name.collapse_whitespace();
  if (name.empty()) return u_string();
  if (IsIPv4(name)) return name;
  if (name == u_string("localhost")) return u_string("127.0.0.1");

  {
    std::unique_lock<std::mutex> hold(g_cache_lock);
    std::deque<cache_entry>& entries = cache();
    for (size_t index = 0; index < entries.size(); ++index) {
      cache_entry& e = entries[index];
      if (e.name != name) continue;
      u_string ip = e.ip;
      if (!u_elapsed_s(e.time, 120)) return ip;
      // Stale: refresh behind the caller's back. The thread looks at the
      // refreshing flag while this thread still holds the cache lock, and
      // says so before its lookup.
      auto looked = std::make_shared<std::promise<void>>();
      std::future<void> seen = looked->get_future();
      const int rc = zolt::start_thread(
          [index, name, looked]() {
            std::deque<cache_entry>& all = cache();
            if (all[index].refreshing) {
              looked->set_value();
              return;
            }
            all[index].refreshing = true;
            looked->set_value();
            const u_string fresh = lookup(name);
            std::lock_guard<std::mutex> update(g_cache_lock);
            cache_entry& entry = all[index];
            if (!fresh.empty()) {
              entry.ip = fresh;
              entry.time = u_time_s();
            }
            // Cleared after a failure too, so a later request tries again.
            entry.refreshing = false;
          },
          kRefreshStackSize);
      if (rc == 0) seen.wait();
      return ip;
    }
  }

  const u_string ip = lookup(name);
  std::lock_guard<std::mutex> hold(g_cache_lock);
  cache().push_back(cache_entry{name, ip, u_time_s(), false});
  return ip;
}

}  // namespace ZOLT
