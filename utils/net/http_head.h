// The HTTP response head, read incrementally from the chunks TCP delivers:
// lines end in CR LF (a CR at the end of one chunk waits for the LF at the
// start of the next), the empty line ends the head. Each line is kept and
// gives the status code, Content-Length and Content-Type. Pure: no I/O.
#pragma once

#include <vector>

#include "utils/string.h"

namespace zolt {
namespace http {

// Largest head accepted: the size of the client's receive buffer.
constexpr size_t kMaxHeadBytes = 524288;

class head_parser {
 public:
  enum class result {
    need_more,     // the head goes on in the next chunk
    complete,      // *index: first body byte in this chunk
    bad_line_end,  // a CR not followed by LF; *index: that byte in this chunk
    too_long,      // more than kMaxHeadBytes of head
  };

  result feed(const char* data, int length, int* index);

  // Every non-empty line, status line included, in arrival order.
  std::vector<u_string> lines;
  int status_code = 0;     // 0 until a line with "HTTP/" and 3+ blank-separated parts
  int content_length = 0;  // Content-Length, 0 when absent
  u_string content_type;   // lower-cased, blanks and tabs trimmed
  bool is_text = false;    // text/html, application/json or text/plain
  u_string raw;            // the head's bytes as received, through the blank line's CR LF

 private:
  void process_line();
  u_string line_;
  bool pending_cr_ = false;
  bool done_ = false;
};

// ASCII lower case.
u_string lower_ascii(const u_string& text);

}  // namespace http
}  // namespace zolt
