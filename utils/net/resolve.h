// ZOLT::sUtils: cached name resolution for the HTTP client and the dotted-quad
// test.
//
// DNS_Resolve answers dotted quads and "localhost" at once, keeps every other
// name in a process-wide cache (never shrunk; failures cached as an empty
// address), serves entries under 120 s old from the cache and, for older
// ones, starts a background refresh and still answers from the cache. A
// refresh that finds nothing leaves the entry as it was but lets the next
// request try again.
#pragma once

#include "utils/string.h"

namespace ZOLT {

class sUtils {
 public:
  // Dotted IPv4 text for `host`, or empty when it cannot be resolved.
  u_string DNS_Resolve(const u_string& host) const;
  // Exactly four dot-separated parts, each with a digit, no letter, and a
  // value (blanks and tabs skipped, then digits) from 0 to 255.
  static bool IsIPv4(const u_string& text);
};

}  // namespace ZOLT

// The process-wide sUtils object.
extern const ZOLT::sUtils Utils;

namespace zolt {
namespace dns {

// The lookup behind the cache: u_dns_resolve_text unless a test installs
// another (nullptr restores it). Same contract as u_dns_resolve_text.
using lookup_fn = int (*)(const char* host, char* out);
lookup_fn set_cache_lookup(lookup_fn fn);

// What the cache holds for `name`, for tests and diagnostics. False when the
// name has no entry.
struct cache_entry_view {
  u_string ip;
  int time = 0;
  bool refreshing = false;
};
bool cache_entry(const u_string& name, cache_entry_view* out);

}  // namespace dns
}  // namespace zolt
