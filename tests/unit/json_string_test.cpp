// The hand-written JSON strings: bytes that are not UTF-8 replaced exactly as
// a standard JSON library replaces them, so the history file reads the same
// whichever writer wrote it.
#include "utils/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace {

std::string reference(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string replaced(const std::string& text) {
  std::string out;
  zolt::append_json_string(out, text, zolt::utf8_faults::replace);
  return out;
}

TEST(JsonString, BrokenUtf8IsReplacedLikeAStandardWriter) {
  const std::string cases[] = {
      "plain \"q\" \\ \b\f\n\r\t",
      std::string("nul\0\x01\x1f\x7f", 6),
      "\xc3\xa7 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",  // 2, 3 and 4 bytes, U+10FFFF
      "\xc0\x80 \xc1\xbf",                                        // overlong two-byte forms
      "\xe0\x80\x80 \xe0\x9f\xbf",                                // overlong three-byte forms
      "\xed\xa0\x80 \xed\xbf\xbf",                                // surrogates
      "\xf0\x80\x80\x80 \xf4\x90\x80\x80 \xf5\x80",               // overlong, past U+10FFFF
      "\x80 \xbf \xfe \xff",                                      // no lead byte
      "\xe2\x82 x \xe2\x82",                                      // cut short, then at the end
      "\xf0\x9f\x98",                                             // cut short at the end
      "\xe2\x82\xe2\x82\xac",                                     // a lead byte breaks a sequence
      "\xc3\"\\",                                                 // an escape breaks one
  };
  for (const std::string& c : cases) EXPECT_EQ(replaced(c), reference(c)) << reference(c);

  // and any mixture: random texts rich in bytes from 0x80 up
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> length(0, 12), byte(0, 255), high(0x80, 0xff);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n)
      text += static_cast<char>(byte(random) < 96 ? byte(random) : high(random));
    ASSERT_EQ(replaced(text), reference(text)) << testing::PrintToString(text);
  }
}

TEST(JsonString, KeptBytesStayAsTheyAre) {
  std::string out = "x";
  zolt::append_json_string(out, "a\xff\xc3\xa7\n", zolt::utf8_faults::keep);
  EXPECT_EQ(out, "x\"a\xff\xc3\xa7\\n\"");  // appended, not replaced
}

}  // namespace
