// Name resolution below the cache: the system resolver with a fallback to a
// small DNS client that asks a table of up to 16 servers directly over UDP.
//
// The server table comes from the provisioning file's "dns_servers" (an array
// of dotted IPv4 texts, at most 16 used); without that key the built-in table
// is used. It is reloaded at every fallback. One process-wide lock (the
// resolver lock) is held for the whole of each u_dns_resolve, so lookups run
// one at a time.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

// 0 with "%d.%d.%d.%d" written to `out` (which holds at least 16 bytes), or 1
// with `out` untouched.
int u_dns_resolve_text(const char* host, char* out);
// 0 with the address bytes in network order in `address`, or 1.
int u_dns_resolve(const char* host, unsigned char address[4]);
// One DNS client lookup of `host` (query `type`, always 1 here) against the
// table's current server, up to three tries, advancing the server index after
// a try that failed. `out` is zeroed before each try; an answer leaves its
// address in out->sin_addr. 0 when an address was found, 1 otherwise. Called
// with the resolver lock held (u_dns_resolve does).
int u_dns_query(const char* host, int type, sockaddr_in* out);

namespace zolt {
namespace dns {

constexpr int kServerSlots = 16;
constexpr int kServerTextSize = 100;

// The table the fallback uses: the provisioning file's "dns_servers" when the
// key is there, else the built-in list. Always kServerSlots entries.
std::vector<std::string> server_table_from_settings();
// The built-in list, for installations without "dns_servers".
std::vector<std::string> builtin_server_table();

}  // namespace dns
}  // namespace zolt
