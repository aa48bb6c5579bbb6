// Fuzzes the HTTP response head reader: the input is cut into chunks at
// points taken from its first byte; any split must give the same outcome as
// one whole feed, and never read past a chunk.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/net/http_head.h"

using zolt::http::head_parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  head_parser whole;
  int whole_index = -1;
  const head_parser::result whole_result = whole.feed(text.data(), static_cast<int>(text.size()), &whole_index);

  head_parser pieces;
  head_parser::result r = head_parser::result::need_more;
  size_t at = 0;
  int index = -1;
  while (at < text.size() && r == head_parser::result::need_more) {
    const size_t n = text.size() - at < step ? text.size() - at : step;
    const std::string chunk = text.substr(at, n);  // exact size: ASan sees an overread
    r = pieces.feed(chunk.data(), static_cast<int>(n), &index);
    if ((r == head_parser::result::complete && (index < 0 || static_cast<size_t>(index) > n)) ||
        (r == head_parser::result::bad_line_end && (index < 0 || static_cast<size_t>(index) >= n)))
      __builtin_trap();
    if (r == head_parser::result::need_more) at += n;
  }
  if (r != whole_result) __builtin_trap();
  if (r == head_parser::result::complete &&
      (at + static_cast<size_t>(index) != static_cast<size_t>(whole_index) ||
       pieces.status_code != whole.status_code || pieces.content_length != whole.content_length ||
       pieces.raw != whole.raw))
    __builtin_trap();
  return 0;
}
