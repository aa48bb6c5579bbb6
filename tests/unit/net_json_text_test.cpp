// The body writer of the HTTP client: spacing, member order and string
// escapes, byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "utils/net/json_text.h"

namespace {

TEST(NetJsonText, CompactWithSpacesMembersInNameOrder) {
  const nlohmann::json value = {{"b", {1, -2, true, nullptr}}, {"a", {{"z", ""}, {"Z", false}}},
                                {"c", nlohmann::json::object()}, {"d", nlohmann::json::array()},
                                {"e", 18446744073709551615ull}};
  EXPECT_EQ(zolt::http::json_text(value),
            "{\"a\": {\"Z\": false, \"z\": \"\"}, \"b\": [1, -2, true, null], \"c\": {}, \"d\": [], "
            "\"e\": 18446744073709551615}");
  EXPECT_EQ(zolt::http::json_text(nullptr), "null");
}

TEST(NetJsonText, StringEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0end", 7), "\"nul\\u0000end\""},
      // every byte from 0x80 up as it is: UTF-8 stays raw, and so do the
      // separators U+2028/U+2029 and bytes that are not UTF-8
      {"a\xc3\xa7\xe2\x80\xa8\xff", "\"a\xc3\xa7\xe2\x80\xa8\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // nlohmann would refuse to write the invalid UTF-8 of the last case
    nlohmann::json value = c.in;
    EXPECT_EQ(zolt::http::json_text(value), c.out);
  }
  // member names are escaped the same way
  EXPECT_EQ(zolt::http::json_text({{"a\"b\n", 1}}), "{\"a\\\"b\\n\": 1}");
}

}  // namespace
