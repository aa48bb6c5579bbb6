// The JSON body writer: the few value types the bodies use.
#include "utils/net/json_text.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "utils/json_string.h"

namespace zolt {
namespace http {

namespace {

void write_string(const std::string& text, std::string& out) {
  // Faulty UTF-8 is kept as it is, so the output matches the input byte for byte apart from the
  // escapes.
  append_json_string(out, text, utf8_faults::keep);
}

void write_value(const nlohmann::json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      // first suppresses the separator before the first member, so an empty object gives "{}".
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {  // the map keeps name order
        if (!first) out += ", ";
        first = false;
        write_string(it.key(), out);
        out += ": ";
        // Nested values are written in place by recursion, one call per level.
        write_value(it.value(), out);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::json& element : value) {
        if (!first) out += ", ";
        first = false;
        write_value(element, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::string:
      write_string(value.get_ref<const std::string&>(), out);
      break;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      break;
    // %.17g keeps enough digits for the double to read back exactly, so 0.1 is written
    // 0.10000000000000001, and a whole value such as 2.0 is written "2", with no point or
    // exponent.
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      // NaN and the infinities have no JSON form, so they are written as null.
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", d);
      out += text;
      break;
    }
    // Null, binary and discarded values all come out as null.
    default:  // null, and what a body never holds
      out += "null";
  }
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
  // Builds into a fresh string, so each call returns only this value's text.
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace http
}  // namespace zolt
