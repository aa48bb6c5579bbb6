// The process-table decisions on /proc cmdline/comm bytes, the scan over a fake
// process tree, the kill script and the executable test.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/recording_shell.h"
#include "utils/proc/bounded_read.h"
#include "utils/proc/find_kept.h"
#include "utils/proc/kept_names.h"
#include "utils/log/test_sink.h"
#include "utils/proc/lookup_records.h"
#include "utils/proc/table.h"
#include "utils/system.h"
#include "utils/thread.h"

namespace {

using zolt::proc::match_mode;
using zolt::proc::query;

std::string text_bytes(const char* text, size_t n) { return std::string(text, n); }
#define B(lit) text_bytes(lit, sizeof(lit) - 1)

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

// A command line is read only where the task name could be the program's:
// it holds the name, or the kernel may have cut it (15 bytes).
TEST(ProcTable, CommandLineIsReadOnlyWhereTheTaskNameCouldBeTheProgramS) {
  struct { match_mode mode; std::string needle; const char* start_name; std::string comm; bool read; } cases[] = {
      {match_mode::name, "ZOLT-DEVICES.EXE", nullptr, "zolt-devices.e\n", false},  // 14 bytes: not cut
      {match_mode::name, "ZOLT-DEVICES.EXE", nullptr, "zolt-devices.ex\n", true},  // 15: maybe cut
      {match_mode::name, "ZOLT-NGINX", nullptr, "zolt-nginx\n", true},
      {match_mode::name, "TOCSA.EXE", nullptr, "sleep\n", false},   // exec -a tocsa.exe sleep
      {match_mode::name, "TOCSA.EXE", nullptr, "Tocsa.exe\n", true},
      {match_mode::name, "TOCSA.EXE", nullptr, "kworker/0:1-events\n", true},  // long kernel names
      {match_mode::args, "zolt-haproxy -f x", "ZOLT-HAPROXY", "zolt-haproxy\n", true},
      {match_mode::args, "zolt-haproxy -f x", "ZOLT-HAPROXY", "sh\n", false},
      {match_mode::normalised, "OPENVPN--CONFIG/X", "OPENVPN", "openvpn\n", true},
      {match_mode::normalised, "OPENVPN--CONFIG/X", "OPENVPN", "bash\n", false},
      {match_mode::normalised, "-F/X", nullptr, "bash\n", true},  // no name: every command line
      {match_mode::name, "TOCSA.EXE", nullptr, "", false},
  };
  for (const auto& c : cases) {
    query q{c.mode, c.needle.data(), c.needle.size()};
    if (c.start_name) {
      q.start_name = c.start_name;
      q.start_name_len = std::strlen(c.start_name);
    }
    EXPECT_EQ(zolt::proc::comm_could_match(q, c.comm.data(), c.comm.size()), c.read)
        << c.needle << " / " << testing::PrintToString(c.comm);
  }
  // the task name alone decides only for a needle that fits it
  struct { match_mode mode; std::string needle; bool holds; } holds[] = {
      {match_mode::name, "ZOLT-DEVICES.EXE", true},   {match_mode::args, "zolt-haproxy -f x", false},
      {match_mode::args, "abcdefghijklmno\n", true},  {match_mode::normalised, "ABCDEFGHIJKLMNO", true},
      {match_mode::normalised, "ABCDEFGHIJKLMNOP", false},
  };
  for (const auto& c : holds)
    EXPECT_EQ(zolt::proc::comm_can_hold({c.mode, c.needle.data(), c.needle.size()}), c.holds) << c.needle;
}

TEST(ProcTable, StatGivesTheStateAfterTheLastParenthesisAndTheStartTime) {
  const std::string tail = " 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 4242 1000 200";
  struct { std::string line; bool ok; char state; uint64_t start; } cases[] = {
      {"77 (tocsa.exe) Z" + tail, true, 'Z', 4242},
      {"77 (tocsa.exe) S" + tail, true, 'S', 4242},
      {"77 (a) b) X" + tail, true, 'X', 4242},       // a name holding ") "
      {"77 (x (Z) y) R" + tail, true, 'R', 4242},    // a name that looks like a state
      {"77 (x)\n", false, 0, 0},
      {"77 (x) S 1 1", false, 0, 0},                 // cut before the start time
      {"no parenthesis S" + tail, false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    char state = 0;
    uint64_t start = 0;
    EXPECT_EQ(zolt::proc::parse_stat(c.line.data(), c.line.size(), &state, &start), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(state, c.state) << c.line;
      EXPECT_EQ(start, c.start) << c.line;
    }
  }
  for (char dead : {'Z', 'X', 'x'}) EXPECT_TRUE(zolt::proc::state_is_dead(dead)) << dead;
  for (char alive : {'R', 'S', 'D', 'T', 't', 'I', 'P'}) EXPECT_FALSE(zolt::proc::state_is_dead(alive)) << alive;
}

TEST(ProcTable, StatTellsAKernelThreadByItsFlags) {
  struct { std::string line; bool ok; bool kernel_thread; } cases[] = {
      {"2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 4 0 0", true, true},
      {"9 (kworker/0:1-events) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 20 0 1 0 7 0 0", true, true},
      {"77 (tocsa.exe) S 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 4242 0 0", true, false},
      // a name that spells the flag bit is no flag
      {"77 (x 0 0 0 0 -1 2097152) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0", true, false},
      // damaged flags: not taken for a kernel thread, the rest still read
      {"77 (x) S 1 1 1 0 -1 ? 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0", true, false},
      {"77 (x) S 1 1", false, false},
  };
  for (const auto& c : cases) {
    zolt::proc::stat_facts facts;
    EXPECT_EQ(zolt::proc::parse_stat_facts(c.line.data(), c.line.size(), &facts), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(facts.kernel_thread, c.kernel_thread) << c.line;
    }
  }
}

TEST(ProcTable, StatusGivesTheRealAndEffectiveUser) {
  struct { std::string text; bool ok; unsigned real, effective; } cases[] = {
      {"Name:\tx\nUmask:\t0022\nState:\tS\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", true, 0, 0},
      {"Name:\tx\nUid:\t65534\t65534\t65534\t65534\n", true, 65534, 65534},
      {"Name:\tx\nUid:\t0\t1000\t0\t0\n", true, 0, 1000},  // set-user-id: effective differs
      {"Name:\tx\nUid:\t1000\t0\t0\t0\n", true, 1000, 0},
      {"Name:\tUid:\t0\t0\nUid:\t7\t8\t9\t9\n", true, 7, 8},  // only a line that begins with it
      {"Name:\tx\nUid:\t4294967296\t0\n", false, 0, 0},
      {"Name:\tx\nUid:\t12\n", false, 0, 0},
      {"Name:\tx\nGid:\t0\t0\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    unsigned real = 99, effective = 99;
    EXPECT_EQ(zolt::proc::parse_status_uids(c.text.data(), c.text.size(), &real, &effective), c.ok)
        << testing::PrintToString(c.text);
    if (c.ok) {
      EXPECT_EQ(real, c.real);
      EXPECT_EQ(effective, c.effective);
    }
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

// Which control groups the system started, by the "0::" line of
// /proc/PID/cgroup, for a daemon in /system.slice/zolt-wd.service.
TEST(ProcTable, CgroupTrustTable) {
  const std::string own = "/system.slice/zolt-wd.service";
  const zolt::proc::cgroup_trust trust{own.c_str(), own.size()};
  struct { const char* file; bool parsed; bool trusted; } cases[] = {
      {"0::/system.slice/zolt-wd.service\n", true, true},
      {"0::/system.slice/zolt-wd.service/programs\n", true, true},    // below its own
      {"0::/system.slice/zolt-wd.service-x.scope\n", true, false},    // a name that begins alike
      {"0::/system.slice/openvpn-server@server.service\n", true, true},
      {"0::/system.slice/system-openvpn.slice/openvpn@srv.service\n", true, true},
      {"0::/system.slice/cron.service/extra\n", true, true},
      {"0::/system.slice/run-r1.scope\n", true, false},             // no service
      {"0::/system.slice\n", true, false},
      {"0::/user.slice/user-65534.slice/session-1.scope\n", true, false},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service\n", true, false},
      {"0::/system.slice/user@1000.service\n", true, false},
      {"0::/user.slice\n", true, false},
      {"0::/../../system.slice/zolt-wd.service\n", true, false},    // outside the namespace
      {"0::/system.slice/../system.slice/a.service\n", true, false},
      {"0::/system.slice//a.service\n", true, false},
      {"0::/\n", true, false},
      {"0::/init.scope\n", true, false},
      // a hybrid layout: legacy hierarchies first, the unified line last
      {"12:memory:/system.slice/a.service\n1:name=systemd:/system.slice/a.service\n0::/user.slice\n",
       true, false},
      {"4:memory:/x\n0::/system.slice/a.service\n", true, true},
      {"1:name=systemd:/system.slice/a.service\n", false, false},     // legacy only
      {"0::/system.slice/a.service", false, false},                     // cut by the read
      {"0::system.slice/a.service\n", false, false},
      {"10::/system.slice/a.service\n", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const char* path = nullptr;
    size_t len = 0;
    const bool parsed = zolt::proc::parse_cgroup2(c.file, std::strlen(c.file), &path, &len);
    EXPECT_EQ(parsed, c.parsed);
    if (parsed) {
      EXPECT_EQ(zolt::proc::cgroup_trusted(&trust, path, len), c.trusted);
      EXPECT_FALSE(zolt::proc::cgroup_trusted(nullptr, path, len)) << "no trust: nothing trusted";
    }
  }
  // the daemon's own group, below a session: not its own to trust, nor the
  // user's other processes beside it
  const std::string session = "/user.slice/user-0.slice/session-3.scope";
  const zolt::proc::cgroup_trust in_session{session.c_str(), session.size()};
  EXPECT_FALSE(zolt::proc::cgroup_trusted(&in_session, session.c_str(), session.size()));
  struct { const char* path; bool usable; } own_cases[] = {
      {"/system.slice/zolt-wd.service", true}, {"/zolt.slice/zolt-wd", true}, {"/", false},
      {"", false}, {"/user.slice/user-0.slice/session-3.scope", false},
      {"/user.slice/user-0.slice/user@0.service/app.slice/zolt-wd.service", false},
      {"/../zolt-wd.service", false},
  };
  for (const auto& c : own_cases)
    EXPECT_EQ(zolt::proc::own_cgroup_usable(c.path, std::strlen(c.path)), c.usable) << c.path;
}

// The link text of /proc/PID/exe of a process whose file was replaced.
TEST(ProcTable, ReplacedExecutableTable) {
  const std::string path = "/usr/sbin/openvpn";
  struct { std::string link; bool replaced; } cases[] = {
      {"/usr/sbin/openvpn (deleted)", true},
      {"/usr/sbin/openvpn", false},                  // the file itself: the inode decides
      {"/usr/sbin/openvpn (deleted) (deleted)", false},
      {"/usr/sbin/openvpn2 (deleted)", false},
      {"/usr/sbin/openvp (deleted)", false},
      {"/tmp/usr/sbin/openvpn (deleted)", false},
      {"/usr/sbin/openvpn(deleted)", false},
      {" (deleted)", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zolt::proc::exe_link_is_replaced(c.link.data(), c.link.size(), path.data(), path.size()),
              c.replaced)
        << c.link;
  EXPECT_FALSE(zolt::proc::exe_link_is_replaced(" (deleted)", 10, "", 0)) << "no path, nothing replaced";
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

  // An entry with the files given (a null text leaves that file out): stat
  // with `state`, status with `uid` as real and effective user, and, when
  // `exe` is given, exe as a link to it.
  void add(const std::string& entry, const std::string* cmdline, const std::string* comm,
           char state = 'S', unsigned uid = 0, const std::string& exe = "") {
    const std::string dir = root_ + "/" + entry;
    std::filesystem::create_directory(dir);
    if (cmdline) std::ofstream(dir + "/cmdline", std::ios::binary) << *cmdline;
    if (comm) std::ofstream(dir + "/comm", std::ios::binary) << *comm;
    std::string name = comm ? *comm : "x";
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::ofstream(dir + "/stat") << entry << " (" << name << ") " << state
                                 << " 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 " << entry
                                 << "00 1000 200\n";
    std::ofstream(dir + "/status") << "Name:\t" << name << "\nUid:\t" << uid << "\t" << uid << "\t"
                                   << uid << "\t" << uid << "\n";
    if (!exe.empty()) std::filesystem::create_symlink(exe, dir + "/exe");
  }
  void add(const std::string& entry, const std::string& cmdline, const std::string& comm,
           char state = 'S', unsigned uid = 0, const std::string& exe = "") {
    add(entry, &cmdline, &comm, state, uid, exe);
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
  add("77", "", "zolt-zombie.exe\n", 'Z');                 // zombie: never counts
  add("78", "", "zolt-kthread.ex\n");                      // no command line, alive
  add("100", B("/opt/bin/zolt-devices.exe\0-debug\0"), "zolt-devices.ex\n");
  add("101", B("/opt/bin/zolt-devices2.exe\0"), "zolt-devices2.e\n");
  add("300", B("/x/zolt-twin.exe\0"), "zolt-twin.exe\n");
  add("301", B("/x/zolt-twin.exe\0"), "zolt-twin.exe\n");

  struct { const char* name; long pid; } cases[] = {
      {"zolt-devices.exe", 100}, {"zolt-devices2.exe", 101}, {"ZOLT-CAM.EXE", 42},
      {"zolt-zombie.exe", 0},    {"zolt-kthread.ex", 78},    {"zolt-self.exe", 0},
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

// A kernel thread has no command line to read: a task name that may have
// been cut (a worker's) is decided by that name alone, and nothing is handed
// to a helper; one that holds the program's name still counts by it, as in
// the walk before.
TEST_F(FakeProc, KernelThreadIsJudgedByItsTaskNameAlone) {
  const auto kernel_thread = [this](const std::string& entry, const std::string& name) {
    add(entry, B("/x/zolt-devices.exe\0"), name + "\n");  // what a user thread would show
    std::ofstream(root_ + "/" + entry + "/stat")
        << entry << " (" << name << ") I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 20 0 1 0 7 0 0\n";
  };
  kernel_thread("9", "kworker/0:1-eve");
  kernel_thread("10", "zolt-devices.ex");
  char upper[zolt::proc::kNameMax + 1];
  const query q{match_mode::name, upper, zolt::proc::copy_upper_name("zolt-devices.exe", upper)};
  const size_t jobs = zolt::proc::helper_jobs();
  EXPECT_EQ(zolt::proc::scan(root_.c_str(), q), 0);
  EXPECT_EQ(zolt::proc::helper_jobs(), jobs) << "a kernel thread's command line was read";
  EXPECT_EQ(find_name("kworker/0:1-eve"), 0);  // a name with "/" matches nothing
  EXPECT_EQ(find_name("zolt-devices.ex"), 10);
  EXPECT_EQ(find_name("1-eve"), 9);  // its name after the "/", as any name is judged
  // a user process with the same facts but for the flag is read, and counts
  add("11", B("/x/zolt-devices.exe\0"), "zolt-devices.ex\n");
  EXPECT_EQ(zolt::proc::scan(root_.c_str(), q), 11);
  EXPECT_EQ(zolt::proc::helper_jobs(), jobs + 1);
}

// A keeper's first look-up readies the helper of the bounded reads, so a
// later one (a restart's) creates no thread on its way: here, in a process
// of its own, thread creation is refused after the first look-up, and a
// command line is still read.
int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(FakeProc, FirstLookUpReadiesTheHelperOfLaterOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add("11", B("/x/zolt-devices.exe\0"), "zolt-devices.ex\n");
  char upper[zolt::proc::kNameMax + 1];
  const query q{match_mode::name, upper, zolt::proc::copy_upper_name("zolt-devices.exe", upper)};
  EXPECT_EXIT(
      {
        zolt::proc::kept_query first;
        long last = 0;
        // a name no process has (a blank): the look-up walks nothing, reads nothing
        zolt::proc::find_kept("no such", nullptr, nullptr, &last, &first);
        zolt::install_thread_create(refuse_thread);
        const bool read = zolt::proc::scan(root_.c_str(), q) == 11 && zolt::proc::helper_jobs() > 0;
        std::exit(read ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(FakeProc, LookAlikeOfAnotherKeptProgramIsPassedOverInTheScan) {
  const zolt::proc::ScopedKeptNames kept({"zolt-wpp", "zolt-wpp-ctw.exe"});
  add("10", B("/opt/cs/bin/zolt-wpp-ctw.exe\0"), "zolt-wpp-ctw.ex\n");
  add("11", "", "zolt-wpp-ctw.ex\n");  // the same program's task name alone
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
  // a process with only its task name counts, as in the walk; once a zombie,
  // it no longer does, found the last time or not
  add("400", "", "zolt-twin.exe\n");
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last), 400);
  EXPECT_TRUE(zolt::proc::still_matches(root_.c_str(), 400, q));
  std::ofstream(root_ + "/400/stat") << "400 (zolt-twin.exe) Z 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 77 0 0\n";
  EXPECT_FALSE(zolt::proc::still_matches(root_.c_str(), 400, q));
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last), 0);
  add("401", "", "zolt-twin.exe\n");
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last), 401);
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
  add("77", "", "zolt-zombie.exe\n", 'Z');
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

// What a scan passed over, as its caller's notes get it.
struct recorded_notes : zolt::proc::scan_notes {
  void passed_over(size_t index, long pid, uint64_t, unsigned uid, const char* name, size_t len) override {
    passed.push_back(std::to_string(index) + ":" + std::to_string(pid) + ":" + std::to_string(uid) +
                     ":" + std::string(name, len));
  }
  void unreadable(long pid, uint64_t) override { unread.push_back(pid); }
  std::vector<std::string> passed;
  std::vector<long> unread;
};

// Who counts: root's processes by name; another user's only when it runs the
// very file the keeper would start; a look-alike of another user never.
TEST_F(FakeProc, AnotherUsersProcessCountsOnlyWhenItRunsTheVeryFile) {
  const std::string program = root_ + "/tocsa.exe", copy = root_ + "/copy/tocsa.exe";
  std::filesystem::create_directory(root_ + "/copy");
  std::ofstream(program) << "program";
  std::ofstream(copy) << "program";  // the same bytes, another file
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  const zolt::proc::exe_id id{st.st_dev, st.st_ino};
  char upper[zolt::proc::kNameMax + 1];
  query q{match_mode::name, upper, zolt::proc::copy_upper_name("tocsa.exe", upper)};
  q.exe = &id;

  struct { const char* what; std::string cmdline, comm; unsigned uid; std::string exe; bool counts; bool passed; } cases[] = {
      {"root's, by name alone", B("/x/tocsa.exe\0"), "tocsa.exe\n", 0, "", true, false},
      {"root's, another file", B("/x/tocsa.exe\0"), "tocsa.exe\n", 0, copy, true, false},
      {"nobody, the very file", B("/x/tocsa.exe\0"), "tocsa.exe\n", 65534, program, true, false},
      {"nobody, a copy of it", B("/x/tocsa.exe\0"), "tocsa.exe\n", 65534, copy, false, true},
      {"nobody, comm written", B("sleep\0" "600\0"), "tocsa.exe\n", 65534, "/bin/sleep", false, true},
      {"nobody, exe not readable", B("/x/tocsa.exe\0"), "tocsa.exe\n", 65534, "", false, true},
      {"nobody, exec -a", B("tocsa.exe\0" "600\0"), "sleep\n", 65534, "/bin/sleep", false, false},
  };
  long pid = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add(std::to_string(++pid), c.cmdline, c.comm, 'S', c.uid, c.exe);
    recorded_notes notes;
    EXPECT_EQ(zolt::proc::still_matches(root_.c_str(), pid, q, &notes), c.counts);
    EXPECT_EQ(notes.passed.size(), c.passed ? 1u : 0u);
    if (c.passed) {
      EXPECT_EQ(notes.passed[0], "0:" + std::to_string(pid) + ":65534:tocsa.exe");
    }
  }
  // without the keeper's file, only root's count
  q.exe = nullptr;
  EXPECT_FALSE(zolt::proc::still_matches(root_.c_str(), 503, q));
  EXPECT_TRUE(zolt::proc::still_matches(root_.c_str(), 502, q));
  // the daemon looking for its own copies: the very file counts whatever the
  // task name its main thread took, a process of another file does not
  add("520", B("/x/tocsa.exe\0"), "bnetwork\n", 'S', 0, program);
  add("521", B("/x/tocsa.exe\0"), "bnetwork\n", 'S', 0, copy);
  q.exe = &id;
  EXPECT_FALSE(zolt::proc::still_matches(root_.c_str(), 520, q));
  q.exe_alone = true;
  EXPECT_TRUE(zolt::proc::still_matches(root_.c_str(), 520, q));
  EXPECT_FALSE(zolt::proc::still_matches(root_.c_str(), 521, q));
  q.exe_alone = false;
  q.exe = nullptr;
  // a user's process whose effective user is root (set-user-id) is not root's
  std::filesystem::remove_all(root_ + "/502");
  add("502", B("/x/tocsa.exe\0"), "tocsa.exe\n");
  std::ofstream(root_ + "/502/status") << "Name:\ttocsa.exe\nUid:\t1000\t0\t0\t0\n";
  EXPECT_FALSE(zolt::proc::still_matches(root_.c_str(), 502, q));
}

// Who counts where the daemon has a group of its own: another user's process
// only from a group the system started and running the program's file (or
// the file at its path, since replaced); a user's process elsewhere is
// passed over without its command line or executable read (here a FIFO
// whose read would wait past the bound).
TEST_F(FakeProc, AnotherUsersProcessCountsOnlyFromAGroupTheSystemStarted) {
  zolt::proc::set_bounded_read_ms(300);
  const std::string program = root_ + "/tocsa.exe", copy = root_ + "/copy/tocsa.exe";
  std::filesystem::create_directory(root_ + "/copy");
  std::ofstream(program) << "program";
  std::ofstream(copy) << "program";
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  const zolt::proc::exe_id id{st.st_dev, st.st_ino};
  const std::string own = "/system.slice/zolt-wd.service";
  const zolt::proc::cgroup_trust trust{own.c_str(), own.size()};
  char upper[zolt::proc::kNameMax + 1];
  query q{match_mode::name, upper, zolt::proc::copy_upper_name("tocsa.exe", upper)};
  q.exe = &id;
  q.exe_path = program.c_str();
  q.exe_path_len = program.size();
  q.trust = &trust;
  const std::string session = "0::/user.slice/user-65534.slice/session-1.scope\n";
  const std::string service = "0::/system.slice/zolt-wd.service\n";

  struct { const char* what; unsigned uid; const char* cgroup; std::string exe; const char* comm; bool counts; bool passed; } cases[] = {
      {"root's, in a session", 0, session.c_str(), "", "tocsa.exe\n", true, false},
      {"nobody, the daemon's group, the very file", 65534, service.c_str(), program, "tocsa.exe\n", true, false},
      {"nobody, below the daemon's group", 65534, "0::/system.slice/zolt-wd.service/x\n", program, "tocsa.exe\n", true, false},
      {"nobody, a system service, the file replaced", 65534, "0::/system.slice/openvpn-server@s.service\n",
       program + " (deleted)", "tocsa.exe\n", true, false},
      {"nobody, the daemon's group, another file", 65534, service.c_str(), copy, "tocsa.exe\n", false, true},
      {"nobody, the daemon's group, another file replaced", 65534, service.c_str(), copy + " (deleted)", "tocsa.exe\n", false, true},
      {"nobody, a session, the very file", 65534, session.c_str(), program, "tocsa.exe\n", false, true},
      {"nobody, its user manager, the very file", 65534,
       "0::/user.slice/user-65534.slice/user@65534.service/app.slice/a.service\n", program, "tocsa.exe\n", false, true},
      {"nobody, outside the namespace", 65534, "0::/../system.slice/zolt-wd.service\n", program, "tocsa.exe\n", false, true},
      {"nobody, no cgroup file", 65534, nullptr, program, "tocsa.exe\n", false, true},
      // a task name that may have been cut, so only the command line could tell
      {"nobody, a session, a cut name", 65534, session.c_str(), program, "xxxxxxxxxxxxxxx\n", false, false},
  };
  long pid = 800;
  std::vector<int> writers;  // a read that should not come would end with them
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entry = std::to_string(++pid);
    add(entry, B("/x/tocsa.exe\0"), c.comm, 'S', c.uid, c.exe);
    if (c.cgroup) std::ofstream(root_ + "/" + entry + "/cgroup") << c.cgroup;
    // a command line that never comes: read only for a process that could count
    std::filesystem::remove(root_ + "/" + entry + "/cmdline");
    ASSERT_EQ(mkfifo((root_ + "/" + entry + "/cmdline").c_str(), 0600), 0);
    writers.push_back(open((root_ + "/" + entry + "/cmdline").c_str(), O_RDWR | O_CLOEXEC));
    recorded_notes notes;
    EXPECT_EQ(zolt::proc::still_matches(root_.c_str(), pid, q, &notes), c.counts);
    EXPECT_EQ(notes.passed.size(), c.passed ? 1u : 0u);
    EXPECT_TRUE(notes.unread.empty()) << "its command line was read";
    EXPECT_EQ(zolt::proc::abandoned_helpers(), 0u);
  }
  for (int w : writers) close(w);
  // without groups to trust (the daemon at the root of the hierarchy), the
  // very file counts wherever it runs, and a replaced one does not
  q.trust = nullptr;
  EXPECT_TRUE(zolt::proc::still_matches(root_.c_str(), 807, q));
  EXPECT_FALSE(zolt::proc::still_matches(root_.c_str(), 804, q));
  // with a long task name, whose command line decides, a process that could
  // count and whose command line does not come is unknown: said, not counted
  // by still_matches, taken for running by scan
  q.trust = &trust;
  add("830", B("/x/tocsa.exe\0"), "xxxxxxxxxxxxxxx\n", 'S', 0);
  std::filesystem::remove(root_ + "/830/cmdline");
  ASSERT_EQ(mkfifo((root_ + "/830/cmdline").c_str(), 0600), 0);
  const int writer = open((root_ + "/830/cmdline").c_str(), O_RDWR | O_CLOEXEC);
  recorded_notes notes;
  EXPECT_FALSE(zolt::proc::still_matches(root_.c_str(), 830, q, &notes));
  EXPECT_EQ(notes.unread, std::vector<long>{830});
  close(writer);
  for (int i = 0; i < 200 && zolt::proc::abandoned_helpers() > 0; ++i) usleep(10000);
  zolt::proc::set_bounded_read_ms(0);
}

// A process that could count but cannot be read is unknown: the keepers'
// look-up takes it for the program running (nothing starts beside it),
// unless one that counts outright is there too.
TEST_F(FakeProc, UnknownProcessIsTakenForRunningUnlessOneCounts) {
  zolt::proc::set_bounded_read_ms(150);
  add("900", B("x\0"), "zolt-held-progr\n");
  std::filesystem::remove(root_ + "/900/cmdline");
  ASSERT_EQ(mkfifo((root_ + "/900/cmdline").c_str(), 0600), 0);
  const int writer = open((root_ + "/900/cmdline").c_str(), O_RDWR | O_CLOEXEC);
  char upper[zolt::proc::kNameMax + 1];
  const query q{match_mode::name, upper, zolt::proc::copy_upper_name("zolt-held-program.exe", upper)};
  recorded_notes notes;
  long last = 0;
  uint64_t verified = 0;
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last, &notes, &verified), 900);
  EXPECT_EQ(last, 900);
  EXPECT_EQ(verified, 0u) << "unknown is never verified";
  EXPECT_EQ(notes.unread, std::vector<long>{900});
  // the real one appears: it is the answer, and verified
  add("901", B("/x/zolt-held-program.exe\0"), "zolt-held-progr\n");
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last, &notes, &verified), 901);
  EXPECT_EQ(verified, 90100u);
  EXPECT_EQ(zolt::proc::scan(root_.c_str(), q), 901);
  close(writer);
  for (int i = 0; i < 200 && zolt::proc::abandoned_helpers() > 0; ++i) usleep(10000);
  zolt::proc::set_bounded_read_ms(0);
}

// A process the look-up took outright is asked only whether it lives with
// the same start time: its command line is not read again (here it would
// never come), until its start time says it is another process.
TEST_F(FakeProc, VerifiedProcessIsNotReadAgain) {
  zolt::proc::set_bounded_read_ms(150);
  const std::string search = "openvpn --config /etc/openvpn/server.conf";
  char upper[zolt::proc::kNameMax + 1];
  query q{match_mode::args, search.data(), search.size()};
  q.start_name = upper;
  q.start_name_len = zolt::proc::copy_upper_name("openvpn", upper);
  add("950", B("openvpn\0--config\0/etc/openvpn/server.conf\0"), "openvpn\n");
  long last = 0;
  uint64_t verified = 0;
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last, nullptr, &verified), 950);
  EXPECT_EQ(verified, 95000u);
  std::filesystem::remove(root_ + "/950/cmdline");
  ASSERT_EQ(mkfifo((root_ + "/950/cmdline").c_str(), 0600), 0);
  const int writer = open((root_ + "/950/cmdline").c_str(), O_RDWR | O_CLOEXEC);
  recorded_notes notes;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last, &notes, &verified), 950);
  EXPECT_TRUE(notes.unread.empty()) << "read again";
  EXPECT_EQ(zolt::proc::abandoned_helpers(), 0u);
  // another process under the same id (another start time): judged again,
  // and its command line that does not come makes it unknown
  std::ofstream(root_ + "/950/stat") << "950 (openvpn) S 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 96000 0 0\n";
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last, &notes, &verified), 950);
  EXPECT_EQ(verified, 0u);
  EXPECT_EQ(notes.unread, std::vector<long>{950});
  // ended (a zombie): not the answer, whatever was verified
  ASSERT_EQ(write(writer, "x", 1), 1);
  close(writer);
  for (int i = 0; i < 200 && zolt::proc::abandoned_helpers() > 0; ++i) usleep(10000);
  std::filesystem::remove(root_ + "/950/cmdline");
  std::ofstream(root_ + "/950/cmdline", std::ios::binary) << B("openvpn\0--config\0/etc/openvpn/server.conf\0");
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last, &notes, &verified), 950);
  EXPECT_EQ(verified, 96000u);
  std::ofstream(root_ + "/950/stat") << "950 (openvpn) Z 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 96000 0 0\n";
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last, &notes, &verified), 0);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(verified, 0u);
  // verified, then its entry gone (the keeper's own program ended and was
  // reaped): the walk finds another copy, and nothing when there is none
  std::filesystem::remove_all(root_ + "/950");
  add("951", B("openvpn\0--config\0/etc/openvpn/server.conf\0"), "openvpn\n");
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last, &notes, &verified), 951);
  EXPECT_EQ(verified, 95100u);
  std::filesystem::remove_all(root_ + "/951");
  EXPECT_EQ(zolt::proc::scan_from(root_.c_str(), q, &last, &notes, &verified), 0);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(verified, 0u);
  zolt::proc::set_bounded_read_ms(0);
}

