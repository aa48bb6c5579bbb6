// URL splitting for the HTTP client.
#include "utils/net/url.h"

namespace zolt {
namespace http {

bool parse_url(const u_string& url, url_parts* out) {
  const std::string& s = url.str();
  size_t i = 0;
  while (i < s.size() && s[i] != ':') out->scheme += s[i++];
  if (i < s.size()) ++i;  // the ":"
  if (s.size() - i < 2 || s[i] != '/' || s[i + 1] != '/') return false;
  i += 2;
  while (i < s.size() && s[i] != '/') {
    if (s[i] == ':') {
      ++i;
      // The character after ":" belongs to the port text whatever it is, then
      // every decimal digit that follows.
      if (i < s.size()) out->port += s[i++];
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') out->port += s[i++];
      break;
    }
    out->host += s[i++];
  }
  if (i < s.size()) out->path = u_string(s.data() + i, s.size() - i);
  if (out->port.empty()) {
    if (out->scheme == u_string("http")) out->port = "80";
    else if (out->scheme == u_string("https")) out->port = "443";
  }
  return true;
}

}  // namespace http
}  // namespace zolt
