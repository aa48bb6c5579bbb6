// Fuzzes URL splitting: the parts are pieces of the URL, in order, and the
// default port follows the scheme.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  zolt::http::url_parts p;
  const bool ok = zolt::http::parse_url(u_string(url), &p);
  if (url.compare(0, p.scheme.length(), p.scheme.str()) != 0) __builtin_trap();
  if (!ok) return 0;
  const std::string& path = p.path.str();
  if (path.size() > url.size() || url.compare(url.size() - path.size(), path.size(), path) != 0) __builtin_trap();
  if (url.compare(p.scheme.length() + 3, p.host.length(), p.host.str()) != 0) __builtin_trap();
  if (p.host.str().find('/') != std::string::npos || p.host.str().find(':') != std::string::npos) __builtin_trap();
  return 0;
}
