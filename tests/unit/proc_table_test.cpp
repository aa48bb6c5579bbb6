// The process-table decisions on /proc cmdline/comm bytes, the scan over a fake
// process tree, the kill script and the executable test.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/recording_shell.h"
#include "utils/proc/kept_names.h"
#include "utils/proc/table.h"
#include "utils/system.h"

namespace {

using zolt::proc::match_mode;
using zolt::proc::query;

std::string bytes(const char* text, size_t n) { return std::string(text, n); }
#define B(lit) bytes(lit, sizeof(lit) - 1)

bool name_matches(const std::string& data, const char* name) {
  char upper[zolt::proc::kNameMax + 1];
  const size_t len = zolt::proc::copy_upper_name(name, upper);
  return zolt::proc::source_matches({match_mode::name, upper, len}, data.data(), data.size());
}

bool args_matches(const std::string& data, const std::string& search) {
  return zolt::proc::source_matches({match_mode::args, search.data(), search.size()}, data.data(),
                                    data.size());
}

std::string normalised(const std::string& text) {
  std::string out(text.size(), '\0');
  out.resize(zolt::proc::normalise(text.data(), text.size(), &out[0]));
  return out;
}

bool normal_matches(const std::string& data, const std::string& text) {
  const std::string needle = normalised(text);
  return zolt::proc::source_matches({match_mode::normalised, needle.data(), needle.size()},
                                    data.data(), data.size());
}

TEST(ProcTable, OnlyWholeDecimalEntryNamesAreProcesses) {
  struct { const char* entry; bool is_pid; long pid; } cases[] = {
      {"1", true, 1},           {"4194304", true, 4194304}, {"007", true, 7},
      {"self", false, 0},       {"12a", false, 0},          {"", false, 0},
      {"0", false, 0},          {"-1", false, 0},           {"+1", false, 0},
      {" 1", false, 0},         {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    long pid = -5;
    EXPECT_EQ(zolt::proc::parse_pid(c.entry, &pid), c.is_pid) << c.entry;
    if (c.is_pid) {
      EXPECT_EQ(pid, c.pid) << c.entry;
    }
  }
}

TEST(ProcTable, ArgumentCandidateJoinsArgumentsWithOneBlank) {
  struct { std::string data; std::string candidate; } cases[] = {
      {B("/bin/svc\0-f\0/etc/x.conf\0"), "/bin/svc -f /etc/x.conf"},
      {B("/bin/svc\0\0-f\0"), "/bin/svc"},  // an empty argument ends it
      {B("\0svc\0"), " svc"},
      {B("/bin/svc"), "/bin/svc"},          // no terminator: the end of the data ends it
      {B("/bin/svc\0"), "/bin/svc"},
      {B("a\0b\0c"), "a b c"},
      {B("\0\0svc"), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out(c.data.size(), '#');
    out.resize(zolt::proc::build_candidate(c.data.data(), c.data.size(), &out[0]));
    EXPECT_EQ(out, c.candidate) << testing::PrintToString(c.data);
  }
}

TEST(ProcTable, NormalisationKeepsAllowedBytesStripsAccentsAndUpperCases) {
  struct { std::string text; std::string normal; } cases[] = {
      {"-f /var/zolt/.etc/haproxy/haproxy-gatrel.conf", "-F/VAR/ZOLT/.ETC/HAPROXY/HAPROXY-GATREL.CONF"},
      {"-f  /var/zolt", "-F/VAR/ZOLT"},
      {"a\tb'\"c`d\r\ne", "ABCDE"},
      {B("arg\0more\0"), "ARGMORE"},
      {"!@#$%&*()_-=+[{]}^~|\\<,>.:;?/", "!@#$%&*()_-=+[{]}^~|\\<,>.:;?/"},
      {"\xBA\xAA", "\xBA\xAA"},  // º ª stay as they are
      // á à ã â ä é è ê ë í ì î ï ó ò õ ô ö ú ù û ü ç
      {"\xE1\xE0\xE3\xE2\xE4\xE9\xE8\xEA\xEB\xED\xEC\xEE\xEF\xF3\xF2\xF5\xF4\xF6\xFA\xF9\xFB\xFC\xE7",
       "AAAAAEEEEIIIIOOOOOUUUUC"},
      {"\xC1\xC0\xC3\xC2\xC4\xC9\xC8\xCA\xCB\xCD\xCC\xCE\xCF\xD3\xD2\xD5\xD4\xD6\xDA\xD9\xDB\xDC\xC7",
       "AAAAAEEEEIIIIOOOOOUUUUC"},
      // letters outside the list (ñ å ø ÿ), the UTF-8 tail byte of "é", other symbols: dropped
      {"ma\xF1\xE5\xF8\xFF" "a \xC3\xA9 \xA7\xB0\x7F\x01", "MAAA"},
      {"Relat\xF3rio A\xE7\xE3o", "RELATORIOACAO"},
      {"   \t ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalised(c.text), c.normal) << testing::PrintToString(c.text);
    EXPECT_EQ(normalised(c.normal), c.normal) << "not stable: " << testing::PrintToString(c.text);
  }
}

TEST(ProcTable, NameModeJudgesTheUpperCasedBaseNameOfTheFirstWord) {
  struct { std::string data; const char* name; bool match; } cases[] = {
      {B("/usr/bin/zolt-devices.exe\0-x\0"), "zolt-devices.exe", true},
      {B("zolt-devices.exe\0"), "zolt-devices.exe", true},
      {B("/a/zolt-devices2.exe\0"), "zolt-devices.exe", false},
      {B("/a/ZOLT-DEVICES.EXE\0"), "zolt-devices.exe", true},
      {B("/a/zolt-devices.exe\0"), "ZOLT-Devices.EXE", true},
      {B("/usr/bin/zolt-devices.exe\0"), "devices", true},   // substring of the base name
      {B("./z\0"), "zolt-devices.exe", false},               // program path shorter than the name
      {B("zolt-devices.exe: master process\0"), "zolt-devices.exe", true},  // rewritten title
      {B("  /x/zolt-devices.exe -debug\0"), "zolt-devices.exe", true},
      {B("   \0"), "x", false},                              // no word
      {B("/opt/zolt-devices.exe/\0"), "zolt-devices.exe", false},        // empty base name
      {B("/zolt-devices.exe/bin/other\0"), "zolt-devices.exe", false},   // directory only
      {B("/bin/sh\0/x/zolt-devices.exe\0"), "zolt-devices.exe", false},  // only the program path
      {B("\0zolt-devices.exe\0"), "zolt-devices.exe", false},
      {B("zolt-devices.ex\n"), "zolt-devices.exe", false},   // comm keeps 15 characters
      {B("zolt-zombie.exe\n"), "zolt-zombie.exe", true},
      {B("kworker/0:1-events\n"), "events", true},
      {B("/x/svc\0"), "", false},                             // empty name never matches
      {B("/x/zolt-devices.exe\0"), "zolt-devices.exe ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_matches(c.data, c.name), c.match) << testing::PrintToString(c.data) << " / " << c.name;
}

// The daemon keeps programs whose names hold each other's: a process of one
// is never taken for the other, while every other name keeps the substring
// rule (titles, other letter case, other text around the name).
TEST(ProcTable, NameModeNeverTakesAnotherKeptProgramForTheOneSearched) {
  const zolt::proc::ScopedKeptNames kept(
      {"zolt-wpp", "zolt-wpp-ctw.exe", "zolt-quelo-telegram.exe", "zolt-nginx", "gatrel-fcgi.exe"});
  struct { std::string data; const char* name; bool match; } cases[] = {
      {B("/opt/cs/bin/zolt-wpp-ctw.exe\0"), "zolt-wpp", false},
      {B("/opt/cs/bin/ZOLT-WPP-CTW.EXE\0-x\0"), "zolt-wpp", false},
      {B("zolt-wpp-ctw.ex\n"), "zolt-wpp", false},  // its task name, cut by the kernel
      {B("/opt/cs/bin/zolt-wpp\0"), "zolt-wpp", true},
      {B("zolt-wpp\n"), "zolt-wpp", true},
      {B("/opt/cs/bin/zolt-wpp-ctw.exe\0"), "zolt-wpp-ctw.exe", true},
      {B("/opt/cs/bin/zolt-wpp-ctw.exe\0"), "wpp-ctw", false},  // a kept program is only itself
      {B("/x/zolt-wpp.old\0"), "zolt-wpp", true},              // not a kept program
      {B("/x/my-zolt-wpp-ctw.exe\0"), "zolt-wpp", true},
      {B("zolt-nginx: master process /x/zolt-nginx\0"), "zolt-nginx", true},  // a title
      {B("zolt-nginx\n"), "nginx", false},  // the name of a kept program other than "nginx"
      {B("/x/gatrel-fcgi.exe\0-port\0009191\0"), "gatrel-fcgi.exe", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_matches(c.data, c.name), c.match) << testing::PrintToString(c.data) << " / " << c.name;
  // argument mode and the command-line search are not about names
  EXPECT_TRUE(args_matches(B("/x/zolt-wpp-ctw.exe\0-a\0"), "zolt-wpp-ctw.exe -a"));
  EXPECT_TRUE(normal_matches(B("/x/zolt-wpp-ctw.exe\0"), "zolt-wpp"));
}

TEST(ProcTable, ArgumentModeIsExactAndTheCommandLineSearchIsNot) {
  const std::string haproxy = "/opt/BraskTecnologia/app/haproxy/bin/zolt-haproxy";
  const std::string conf = "/var/zolt/.etc/haproxy/haproxy-gatrel.conf";
  const std::string one_blank = haproxy + B("\0-f\0") + conf + B("\0");
  const std::string two_blanks = haproxy + B("\0-f  ") + conf + B("\0");
  const std::string search = "zolt-haproxy -f " + conf;
  struct { std::string data; std::string search; bool args; bool normal; } cases[] = {
      {one_blank, search, true, true},
      {two_blanks, search, false, true},
      {one_blank, "ZOLT-HAPROXY -F " + conf, false, true},     // letter case counts only for args
      {haproxy + B("\0-f\0") + "/var/zolt/.etc/haproxy/hap", search, false, false},  // tail only
      {haproxy + B("\0\0-f\0") + conf, search, false, true},  // an empty argument ends only the candidate
      {B("/x/zolt-solo.exe\0"), "zolt-solo.exe ", false, true},  // empty args: name + one blank
      {B("/x/zolt-solo.exe\0a\0"), "zolt-solo.exe a", true, true},
      {B("zolt-haproxy\n"), "zolt-haproxy ", false, true},
      {one_blank, "", false, false},
      {one_blank, " ", true, false},  // normalises to nothing: never matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data) + " / " + c.search);
    EXPECT_EQ(args_matches(c.data, c.search), c.args);
    EXPECT_EQ(normal_matches(c.data, c.search), c.normal);
  }
}

TEST(ProcTable, OnlyTheFirstReadSizeBytesCount) {
  const std::string pad(1100, 'a');
  std::string data = B("/x/long\0") + pad + B("\0tail\0");
  ASSERT_GT(data.size(), zolt::proc::kReadSize);
  EXPECT_TRUE(args_matches(data, "long aaa"));
  EXPECT_FALSE(args_matches(data, "a tail"));
  EXPECT_FALSE(normal_matches(data, "aTAIL"));
  // a program path filling the whole read has no terminator
  std::string path = "/" + std::string(zolt::proc::kReadSize - 9, 'p') + "zolt-x.exe";
  EXPECT_FALSE(name_matches(path, "zolt-x.exe"));
  EXPECT_TRUE(name_matches(path, "zolt-x."));
}

TEST(ProcTable, CommIsSkippedOnlyWhenTheNeedleCannotFitATaskName) {
  struct { match_mode mode; std::string needle; ssize_t cmdline; bool read_comm; } cases[] = {
      {match_mode::name, "ZOLT-DEVICES.EXE", 20, false},
      {match_mode::name, "ZOLT-DEVICES.EXE", 0, true},   // zombie or kernel thread
      {match_mode::name, "ZOLT-DEVICES.EXE", -1, true},  // cmdline did not open
      {match_mode::name, "ZOLT-DEVICES.EX", 20, true},
      {match_mode::args, "zolt-haproxy -f x", 20, false},
      {match_mode::args, "abcdefghijklmno\n", 20, true},
      {match_mode::normalised, "ABCDEFGHIJKLMNO", 20, true},
      {match_mode::normalised, "ABCDEFGHIJKLMNOP", 20, false},
  };
  for (const auto& c : cases) {
    const query q{c.mode, c.needle.data(), c.needle.size()};
    EXPECT_EQ(zolt::proc::comm_worth_reading(q, c.cmdline), c.read_comm) << c.needle << " " << c.cmdline;
  }
}

TEST(ProcTable, KillScriptIsThreeLinesAndNeverCut) {
  char out[zolt::proc::kKillScriptSize];
  ASSERT_GT(zolt::proc::format_kill_script("zolt-devices.exe", out, sizeof out), 0);
  EXPECT_STREQ(out,
               "killall zolt-devices.exe > /dev/null 2>&1\n"
               "killall -9 zolt-devices.exe > /dev/null 2>&1\n"
               "kill -9 $(pidof zolt-devices.exe) > /dev/null 2>&1");
  const std::string fits(314, 'n');
  EXPECT_EQ(zolt::proc::format_kill_script(fits.c_str(), out, sizeof out), 1031);
  const std::string too_long(315, 'n');
  EXPECT_EQ(zolt::proc::format_kill_script(too_long.c_str(), out, sizeof out), -1);
  EXPECT_EQ(zolt::proc::format_kill_script(nullptr, out, sizeof out), -1);
}

// A /proc-like tree under /tmp, removed at the end.
class FakeProc : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-proc-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // An entry with the files given; a null text leaves that file out.
  void add(const std::string& entry, const std::string* cmdline, const std::string* comm) {
    std::filesystem::create_directory(root_ + "/" + entry);
    if (cmdline) std::ofstream(root_ + "/" + entry + "/cmdline", std::ios::binary) << *cmdline;
    if (comm) std::ofstream(root_ + "/" + entry + "/comm", std::ios::binary) << *comm;
  }
  void add(const std::string& entry, const std::string& cmdline, const std::string& comm) {
    add(entry, &cmdline, &comm);
  }
  // Entry names in the order the directory lists them.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    DIR* d = opendir(root_.c_str());
    while (const dirent* e = d ? readdir(d) : nullptr) names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
  }
  long find_name(const char* name) const {
    char upper[zolt::proc::kNameMax + 1];
    const size_t len = zolt::proc::copy_upper_name(name, upper);
    return zolt::proc::scan(root_.c_str(), {match_mode::name, upper, len});
  }

  std::string root_;
};

TEST_F(FakeProc, ScanFindsThroughCmdlineThenCommAndSkipsOtherEntries) {
  add("1", B("/sbin/init\0splash\0"), "init\n");
  add("self", B("/x/zolt-self.exe\0"), "zolt-self.exe\n");  // not a process entry
  const std::string cam_comm = "zolt-cam.exe\n";
  add("42", nullptr, &cam_comm);                           // cmdline does not open
  add("77", "", "zolt-zombie.exe\n");                      // zombie: empty command line
  add("78", "", "zolt-zombie2.ex\n");                      // zombie of a 16-character name
  add("100", B("/opt/bin/zolt-devices.exe\0-debug\0"), "zolt-devices.e\n");
  add("101", B("/opt/bin/zolt-devices2.exe\0"), "zolt-devices2.\n");
  add("300", B("/x/zolt-twin.exe\0"), "zolt-twin.exe\n");
  add("301", B("/x/zolt-twin.exe\0"), "zolt-twin.exe\n");

  struct { const char* name; long pid; } cases[] = {
      {"zolt-devices.exe", 100}, {"zolt-devices2.exe", 101}, {"ZOLT-CAM.EXE", 42},
      {"zolt-zombie.exe", 77},   {"zolt-zombie2.exe", 0},    {"zolt-self.exe", 0},
      {"init", 1},               {"zolt-missing.exe", 0},    {"zolt-devices.exe -debug", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(find_name(c.name), c.pid) << c.name;

  // first match in listing order wins
  long first_twin = 0;
  for (const std::string& n : listing())
    if (n == "300" || n == "301") {
      first_twin = std::stol(n);
      break;
    }
  EXPECT_EQ(find_name("zolt-twin.exe"), first_twin);

  const std::string search = "zolt-devices.exe -debug";
  EXPECT_EQ(zolt::proc::scan(root_.c_str(), {match_mode::args, search.data(), search.size()}), 100);
  const std::string normal = normalised("ZOLT-DEVICES.EXE   -Debug");
  EXPECT_EQ(zolt::proc::scan(root_.c_str(), {match_mode::normalised, normal.data(), normal.size()}), 100);
}

TEST_F(FakeProc, LookAlikeOfAnotherKeptProgramIsPassedOverInTheScan) {
  const zolt::proc::ScopedKeptNames kept({"zolt-wpp", "zolt-wpp-ctw.exe"});
  add("10", B("/opt/cs/bin/zolt-wpp-ctw.exe\0"), "zolt-wpp-ctw.ex\n");
  add("11", "", "zolt-wpp-ctw.ex\n");  // the same program as a zombie
  EXPECT_EQ(find_name("zolt-wpp"), 0);
  EXPECT_EQ(find_name("zolt-wpp-ctw.exe"), 10);
  add("12", B("/opt/cs/bin/zolt-wpp\0"), "zolt-wpp\n");
  EXPECT_EQ(find_name("zolt-wpp"), 12);
}

// A keeper's next look-up starts where it found its program.
TEST_F(FakeProc, LookUpFromTheLastFoundProcessScansOnlyWhenItNoLongerMatches) {
  add("200", B("/x/zolt-twin.exe\0"), "zolt-twin.exe\n");
  add("201", B("/x/zolt-twin.exe\0"), "zolt-twin.exe\n");
  add("300", B("/x/other.exe\0"), "other.exe\n");
  char upper[zolt::proc::kNameMax + 1];
  const query q{match_mode::name, upper, zolt::proc::copy_upper_name("zolt-twin.exe", upper)};
  const long first = zolt::proc::scan(root_.c_str(), q);
  const long second = first == 200 ? 201 : 200;

  // the process found the last time still matches: it is the answer, though
  // the walk would have come upon the other one first
  long last = second;
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last), second);
  EXPECT_EQ(last, second);

  // its command line changed under the same id (it ran another program), and
  // its task name with it: the table is walked
  std::ofstream(root_ + "/" + std::to_string(second) + "/cmdline", std::ios::binary) << B("/x/other.exe\0");
  std::ofstream(root_ + "/" + std::to_string(second) + "/comm") << "other.exe\n";
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last), first);
  EXPECT_EQ(last, first);

  // gone: walked again, and nothing found is remembered as nothing
  std::filesystem::remove_all(root_ + "/" + std::to_string(first));
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last), 0);
  EXPECT_EQ(last, 0);
  // a zombie still counts through its task name, as in the walk
  add("400", "", "zolt-twin.exe\n");
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last), 400);
  EXPECT_TRUE(zolt::proc::still_matches(root_.c_str(), 400, q));
  EXPECT_FALSE(zolt::proc::still_matches(root_.c_str(), 300, q));
  EXPECT_FALSE(zolt::proc::still_matches(root_.c_str(), 999, q));

  // the other modes follow the same path
  const std::string search = "/x/other.exe";
  const query args{match_mode::args, search.data(), search.size()};
  last = 0;
  const long other = zolt::proc::scan_from(root_.c_str(), args, &last);
  EXPECT_TRUE(other == 300 || other == second);
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), args, &last), other);
}