// The walk asks every process what never waits first and reads the command
// lines that must still decide a batch at a time, on one helper: the answer
// is still the first process in listing order that counts, else the first
// unknown. Twenty processes with a cut task name ("c": their command line
// is the program's; "u": it never comes), and one whose task name is the
// program's ("n"), at places in the listing.
TEST_F(FakeProc, CommandLinesReadInBatchesGiveTheWalksAnswer) {
  zolt::proc::set_bounded_read_ms(150);
  struct place { size_t at; char role; };
  const struct { const char* what; std::vector<place> roles; } cases[] = {
      {"none counts", {}},
      {"the last one listed, in the third batch", {{19, 'c'}}},
      {"a command line before a task name", {{1, 'c'}, {3, 'n'}}},
      {"a task name before a command line of the next batch", {{10, 'n'}, {12, 'c'}}},
      {"an unknown before one that counts in its batch", {{2, 'u'}, {5, 'c'}}},
      {"an unknown before one in a later batch", {{2, 'u'}, {17, 'c'}}},
      {"unknowns alone: the first", {{6, 'u'}, {4, 'u'}}},
  };
  char upper[zolt::proc::kNameMax + 1];
  const query q{match_mode::name, upper, zolt::proc::copy_upper_name("held.exe", upper)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (long pid = 1000; pid < 1020; ++pid) add(std::to_string(pid), B("/x/other.exe\0"), "xxxxxxxxxxxxxxx\n");
    std::vector<long> listed;
    for (const std::string& n : listing())
      if (n != "." && n != "..") listed.push_back(std::stol(n));
    ASSERT_EQ(listed.size(), 20u);
    std::vector<int> writers;
    char role_of[20] = {};
    for (const place& r : c.roles) {
      const std::string entry = std::to_string(listed[r.at]);
      role_of[r.at] = r.role;
      if (r.role == 'n') add(entry, B("/x/other.exe\0"), "held.exe\n");
      if (r.role == 'c') add(entry, B("/x/held.exe\0-d\0"), "xxxxxxxxxxxxxxx\n");
      if (r.role != 'u') continue;
      const std::string fifo = root_ + "/" + entry + "/cmdline";
      std::filesystem::remove(fifo);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      writers.push_back(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    }
    // the walk's answer, entry by entry
    long expected = 0, unknown = 0;
    std::vector<long> said;
    for (size_t i = 0; i < listed.size() && expected == 0; ++i) {
      if (role_of[i] == 'c' || role_of[i] == 'n') expected = listed[i];
      if (role_of[i] == 'u') said.push_back(listed[i]);
      if (role_of[i] == 'u' && unknown == 0) unknown = listed[i];
    }
    recorded_notes notes;
    const size_t jobs = zolt::proc::helper_jobs();
    EXPECT_EQ(zolt::proc::scan(root_.c_str(), q, &notes), expected != 0 ? expected : unknown);
    EXPECT_EQ(notes.unread, said);
    if (c.roles.empty()) EXPECT_EQ(zolt::proc::helper_jobs(), jobs + 20) << "every command line read";
    EXPECT_EQ(zolt::proc::abandoned_helpers(), writers.size())
        << "each stuck read holds one helper; the others are read beside it";
    for (int w : writers) {
      ASSERT_EQ(write(w, "x", 1), 1);
      close(w);
    }
    for (int i = 0; i < 200 && zolt::proc::abandoned_helpers() > 0; ++i) usleep(10000);
    ASSERT_EQ(zolt::proc::abandoned_helpers(), 0u);
    for (long pid = 1000; pid < 1020; ++pid) std::filesystem::remove_all(root_ + "/" + std::to_string(pid));
  }
  zolt::proc::set_bounded_read_ms(0);
}

// The daemon's records: one per process passed over, whatever the number of
// look-ups that meet it; a process of the same id started again is another.
TEST(ProcTable, PassedOverIsSaidOncePerProcess) {
  zolt::scoped_log_capture log;
  zolt::proc::once_per_process once;
  for (int i = 0; i < 3; ++i) once.passed_over(0, 42, 100, 0xFFFFFFF0u, "tocsa.exe", 9);
  once.passed_over(0, 42, 200, 0xFFFFFFF0u, "tocsa.exe", 9);  // the id handed out again
  for (int i = 0; i < 3; ++i) once.unreadable(42, 100);
  std::vector<std::string> said;
  for (const zolt::recorded_log& r : log.records()) {
    EXPECT_EQ(r.severity, zolt::sev_warning);
    said.push_back(r.message);
  }
  const std::string passed =
      "Processo 42 do usuario 4294967280 (tocsa.exe) ignorado: nao e de root nem o executavel do programa";
  EXPECT_EQ(said, (std::vector<std::string>{
                      passed, passed,
                      "Processo 42 tido como em execucao: a linha de comando ou o executavel nao "
                      "foi lido em 1000 ms"}));
  // the memory is bounded: a process forgotten is named again when met again
  log.clear();
  for (long pid = 1; pid <= static_cast<long>(zolt::proc::kRecordedProcesses) + 1; ++pid)
    once.unreadable(pid, 1);
  once.unreadable(static_cast<long>(zolt::proc::kRecordedProcesses) + 1, 1);
  EXPECT_EQ(log.records().size(), zolt::proc::kRecordedProcesses + 1);
  once.unreadable(1, 1);  // pushed out by the last one
  EXPECT_EQ(log.records().size(), zolt::proc::kRecordedProcesses + 2);
}

// A command line that does not come (here a FIFO with a writer that never
// writes, as a process whose memory map lock is held): the look-up goes on
// after the bound, skips that process with one note, and finds the others;
// while the helper waits on it, the next look-up skips it at once.
TEST_F(FakeProc, CommandLineThatDoesNotComeIsSkippedAfterTheBound) {
  zolt::proc::set_bounded_read_ms(200);
  add("600", B("/x/zolt-held-program.exe\0"), "zolt-held-progr\n");  // 15: its command line decides
  add("601", B("/x/zolt-held-program.exe\0"), "zolt-held-progr\n");
  std::filesystem::remove(root_ + "/600/cmdline");
  const std::string fifo = root_ + "/600/cmdline";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // holds it open, writes nothing
  ASSERT_GE(writer, 0);

  char upper[zolt::proc::kNameMax + 1];
  const query q{match_mode::name, upper, zolt::proc::copy_upper_name("zolt-held-program.exe", upper)};
  recorded_notes notes;
  std::vector<long> found;
  const auto from = std::chrono::steady_clock::now();
  zolt::proc::scan_each(root_.c_str(), q, [&found](long pid) { found.push_back(pid); return true; }, &notes);
  const auto first_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
  EXPECT_EQ(found, std::vector<long>{601});
  EXPECT_EQ(notes.unread, std::vector<long>{600});
  EXPECT_GE(first_ms, 150);
  EXPECT_EQ(zolt::proc::abandoned_helpers(), 1u);

  // again, while the helper still waits: skipped at once, said again to the notes
  // (the daemon's own notes say it once per process)
  notes = recorded_notes();
  found.clear();
  zolt::proc::scan_each(root_.c_str(), q, [&found](long pid) { found.push_back(pid); return true; }, &notes);
  EXPECT_EQ(found, std::vector<long>{601});
  EXPECT_EQ(notes.unread, std::vector<long>{600});
  EXPECT_EQ(zolt::proc::abandoned_helpers(), 1u) << "one stuck file holds one helper";

  // the command line comes: the helper is back, and the process is read again
  ASSERT_EQ(write(writer, "/x/zolt-held-program.exe\0", 25), 25);
  ASSERT_TRUE([] {
    for (int i = 0; i < 200; ++i, usleep(10000))
      if (zolt::proc::abandoned_helpers() == 0) return true;
    return false;
  }());
  close(writer);
  std::filesystem::remove(fifo);
  std::ofstream(fifo, std::ios::binary) << B("/x/zolt-held-program.exe\0");
  found.clear();
  zolt::proc::scan_each(root_.c_str(), q, [&found](long pid) { found.push_back(pid); return true; });
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<long>{600, 601}));
  zolt::proc::set_bounded_read_ms(0);
}

