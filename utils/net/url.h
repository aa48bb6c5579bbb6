// Splitting a request URL into scheme, host, port text and path, the way the
// HTTP client reads it. Pure.
#pragma once

#include "utils/string.h"

namespace zolt {
namespace http {

struct url_parts {
  u_string scheme;  // text before the first ":"
  u_string host;    // up to the end, a "/" or a ":"
  u_string port;    // after ":": its first character and the digits after it; else the scheme default
  u_string path;    // the rest (starts with "/" in a well-formed URL), or empty
};

// False when the scheme is not followed by "//" (nothing is filled then but
// the scheme). A port missing from the URL becomes "80" for "http", "443" for
// "https" (exact, case-sensitive) and stays empty for any other scheme.
bool parse_url(const u_string& url, url_parts* out);

}  // namespace http
}  // namespace zolt
