// The system resolver, the fallback DNS client over UDP, and its server table.
#include "utils/net/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "utils/clock.h"
#include "utils/net/dns_message.h"
#include "utils/settings.h"
#include "utils/unique_fd.h"

namespace zolt {
namespace dns {

std::vector<std::string> builtin_server_table() {
  // Public recursive resolvers, then the usual gateway addresses of home and
  // office routers, then more resolvers; the eighth slot stays empty.
  return {"8.8.8.8",      "1.1.1.1",      "8.8.4.4",        "208.67.222.222",
          "9.9.9.9",      "192.168.0.1",  "192.168.1.1",    "",
          "10.0.0.1",     "192.168.15.1", "192.168.100.1",  "149.112.112.112",
          "208.67.220.220", "4.2.2.2",    "4.2.2.1",        "1.0.0.1"};
}

std::vector<std::string> server_table_from_settings() {
  const nlohmann::json doc = read_provisioning();
  if (doc.is_object()) {
    auto it = doc.find("dns_servers");
    if (it != doc.end() && it->is_array()) {
      std::vector<std::string> table(kServerSlots);
      size_t i = 0;
      for (const auto& entry : *it) {
        if (i == table.size()) break;
        if (entry.is_string()) table[i] = entry.get<std::string>().substr(0, kServerTextSize - 1);
        ++i;
      }
      return table;
    }
  }
  return builtin_server_table();
}

}  // namespace dns
}  // namespace zolt

namespace {

std::mutex g_resolver_lock;
// The DNS client's table and the slot it asks next (under the resolver lock).
char g_servers[zolt::dns::kServerSlots][zolt::dns::kServerTextSize];
int g_server_index = 0;

void load_server_table() {
  const std::vector<std::string> table = zolt::dns::server_table_from_settings();
  for (int i = 0; i < zolt::dns::kServerSlots; ++i)
    std::snprintf(g_servers[i], sizeof g_servers[i], "%s", table[i].c_str());
  g_server_index = 0;
}

uint16_t query_id() {
  const int64_t us = zolt::clock().wall_us();
  return static_cast<uint16_t>((us % 1000000) * 1000);
}

enum class try_result { answered, no_reply };

// One try against `server`: send the query, poll for the matching reply.
try_result query_once(const char* server, const char* host, int type, sockaddr_in* out,
                      std::vector<uint8_t>& reply) {
  zolt::unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!sock.valid()) return try_result::no_reply;
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(53);
  if (inet_pton(AF_INET, server, &dest.sin_addr) != 1) return try_result::no_reply;

  uint8_t query[300];
  const int query_len = zolt::dns::build_query(host, query_id(), type, query, sizeof query);
  if (query_len < 0) return try_result::no_reply;
  if (sendto(sock.get(), query, static_cast<size_t>(query_len), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != query_len)
    return try_result::no_reply;

  u_delay_ms(1);
  for (int poll = 0; poll < 1000; ++poll) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(sock.get(), reply.data(), reply.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    // Only a datagram from the server we asked, answering our question with
    // our id, is taken; anything else is dropped and polling goes on.
    if (n > 0 && from.sin_family == AF_INET && from.sin_addr.s_addr == dest.sin_addr.s_addr &&
        from.sin_port == dest.sin_port) {
      uint8_t address[4];
      const zolt::dns::reply_result r = zolt::dns::parse_reply(
          reply.data(), static_cast<size_t>(n), query, static_cast<size_t>(query_len), address);
      if (r != zolt::dns::reply_result::mismatch) {
        sock.reset();
        if (r == zolt::dns::reply_result::answer) std::memcpy(&out->sin_addr, address, 4);
        return try_result::answered;
      }
    }
    u_delay_ms(1);
  }
  return try_result::no_reply;
}

bool system_resolve(const char* host, unsigned char address[4]) {
  std::vector<char> buffer(8192);
  hostent he{};
  hostent* result = nullptr;
  int h_err = 0;
  while (true) {
    const int rc = gethostbyname2_r(host, AF_INET, &he, buffer.data(), buffer.size(), &result, &h_err);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->h_addr_list == nullptr ||
        result->h_addr_list[0] == nullptr || result->h_length != 4)
      return false;
    std::memcpy(address, result->h_addr_list[0], 4);
    return true;
  }
}

}  // namespace

int u_dns_query(const char* host, int type, sockaddr_in* out) {
  std::vector<uint8_t> reply(65536);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::memset(out, 0, sizeof *out);
    if (g_server_index >= zolt::dns::kServerSlots) g_server_index = 0;
    const try_result r = query_once(g_servers[g_server_index], host, type, out, reply);
    if (r == try_result::answered) return out->sin_addr.s_addr != 0 ? 0 : 1;
    ++g_server_index;
  }
  return 1;
}

int u_dns_resolve(const char* host, unsigned char address[4]) {
  if (host == nullptr) return 1;
  std::lock_guard<std::mutex> hold(g_resolver_lock);
  if (std::strcmp(host, "127.0.0.1") == 0 || std::strcmp(host, "localhost") == 0) {
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::memcpy(address, loopback, 4);
    return 0;
  }
  if (system_resolve(host, address)) return 0;

  load_server_table();
  // A query's tries wrap the index past the last slot back to the first, so
  // the index alone need not reach the end: at most one query per slot.
  for (int round = 0; round < zolt::dns::kServerSlots && g_server_index < zolt::dns::kServerSlots;
       ++round) {
    sockaddr_in found{};
    u_dns_query(host, zolt::dns::kTypeA, &found);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&found.sin_addr);
    if (bytes[0] != 0) {
      std::memcpy(address, bytes, 4);
      return 0;
    }
    ++g_server_index;
  }
  return 1;
}

int u_dns_resolve_text(const char* host, char* out) {
  unsigned char address[4] = {0, 0, 0, 0};
  if (u_dns_resolve(host, address) != 0) return 1;
  std::snprintf(out, 16, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
  return 0;
}