// A stuck file refuses reads of that file only: with helpers out on stuck
// files, another file is still read; only when every helper is out are
// reads refused at once, so a look-up never leaves more threads than the
// bound.
TEST_F(FakeProc, AbandonedHelpersAreBoundedAndRefuseOnlyTheirFiles) {
  zolt::proc::set_bounded_read_ms(100);
  std::vector<int> writers;
  auto add_stuck = [&](size_t i) {
    const std::string entry = std::to_string(700 + i);
    add(entry, B("x\0"), "zolt-held-progr\n");
    const std::string fifo = root_ + "/" + entry + "/cmdline";
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    writers.push_back(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  };
  char upper[zolt::proc::kNameMax + 1];
  const query q{match_mode::name, upper, zolt::proc::copy_upper_name("zolt-held-program.exe", upper)};
  const size_t some = zolt::proc::kMaxHelpers - 1;
  for (size_t i = 0; i < some; ++i) add_stuck(i);
  recorded_notes notes;
  const long unknown = zolt::proc::scan(root_.c_str(), q, &notes);
  EXPECT_TRUE(unknown >= 700 && unknown < 700 + static_cast<long>(some)) << "unknown, taken for running";
  EXPECT_EQ(notes.unread.size(), some);
  EXPECT_EQ(zolt::proc::abandoned_helpers(), some);
  // a readable command line is still read, and counts before the unknown
  add("799", B("/x/zolt-held-program.exe\0"), "zolt-held-progr\n");
  EXPECT_EQ(zolt::proc::scan(root_.c_str(), q), 799);
  EXPECT_EQ(zolt::proc::abandoned_helpers(), some);
  // more stuck files than helpers: every helper out, the rest refused at once
  std::filesystem::remove_all(root_ + "/799");
  for (size_t i = some; i < zolt::proc::kMaxHelpers + 3; ++i) add_stuck(i);
  notes = recorded_notes();
  const auto from = std::chrono::steady_clock::now();
  EXPECT_GE(zolt::proc::scan(root_.c_str(), q, &notes), 700);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
  EXPECT_EQ(notes.unread.size(), zolt::proc::kMaxHelpers + 3);
  EXPECT_EQ(zolt::proc::abandoned_helpers(), zolt::proc::kMaxHelpers);
  EXPECT_LT(ms, 100 * 4 + 1000) << "refused at once beyond the bound";
  for (int w : writers) {
    ASSERT_EQ(write(w, "x", 1), 1);
    close(w);
  }
  for (int i = 0; i < 200 && zolt::proc::abandoned_helpers() > 0; ++i) usleep(10000);
  EXPECT_EQ(zolt::proc::abandoned_helpers(), 0u);
  zolt::proc::set_bounded_read_ms(0);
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
