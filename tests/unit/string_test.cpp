// u_string: comparison, search, white-space editing, pieces, formatting,
// number conversion and the UTF-8 / ISO-8859-1 handling.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/string.h"
#include "utils/system.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(UString, NullAndEmbeddedNul) {
  EXPECT_TRUE(u_string(static_cast<const char*>(nullptr)).empty());
  u_string s("abc");
  EXPECT_TRUE(s.assign(nullptr).empty());
  EXPECT_EQ(u_string("x").append(nullptr), u_string("x"));
  const u_string nul("a\0b", 3);
  EXPECT_EQ(nul.length(), 3u);
  EXPECT_EQ(nul[1], '\0');
  EXPECT_NE(nul, u_string("a"));
}

TEST(UString, CompareExactAndIgnoringAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    int exact;
    int nocase;
  };
  const Case cases[] = {
      {"abc", "abd", -1, -1},   {"ABC", "abc", -1, 0},     {"ab", "abc", -1, -1},
      {"abc", "ab", 1, 1},      {"", "", 0, 0},            {"Video", "vIDEO", -1, 0},
      {"[", "a", -1, -1},       // '[' lies between 'Z' and 'a': no folding of punctuation
      {"\xC9", "\xE9", -1, -1},  // bytes above 0x7F compare exactly
      {"\xE9", "a", 1, 1},       // and as unsigned bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(sign(u_string(c.a).compare(c.b)), c.exact);
    EXPECT_EQ(sign(u_string(c.a).compare_nocase(c.b)), c.nocase);
    EXPECT_EQ(u_string(c.a).equals_nocase(c.b), c.nocase == 0);
  }
}

TEST(UString, FindExactAndIgnoringAsciiCase) {
  struct Case {
    const char* hay;
    const char* needle;
    size_t from;
    size_t exact;
    size_t nocase;
  };
  const size_t npos = u_string::npos;
  const Case cases[] = {
      {"Hello World", "WORLD", 0, npos, 6},
      {"Hello World", "World", 0, 6, 6},
      {"abAB", "ab", 1, npos, 2},
      {"aaa", "A", 1, npos, 1},
      {"abc", "", 3, 3, 3},
      {"abc", "", 4, npos, npos},
      {"abc", "abcd", 0, npos, npos},
      {"x\xC9y", "\xE9", 0, npos, npos},
      {"x\xC9y", "\xC9", 0, 1, 1},
      {"aab", "AB", 0, npos, 1},  // a partial match must not hide the next start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hay) + " / " + c.needle);
    EXPECT_EQ(u_string(c.hay).find(c.needle, c.from), c.exact);
    EXPECT_EQ(u_string(c.hay).find_nocase(c.needle, c.from), c.nocase);
  }
  EXPECT_TRUE(u_string("gatrel-config.ini").contains_nocase("CONFIG"));
  EXPECT_FALSE(u_string("gatrel-config.ini").contains("CONFIG"));
}

TEST(UString, TrimAndCollapse) {
  struct Case {
    const char* in;
    const char* trimmed;
    const char* collapsed;
  };
  const Case cases[] = {
      {"  a b\t ", "a b", "a b"},
      {"\t\t", "", ""},
      {"", "", ""},
      {"\ra\r", "\ra\r", "a"},  // trim leaves CR; collapse counts it as white space
      {" \t a \r\n b  ", "a \r\n b", "a \n b"},  // a line feed is not white space here
      {"a\t\tb", "a\t\tb", "a b"},
      {"x", "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(u_string(c.in).trim(), u_string(c.trimmed));
    EXPECT_EQ(u_string(c.in).collapse_whitespace(), u_string(c.collapsed));
  }
}

TEST(UString, ReplaceAll) {
  struct Case {
    const char* in;
    const char* from;
    const char* to;
    const char* out;
  };
  const Case cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},  // replacements are not scanned again
      {"abcabc", "bc", "", "aa"},    {"abc", "", "x", "abc"},
      {"aaaa", "aa", "b", "bb"},     {"aaa", "aa", "b", "ba"},
      {"xyz", "q", "r", "xyz"},      {"%s/zolt-wd.log", "%s", "/var/zolt/log/", "/var/zolt/log//zolt-wd.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(u_string(c.in).replace_all(c.from, c.to), u_string(c.out));
  }
}