TEST_F(FakeProc, OnePassForManyQueriesGivesEachWhatItsOwnScanGives) {
  // the look-alike rule holds in the one pass as in each scan
  const zolt::proc::ScopedKeptNames kept({"zolt-devices", "zolt-devices.exe", "zolt-devices2.exe"});
  add("1", B("/sbin/init\0splash\0"), "init\n");
  const std::string cam_comm = "zolt-cam.exe\n";
  add("42", nullptr, &cam_comm);
  add("77", "", "zolt-zombie.exe\n");
  add("100", B("/opt/bin/zolt-devices.exe\0-debug\0"), "zolt-devices.ex\n");
  add("101", B("/opt/bin/zolt-devices2.exe\0"), "zolt-devices2.e\n");
  add("300", B("/x/zolt-twin.exe\0-port\0009190\0"), "zolt-twin.exe\n");
  add("301", B("/x/zolt-twin.exe\0-port\0009191\0"), "zolt-twin.exe\n");

  std::vector<std::string> needles;
  std::vector<match_mode> modes;
  for (const char* name : {"zolt-devices.exe", "ZOLT-CAM.EXE", "zolt-zombie.exe", "init",
                           "zolt-twin.exe", "zolt-missing.exe", "zolt-devices", "a b", ""}) {
    char upper[zolt::proc::kNameMax + 1];
    needles.emplace_back(upper, zolt::proc::copy_upper_name(name, upper));
    modes.push_back(match_mode::name);
  }
  for (const char* text : {"zolt-twin.exe -port 9191", "zolt-devices.exe -debug", "zolt-twin.exe "}) {
    needles.emplace_back(text);
    modes.push_back(match_mode::args);
  }
  std::vector<zolt::proc::query> queries;
  for (size_t i = 0; i < needles.size(); ++i)
    queries.push_back({modes[i], needles[i].data(), needles[i].size()});

  std::vector<std::vector<long>> together(queries.size());
  EXPECT_EQ(zolt::proc::scan_all(root_.c_str(), queries.data(), queries.size(),
                                 [&together](size_t i, long pid) { together[i].push_back(pid); }),
            7);
  for (size_t i = 0; i < queries.size(); ++i) {
    std::vector<long> alone;
    zolt::proc::scan_each(root_.c_str(), queries[i], [&alone](long pid) {
      alone.push_back(pid);
      return true;
    });
    EXPECT_EQ(together[i], alone) << needles[i];
  }
  EXPECT_EQ(together[0], std::vector<long>{100});
  EXPECT_EQ(together[4].size(), 2u);
  EXPECT_EQ(together[9], std::vector<long>{301});
  EXPECT_TRUE(together[6].empty()) << "zolt-devices.exe and zolt-devices2.exe are not zolt-devices";
  EXPECT_EQ(zolt::proc::scan_all((root_ + "/none").c_str(), queries.data(), queries.size(),
                                 [](size_t, long) {}),
            -1);
}

