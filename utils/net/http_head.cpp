// Incremental reading of an HTTP response head.
#include "utils/net/http_head.h"

namespace zolt {
namespace http {

// Only the bytes A to Z change, by adding 32; every other byte, UTF-8 included, passes unchanged.
u_string lower_ascii(const u_string& text) {
  std::string s = text.str();
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return u_string(std::move(s));
}

// The name is the text before the first colon, lower-cased but not trimmed, and a line with no
// colon is wholly the name with an empty value. A repeated header overwrites the earlier value.
// "HTTP/1.1 200 OK" has three parts and gives 200, while "HTTP/1.0 200" has two and leaves
// status_code as it was.
void head_parser::process_line() {
  lines.push_back(line_);
  const std::string& s = line_.str();
  const size_t colon = s.find(':');
  const u_string name = lower_ascii(u_string(s.substr(0, colon)));
  const u_string value = colon == std::string::npos ? u_string() : u_string(s.substr(colon + 1));
  if (name == u_string("content-type")) {
    content_type = lower_ascii(value);
    content_type.trim();
    is_text = content_type.contains("text/html") || content_type.contains("application/json") ||
              content_type.contains("text/plain");
  } else if (name == u_string("content-length")) {
    content_length = value.to_int();
  } else if (line_.contains_nocase("HTTP/")) {
    const std::vector<u_string> parts = line_.split(' ');
    if (parts.size() > 2) status_code = parts[1].to_int();
  }
}

head_parser::result head_parser::feed(const char* data, int length, int* index) {
  // Once the head is complete, every later chunk is all body.
  if (done_) {
    *index = 0;
    return result::complete;
  }
  for (int i = 0; i < length; ++i) {
    // Checked before the byte is stored, so raw never grows past kMaxHeadBytes; *index is not set
    // on this result.
    if (raw.length() >= kMaxHeadBytes) return result::too_long;
    const char c = data[i];
    raw += c;
    if (pending_cr_) {
      pending_cr_ = false;
      if (c != '\n') {
        *index = i;
        return result::bad_line_end;
      }
      // Example: "OK\r\n\r\nAB" ends the head at the second LF (i = 5), giving *index 6, the 'A'.
      if (line_.empty()) {
        done_ = true;
        *index = i + 1;
        return result::complete;
      }
      process_line();
      line_ = u_string();
    } else if (c == '\r') {
      pending_cr_ = true;  // the LF may come with the next chunk
    } else {
      // A bare LF with no CR before it stays inside the line.
      line_ += c;
    }
  }
  return result::need_more;
}

}  // namespace http
}  // namespace zolt
