// JSON string literals, for the texts this daemon writes by hand (the HTTP
// bodies, the history file): '"' and '\\' escaped, \b \f \n \r \t, every
// other byte below 0x20 as \u00xx (lower-case hex); everything else raw.
#pragma once

#include <string>
#include <string_view>

namespace zolt {

// What becomes of bytes that are not UTF-8.
enum class utf8_faults {
  keep,     // written as they are (a peer that reads bytes gets them back)
  replace,  // each broken sequence becomes U+FFFD, so any JSON reader accepts the text
};

// Appends `text` to `out` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text, utf8_faults faults);

}  // namespace zolt