TEST_F(FakeProc, UnopenableRootIsMinusOneWithErrno) {
  const std::string missing = root_ + "/no-such-dir";
  const char upper[] = "X";
  errno = 0;
  EXPECT_EQ(zolt::proc::scan(missing.c_str(), {match_mode::name, upper, 1}), -1);
  EXPECT_EQ(errno, ENOENT);
  // even a query that can never match reports the failure
  EXPECT_EQ(zolt::proc::scan(missing.c_str(), {match_mode::name, upper, 0}), -1);
}

TEST_F(FakeProc, KillAllHandsOneScriptToTheShellAndReturnsItsStatus) {
  zolt::RecordingShell rec;
  zolt::ScopedShell use(rec);
  rec.set_status(zolt::RecordingShell::exit_status(2));
  EXPECT_EQ(ZOLT::sSystem::KillAll("zolt-devices.exe"), zolt::RecordingShell::exit_status(2));
  EXPECT_EQ(rec.commands(), std::vector<std::string>{
                                "killall zolt-devices.exe > /dev/null 2>&1\n"
                                "killall -9 zolt-devices.exe > /dev/null 2>&1\n"
                                "kill -9 $(pidof zolt-devices.exe) > /dev/null 2>&1"});
  rec.clear();
  EXPECT_EQ(ZOLT::sSystem::KillAll(std::string(400, 'n').c_str()), -1);
  EXPECT_TRUE(rec.commands().empty());
}

TEST_F(FakeProc, IsExecutableLooksAtTheOwnerBitOnly) {
  struct { const char* file; mode_t mode; int expected; } cases[] = {
      {"owner-rwx", 0700, 1}, {"owner-x-only", 0100, 1}, {"group-x", 0670, 0},
      {"other-x", 0607, 0},   {"all-but-owner", 0677, 0}, {"plain", 0644, 0},
  };
  for (const auto& c : cases) {
    const std::string path = root_ + "/" + c.file;
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(ZOLT::sSystem::IsExecutable(path.c_str()), c.expected) << c.file;
  }
  EXPECT_EQ(ZOLT::sSystem::IsExecutable((root_ + "/missing").c_str()), 0);
  EXPECT_EQ(ZOLT::sSystem::IsExecutable(nullptr), 0);
  // only a regular file runs: a 0700 directory or a 0755 FIFO has the bit and is no program
  EXPECT_EQ(ZOLT::sSystem::IsExecutable(root_.c_str()), 0);
  const std::string fifo = root_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
  ASSERT_EQ(chmod(fifo.c_str(), 0755), 0);
  EXPECT_EQ(ZOLT::sSystem::IsExecutable(fifo.c_str()), 0);
}

}  // namespace
