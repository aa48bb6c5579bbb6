// u_ini: the INI text format, the lookups with their defaults, and loading
// from files (missing, with NUL bytes, very long lines).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "utils/config.h"
#include "utils/file.h"

namespace {

using namespace std::string_literals;

// Sections as "name{key=value|key=value}" in order, for whole-structure checks.
std::string dump(const u_ini& ini) {
  // Each section prints as its name followed by its entries in stored order, which lets one string
  // comparison check names, order, merging and values together.
  std::string out;
  for (const u_ini::Section& s : ini.sections()) {
    out += s.name.str() + "{";
    for (size_t i = 0; i < s.entries.size(); ++i) {
      if (i) out += "|";
      out += s.entries[i].key.str() + "=" + s.entries[i].value.str();
    }
    out += "}";
  }
  return out;
}

// Parse is given the whole text at once, and the object is returned by value so each case starts
// empty.
u_ini parsed(const std::string& text) {
  u_ini ini;
  ini.Parse(u_string(text));
  return ini;
}

// Only A-Z are folded; bytes above 0x7F stay as they are, matching the lookup rule the tests
// expect.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Structural rules every parse keeps: unique names and keys ignoring ASCII
// case, no empty section, no line break or "=" where the format forbids it.
void expect_well_formed(const u_ini& ini) {
  // Names and keys are folded with lower before insertion, so a second spelling that differs only
  // in ASCII case counts as a duplicate.
  std::set<std::string> names;
  for (const u_ini::Section& s : ini.sections()) {
    EXPECT_TRUE(names.insert(lower(s.name.str())).second) << "duplicate section";
    EXPECT_FALSE(s.entries.empty());
    // A name cannot hold ']' because the first ']' ends the header.
    EXPECT_EQ(s.name.str().find_first_of("\r\n]"), std::string::npos);
    std::set<std::string> keys;
    for (const u_ini::Entry& e : s.entries) {
      EXPECT_TRUE(keys.insert(lower(e.key.str())).second) << "duplicate key";
      EXPECT_EQ(e.key.str().find_first_of("\r\n="), std::string::npos);
      EXPECT_EQ(e.value.str().find_first_of("\r\n"), std::string::npos);
    }
  }
}

// A temporary directory that unlinks only the files made through write, then removes itself. rmdir
// fails if anything else was left inside.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zolt-ini-test.XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~TempDir() {
    for (const std::string& f : files_) unlink(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  bool ok() const { return !path_.empty(); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string full = path_ + "/" + name;
    files_.push_back(full);
    // The "e" mode flag is the glibc extension that opens with close-on-exec.
    FILE* f = fopen(full.c_str(), "wbe");
    // On failure the path is still returned, so the test fails later at Load or lookup rather than
    // here.
    if (!f) return full;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return full;
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

TEST(UIni, ParseStructure) {
  struct Case {
    const char* why;
    std::string text;
    std::string sections;
  };
  // Each row gives its input text and the dump it must produce. Keys and values keep their spaces,
  // ';' and '#' lines with '=' are ordinary entries, and a later [VIDEO] merges into the first
  // video section, where the repeated key takes the new value.
  const Case cases[] = {
      {"plain", "[video]\nrecycle_dayes=30\n", "video{recycle_dayes=30}"},
      {"spaces belong to key and value", "[v]\nrecycle_dayes = 30", "v{recycle_dayes = 30}"},
      {"stray CR removed", "[v]\nk=a\rb\r\n", "v{k=ab}"},
      {"CR before header", "\r[v]\r\nk=1", "v{k=1}"},
      {"no comment syntax", "; recycle_dayes=30\n# x=1\n", "{; recycle_dayes=30|# x=1}"},
      {"comment lines without =", "; note\n# note\n", ""},
      {"duplicate sections merge into the first",
       "[video]\nrecycle_dayes=30\n[other]\nx=1\n[VIDEO]\nrecycle_dayes=10\ny=2\n",
       "video{recycle_dayes=10|y=2}other{x=1}"},
      {"repeated key keeps first spelling, last value", "k=1\nK=2\n", "{k=2}"},
      {"name kept exactly", "[ video ]\na=1", " video {a=1}"},
      {"empty name", "[]\na=1", "{a=1}"},
      {"entries before first header", "a=1\n[s]\nb=2\n", "{a=1}s{b=2}"},
      {"header alone creates nothing", "[s]\n[t]\nb=2", "t{b=2}"},
      {"text after ] ignored", "[s] trailing=x\nb=2", "s{b=2}"},
      {"first ] ends the name", "[a]b]=x\nk=v", "a{k=v}"},
      {"[ without ] and no = ignored", "[s\nb=2", "{b=2}"},
      {"[ without ] is an entry", "[s=1", "{[s=1}"},
      {"header must start the line", " [s]\nk=v", "{k=v}"},
      {"first = splits", "k==v\n=v\nz=", "{k==v|=v|z=}"},
      {"bytes above 0x7F match exactly", "\xC9=1\n\xE9=2\n[\xC9]\na=1\n[\xE9]\nb=2",
       "{\xC9=1|\xE9=2}\xC9{a=1}\xE9{b=2}"},
      {"only blank lines", "\n\n\r\n", ""},
  };
  // SCOPED_TRACE attaches the row's reason to any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const u_ini ini = parsed(c.text);
    EXPECT_EQ(dump(ini), c.sections);
    expect_well_formed(ini);
  }
}

TEST(UIni, CrLfGivesTheSameResultAsLf) {
  const std::string lf = "[Video]\nRecycle_Dayes=30\n\n[net]\nhost = a b\nport=80\n";
  std::string crlf;
  // Every LF becomes CRLF and nothing else changes.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(dump(parsed(crlf)), dump(parsed(lf)));
  EXPECT_EQ(parsed(crlf).GetString("net", "port", nullptr, false), u_string("80"));
}

TEST(UIni, GetStringMatchesNamesIgnoringAsciiCase) {
  // The names \xC9 and \xE9 differ only by 0x20, like an ASCII case pair. The lookups below show
  // they are not folded.
  const u_ini ini = parsed("[Video]\nRecycle_Dayes=30\nblank=   \nempty=\n[\xC9t\xC9]\nk=v\n");
  struct Case {
    const char* section;
    const char* key;
    const char* def;
    bool blank_is_missing;
    const char* expected;
  };
  // Trailing spaces in a section or key name cause a miss, since the spaces belong to the name.
  // With blank_is_missing set, a value of only blanks or an empty value gives the default, and a
  // null default gives an empty string.
  const Case cases[] = {
      {"video", "recycle_dayes", "d", false, "30"},
      {"VIDEO", "RECYCLE_DAYES", "d", true, "30"},
      {"video", "recycle_dayes ", "d", false, "d"},
      {"video ", "recycle_dayes", "d", false, "d"},
      {"video", "missing", nullptr, false, ""},
      {"video", "missing", "d", false, "d"},
      {"video", "blank", "d", true, "d"},
      {"video", "blank", "d", false, "   "},
      {"video", "empty", "d", true, "d"},
      {"video", "empty", "d", false, ""},
      {"video", "empty", nullptr, true, ""},
      {"\xC9T\xC9", "K", "d", false, "v"},
      {"\xE9t\xE9", "k", "d", false, "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.GetString(c.section, c.key, c.def, c.blank_is_missing), u_string(c.expected));
  }
  // a value with content keeps its blanks when the flag is set
  EXPECT_EQ(parsed("k= a \t").GetString("", "k", "d", true), u_string(" a \t"));
}

TEST(UIni, GetIntCleansAndConverts) {
  struct Case {
    std::string value;
    int expected;
  };
  // Worked conversions: 4294967326 is 2^32 + 30 and comes back as 30, 2147483648 comes back as
  // INT_MIN, and 0xFFFFFFFF comes back as -1, so the result keeps the low 32 bits. Empty, blank,
  // negative-hex and over-64-bit hex values give the default 45, while text with no leading number
  // gives 0.
  const Case cases[] = {
      {"30", 30},
      {" 30 days", 30},
      {"'30'", 30},  // quotes become blanks
      {"\"0x1E\"", 30},
      {"(30)", 0},
      {"abc", 0},
      {"0x1E", 30},
      {"  0X1e", 30},
      {"10x", 16},
      {"", 45},
      {"   ", 45},
      {"\t \t", 45},
      {"0xZZ", 45},  // holds "0x" but no hexadecimal number
      {"-0x10", 45},
      {"0x10000000000000000", 45},  // wider than 64 bits
      {"0xFFFFFFFF", -1},
      {"-12", -12},
      {"+7", 7},
      {"3\t0", 3},
      {"2147483648", INT_MIN},
      {"4294967326", 30},
      {"`30", 30},        // not in the kept set
      {"\xFF" "30", 30},  // neither is 0xFF
      {"\xAB" "30", 30},  // nor «
      {"\xD7" "30", 30},  // nor ×
      {"#30", 0},         // kept, so no digits first
      {"\xE9" "30", 0},   // é kept
      {"\xC7" "30", 0},   // Ç kept
      {"\xBA" "30", 0},   // º kept
      {"\xAA" "30", 0},   // ª kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    const u_ini ini = parsed("[video]\nrecycle_dayes=" + c.value + "\n");
    // The same section and key are used for each row, so only the value text varies.
    EXPECT_EQ(ini.GetInt("video", "recycle_dayes", 45), c.expected);
  }
  const u_ini ini = parsed("[video]\nrecycle_dayes = 30\n");
  // The stored key is "recycle_dayes " with a trailing space, so the plain key misses and the
  // spaced key finds " 30".
  EXPECT_EQ(ini.GetInt("video", "recycle_dayes", 45), 45);
  EXPECT_EQ(ini.GetInt("video", "recycle_dayes ", 45), 30);
  EXPECT_EQ(ini.GetInt("other", "recycle_dayes", -3), -3);
}

TEST(UIni, SetReplacesOrAppends) {
  u_ini ini;
  // Set matches section and key ignoring ASCII case, keeps the first spelling of each, and
  // replaces the value, so Port ends as 81 under Net.
  ini.Set("Net", "Port", "80");
  ini.Set("net", "host", "a");
  ini.Set("NET", "PORT", "81");
  ini.Set("web", "port", "82");
  EXPECT_EQ(dump(ini), "Net{Port=81|host=a}web{port=82}");
}

TEST(UIni, NulBytesAndGarbageAreData) {
  // The s suffix keeps the embedded NUL bytes, which the parse treats as ordinary data in names,
  // keys and values.
  const u_ini ini = parsed("[s\0x]\nk=a\0b\n\0=1\n"s);
  EXPECT_EQ(dump(ini), "s\0x{k=a\0b|\0=1}"s);
  expect_well_formed(ini);

  // The fixed seed makes every run produce the same 200 inputs. Even rounds draw from the format's
  // special characters, and odd rounds draw any byte.
  std::mt19937 rng(20240306);
  std::uniform_int_distribution<int> byte(0, 255);
  const char alphabet[] = "[]=\r\n\0aA\xE9 ";
  for (int round = 0; round < 200; ++round) {
    std::string garbage;
    for (int i = 0; i < 400; ++i) {
      garbage += (round % 2) ? static_cast<char>(byte(rng)) : alphabet[byte(rng) % (sizeof alphabet - 1)];
    }
    const u_ini g = parsed(garbage);
    expect_well_formed(g);
    for (const u_ini::Section& s : g.sections()) {
      for (const u_ini::Entry& e : s.entries) {
        // Every parsed entry must be found again by its own section name and key.
        EXPECT_EQ(g.GetString(s.name, e.key, nullptr, false), e.value);
      }
    }
  }
}

TEST(UIni, ConstructionBindsNameOnly) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.write("bound.ini", "[a]\nk=1\n");
  // The constructor stores the name only and reads nothing, so sections stay empty even though the
  // file exists.
  const u_ini ini(path.c_str());
  EXPECT_STREQ(ini.file_name(), path.c_str());
  EXPECT_TRUE(ini.sections().empty());
  EXPECT_STREQ(u_ini().file_name(), "");
  const std::string long_name(2000, 'n');
  // A 2000-byte name is cut to file_name_size - 1 bytes, leaving room for the terminator.
  EXPECT_EQ(std::string(u_ini(long_name.c_str()).file_name()), long_name.substr(0, u_ini::file_name_size - 1));
}

TEST(UIni, LoadFiles) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  u_ini ini;

  const std::string good = dir.write("good.ini", "[Video]\r\nRecycle_Dayes=30\r\n");
  // Load returns 0 and replaces the content with the CRLF file's sections.
  EXPECT_EQ(ini.Load(good.c_str()), 0);
  EXPECT_EQ(ini.GetInt("video", "recycle_dayes", 45), 30);

  // a missing file empties the object and is not created
  const std::string missing = dir.path("missing.ini");
  // A missing file also returns 0; it clears what the earlier load left.
  EXPECT_EQ(ini.Load(missing.c_str()), 0);
  EXPECT_TRUE(ini.sections().empty());
  EXPECT_EQ(ini.GetInt("video", "recycle_dayes", 45), 45);
  EXPECT_NE(access(missing.c_str(), F_OK), 0);

  // a NUL byte ends the text of its 8192-byte read chunk; the next chunk goes on
  std::string with_nul = "[s]\nk=1\0lost=2\n"s;
  // Padding to exactly 8192 bytes puts "\nj=3\n" at the start of the second chunk. The NUL drops
  // "lost=2" and the x padding, while k=1 and j=3 survive.
  with_nul.resize(8192, 'x');
  with_nul += "\nj=3\n";
  const std::string nul_file = dir.write("nul.ini", with_nul);
  EXPECT_EQ(ini.Load(nul_file.c_str()), 0);
  EXPECT_EQ(dump(ini), "s{k=1|j=3}");
}

// A file is read up to the whole-file cap: a 50 MiB line costs what its
// first MiB costs, and the entry holds what was read of it.
TEST(UIni, FiftyMegabyteLineIsReadUpToTheCap) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const size_t size = 50u << 20;
  std::string text = "[big]\nk=";
  text.append(size, 'v');
  const std::string file = dir.write("big.ini", text);
  u_ini ini;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ini.Load(file.c_str()), 0);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // "[big]\nk=" is 8 bytes, so the value holds the cap minus those 8.
  EXPECT_EQ(ini.GetString("big", "k", nullptr, true).length(), zolt::kWholeFileCap - 8);
  // The load time is only printed; nothing asserts on it.
  printf("50 MiB single-line load: %lld ms\n", static_cast<long long>(ms));
}

}  // namespace
