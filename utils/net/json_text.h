// The text form of the JSON bodies the HTTP client sends: compact, with ": "
// after every member name and ", " between members and between elements
// ({"a": 1, "b": [true, null]}), object members in name order (byte order).
// Strings escape '"', '\\', \b, \f, \n, \r and \t, every other byte below
// 0x20 as \u00xx; all other bytes are written as they are (UTF-8 stays raw).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace zolt {
namespace http {

std::string json_text(const nlohmann::json& value);

}  // namespace http
}  // namespace zolt