TEST(UString, SplitKeepsEmptyPieces) {
  struct Case {
    const char* in;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a,,b", {"a", "", "b"}}, {"", {""}},          {",", {"", ""}},
      {"abc", {"abc"}},         {"a,b,", {"a", "b", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string> got;
    for (const u_string& piece : u_string(c.in).split(',')) got.push_back(piece.str());
    EXPECT_EQ(got, c.pieces);
  }
}

TEST(UString, UpperTouchesAsciiLettersOnly) {
  EXPECT_EQ(u_string("zolt-devices.exe \xe9z").upper(), u_string("ZOLT-DEVICES.EXE \xe9Z"));
}

TEST(UString, FormatHasNoLengthLimit) {
  const std::string long_text(1000, 'q');
  const u_string s = u_string::format("%s-%d", long_text.c_str(), 7);
  EXPECT_EQ(s.str(), long_text + "-7");
  EXPECT_EQ(u_string::format("%04d|%s", 42, "x"), u_string("0042|x"));
  // printf may take its own text as an argument
  u_string self(long_text);
  self.printf("%s|%s", self.c_str(), "end");
  EXPECT_EQ(self.str(), long_text + "|end");
}

TEST(UString, IntegerConversion) {
  struct Case {
    const char* text;
    long long as_int64;
    int as_int;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 0, 0},
      {"42", 42, 42},
      {" \t-17x", -17, -17},
      {"+5", 5, 5},
      {"- 5", 0, 0},
      {"--5", 0, 0},
      {"12abc", 12, 12},
      {"5.9", 5, 5},
      {"\n5", 0, 0},  // only blanks and tabs lead a decimal number
      {"0x1E", 30, 30},
      {"  0X1e", 30, 30},
      {"\n0x1E", 30, 30},
      {"10x", 16, 16},      // holds "0x": hexadecimal 10
      {"zz0x1", 0, 0},      // hexadecimal from the start: nothing to read
      {"-0x10", 0, 0},      // no sign on hexadecimal text
      {"0x", 0, 0},
      {"0xFFFFFFFF", 0xFFFFFFFFLL, -1},
      {"0xFFFFFFFFFFFFFFFF", -1, -1},
      {"0x1FFFFFFFFFFFFFFFE", -2, -2},  // low 64 bits kept
      {"2147483648", 2147483648LL, INT_MIN},
      {"4294967296", 4294967296LL, 0},
      {"-2147483649", -2147483649LL, INT_MAX},
      {"9223372036854775808", LLONG_MIN, 0},
      {"18446744073709551617", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(u_string(c.text).to_int64(), c.as_int64);
    EXPECT_EQ(u_string(c.text).to_int(), c.as_int);
  }
}

TEST(UString, StrictHexReading) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"1E", true, 30},
      {"  0x1e", true, 30},
      {"10x", true, 16},
      {"00000000000000000001", true, 1},  // leading zeros are not an overflow
      {"FFFFFFFFFFFFFFFF", true, UINT64_MAX},
      {"10000000000000000", false, 0},
      {"0x", false, 0},
      {"0xZZ", false, 0},
      {"-0x1", false, 0},
      {"", false, 0},
      {"g1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t value = 12345;
    EXPECT_EQ(u_string(c.text).parse_hex(&value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(UString, DoubleConversion) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"1.5", 1.5}, {"  -2.5e2", -250.0}, {".5", 0.5}, {"7 dias", 7.0}, {"0x10", 16.0},
      {"abc", 0.0}, {"inf", 0.0},         {"nan", 0.0}, {"", 0.0},      {"-", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(u_string(c.text).to_double(), c.value);
  }
}

TEST(UString, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text", true},
      {"\xC3\xA3", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\x80", true},          // overlong forms pass: only the byte ranges count
      {"\xED\xA0\x80", true},      // so do surrogates
      {"\xF7\xBF\xBF\xBF", true},
      {"\x80", false},             // lone continuation byte
      {"a\xBF", false},
      {"\xF8\x88\x80\x80", false},  // 0xF8-0xFF start nothing, whatever follows
      {"\xFF\xBF\xBF\xBF", false},
      {"\xC3", false},             // cut short at the end
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3\x41", false},         // continuation outside 0x80-0xBF
      {"\xE2\x82\xC0", false},
      {std::string(100, 'a') + "\xC3", false},
      {std::string(15, 'a') + "\xC3\xA3" + std::string(17, 'b'), true},
      {std::string(8, 'a') + "\xE9" + std::string(8, 'b'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(u_utf8_valid(c.bytes.data(), c.bytes.size()), c.valid);
    EXPECT_EQ(u_string(c.bytes).is_valid_utf8(), c.valid);
  }
  // the length bounds the check, not a terminator or what lies beyond
  EXPECT_FALSE(u_utf8_valid("ab\xC3\xA3", 3));
  EXPECT_FALSE(u_utf8_valid("\xF0\x9F\x98\x80", 3));
  EXPECT_TRUE(u_utf8_valid("ab\xC3\xA3", 2));
}

TEST(UString, ToUtf8ConvertsOnlyInvalidText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"conex\xe3o", "conex\xc3\xa3o"},
      {"conex\xc3\xa3o", "conex\xc3\xa3o"},  // valid text is left as it is
      {"%s N\xe3o existe", "%s N\xc3\xa3o existe"},
      {"\xff\x80", "\xc3\xbf\xc2\x80"},
      // one invalid byte makes the whole text ISO-8859-1, valid parts included
      {"caf\xc3\xa9 \xe9", "caf\xc3\x83\xc2\xa9 \xc3\xa9"},
      {"ascii", "ascii"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(u_string(c.in).to_utf8().str(), c.out);
    EXPECT_TRUE(u_string(c.in).to_utf8().is_valid_utf8());
  }
  EXPECT_EQ(u_latin1_to_utf8("a\xe7\xe3o", 4), "a\xc3\xa7\xc3\xa3o");
}

}  // namespace

// Under the C locale the decimal separator is ".", so "," groups thousands
// and is dropped before the number is read.
TEST(UStringGroupSeparators, CommasAreDroppedUnderThePointSeparator) {
  ASSERT_EQ(System.DecimalSeparator().str(), ".");
  EXPECT_EQ(u_string("1,234").to_int64(), 1234);
  EXPECT_EQ(u_string(" -2,000,000").to_int(), -2000000);
  EXPECT_DOUBLE_EQ(u_string("1,234.5").to_double(), 1234.5);
  EXPECT_EQ(u_string("0x1,0").to_int64(), 16);
}
