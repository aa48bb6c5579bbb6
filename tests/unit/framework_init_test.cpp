// Framework start-up pieces that touch no suite directory: the command table
// and its dispatch ("-help", the debug switches), the argument tests, the
// System object's flags and decimal separator, and the fatal exit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "hal/framework_init.h"
#include "unit/support/recording_shell.h"
#include "unit/support/stdout_capture.h"
#include "utils/log/debug_trace.h"
#include "utils/system.h"

namespace {

using ZOLT::sSystem;

using zolt::stdout_capture;

// An argument vector owned by the test.
struct args {
  // argv points into the buffers of the strings in text and ends with a null entry as a real
  // vector does, so an args must outlive every use of its argv; argc() leaves out that null entry.
  explicit args(std::vector<std::string> words) : text(std::move(words)) {
    for (std::string& w : text) argv.push_back(&w[0]);
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(text.size()); }
  std::vector<std::string> text;
  std::vector<char*> argv;
};

// Everything the tests change on the process-wide objects, put back after.
class FrameworkInit : public testing::Test {
 protected:
  // The process-wide argument words, the Debug flag, every row flag and the general flag are
  // saved, then all flags are cleared and the counter reset, so a traced line in a test numbers
  // from [001].
  void SetUp() override {
    saved_args_.clear();
    for (const u_string& a : System.Args()) saved_args_.push_back(a.str());
    saved_debug_ = System.Debug;
    saved_flags_ = g_debug_flags;
    saved_general_ = zolt::debug_general();
    g_debug_flags = zolt_debug_flags{};
    zolt::set_debug_general(0);
    zolt::reset_debug_trace_counter();
  }
  // The saved words are rebuilt into a fresh vector and passed back through SetArgs, and Debug is
  // restored after that call because SetArgs recomputes Debug from the words.
  void TearDown() override {
    args restore(saved_args_);
    System.SetArgs(restore.argc(), restore.argv.data());
    System.Debug = saved_debug_;
    g_debug_flags = saved_flags_;
    zolt::set_debug_general(saved_general_);
  }

 private:
  std::vector<std::string> saved_args_;
  bool saved_debug_ = false;
  zolt_debug_flags saved_flags_{};
  int saved_general_ = 0;
};

struct table_row {
  const char* switch_text;
  const char* description;
  // Whether giving the switch also turns on the general trace flag.
  bool sets_general;
};

// The command table as operators know it from "-help".
const table_row kExpectedTable[] = {
    {"-dbg-fs", "habilita debug do sistema de arquivos", true},
    {"-dbg-zolts4-comm", "debug comunicacao system4", false},
    {"-dbg-fs-open", "habilita debug do sistema de arquivos open/close", false},
    {"-dbg-fs-find", "habilita debug do sistema de arquivos - FIND", false},
    {"-dbg-tcpip", "habilita debug do sistema de tcpip", true},
    {"-dbg-usb", "habilita debug do sistema de usb", true},
    {"-dbg-aux", "debug processador auxiliar", true},
    {"-dbg-aux-inputs", "debug processador auxiliar: entradas", true},
    {"-dbg-aux-outputs", "debug processador auxiliar: saidas", true},
    {"-dbg-aux-rfid", "debug processador auxiliar: rfid", true},
    {"-dbg-serial", "habilita debug da porta serial", true},
    {"-dbg-barcode", "Exibe informa\xe7\xe3o do leitor de codigo de barras", true},
    {"-dbg-keyboard-usb", "Exibe informa\xe7\xe3o do driver teclado usb", true},
    {"-dbg-network", "info conexao de rede", false},
    {"-dbg-network2", "info conexao de rede", false},
    {"-dbg-network-tx", "info conexao de rede TX", false},
    {"-dbg-network-rx", "info conexao de rede RX", false},
    {"-dbg-network-poll", "info conexao de rede POLL", false},
};
// The number of expected rows, 18, used to bound the walks over g_command_table.
constexpr size_t kRows = sizeof kExpectedTable / sizeof kExpectedTable[0];

TEST_F(FrameworkInit, CommandTableHoldsTheEighteenSwitchesInOrderWithoutHandlers) {
  size_t n = 0;
  // The table ends at a row whose switch_text is null, and ASSERT_LT stops the walk before
  // kExpectedTable is indexed past its end if the real table is longer.
  for (const zolt_command_row* row = g_command_table; row->switch_text; ++row, ++n) {
    ASSERT_LT(n, kRows);
    SCOPED_TRACE(kExpectedTable[n].switch_text);
    EXPECT_STREQ(kExpectedTable[n].switch_text, row->switch_text);
    EXPECT_STREQ(kExpectedTable[n].description, row->description);
    EXPECT_NE(nullptr, row->flag);
    EXPECT_EQ(nullptr, row->handler);
  }
  EXPECT_EQ(kRows, n);
}

TEST_F(FrameworkInit, HelpListsTheTableAndChangesNoFlag) {
  std::string expected = "\r\nLISTA DE COMANDOS:";
  // The help text is a header, then for each row a CR LF, the switch, a CR LF and a tab, and the
  // description.
  for (const table_row& r : kExpectedTable)
    expected += std::string("\r\n") + r.switch_text + "\r\n\t" + r.description;
  // a switch next to "-help" is not acted on
  args a({"zolt-wd", "-dbg-usb", "-help"});
  stdout_capture out;
  // The return value is 0 even though the call only printed the help.
  EXPECT_EQ(0, ZOLTS4_checkargs(a.argc(), a.argv.data()));
  EXPECT_EQ(expected, out.text());
  for (const zolt_command_row* row = g_command_table; row->switch_text; ++row)
    EXPECT_EQ(0, *row->flag) << row->switch_text;
  EXPECT_EQ(0, zolt::debug_general());
}

TEST_F(FrameworkInit, EachSwitchSetsItsOwnFlagAndTenOfThemTheGeneralFlag) {
  for (size_t i = 0; i < kRows; ++i) {
    const table_row& r = kExpectedTable[i];
    SCOPED_TRACE(r.switch_text);
    zolt::set_debug_general(0);
    // every flag starts set: the dispatch clears the rows not given
    for (const zolt_command_row* row = g_command_table; row->switch_text; ++row) *row->flag = 7;
    // The unknown "-xyz" comes before the real switch to show that an unknown word is passed over
    // without stopping the scan.
    args a({"zolt-wd", "-xyz", r.switch_text});
    {
      stdout_capture out;  // the barcode trace
      EXPECT_EQ(0, ZOLTS4_checkargs(a.argc(), a.argv.data()));
    }
    for (size_t j = 0; j < kRows; ++j)
      EXPECT_EQ(i == j ? 1 : 0, *g_command_table[j].flag) << g_command_table[j].switch_text;
    // Ten rows have sets_general true: -dbg-fs, -dbg-tcpip, -dbg-usb, the four -dbg-aux rows,
    // -dbg-serial, -dbg-barcode and -dbg-keyboard-usb.
    EXPECT_EQ(r.sets_general ? 1 : 0, zolt::debug_general());
  }
}

TEST_F(FrameworkInit, SwitchesAreExactAndNeverTheProgramName) {
  const std::vector<std::vector<std::string>> cases = {
      {"-dbg-usb"},                 // the program's own name
      {"zolt-wd", "-DBG-USB"},      // letter case counts
      {"zolt-wd", "-dbg-usb2"},     // whole argument
      {"zolt-wd", "-dbg-network"},  // a flag of its own, no general trace
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words.back());
    args a(words);
    // Only the usb flag and the general flag are checked: in the last case -dbg-network may set
    // its own flag without touching either.
    ZOLTS4_checkargs(a.argc(), a.argv.data());
    EXPECT_EQ(0, g_debug_flags.usb);
    EXPECT_EQ(0, zolt::debug_general());
  }
}

TEST_F(FrameworkInit, BarcodeSwitchTracesOnceTheGeneralFlagIsOn) {
  args a({"zolt-wd", "-dbg-barcode"});
  stdout_capture out;
  ZOLTS4_checkargs(a.argc(), a.argv.data());
  // The trace numbers [001] and [002] depend on the counter reset in SetUp, and the trace shows
  // because the switch turned the general flag on before printing.
  EXPECT_EQ("[001]: \n[zolt-wd] ZOLTS4_checkargs:0594>[002]: DEBUG BARCODE ENABLE", out.text());
}

TEST_F(FrameworkInit, ArgumentTestGivesThePositionOfTheFirstExactMatch) {
  // "-debug" appears at index 0, 2 and 4, so its first match after the program name is 2.
  args a({"-debug", "x", "-debug", "-Debug", "-debug"});
  const struct {
    int argc;
    char** argv;
    const char* text;
    int position;
  } cases[] = {
      {a.argc(), a.argv.data(), "-debug", 2},
      {a.argc(), a.argv.data(), "-Debug", 3},
      {a.argc(), a.argv.data(), "-DEBUG", 0},
      {a.argc(), a.argv.data(), "x", 1},
      {2, a.argv.data(), "-debug", 0},  // only the program name holds it
      {0, a.argv.data(), "x", 0},
      {-1, a.argv.data(), "x", 0},
      {5, nullptr, "x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " argc " + std::to_string(c.argc));
    // A result of 0 means not found, because index 0 is the program name and is never searched:
    // argc 2 leaves only that name in range, and an argc of zero or below or a null vector also
    // give 0.
    EXPECT_EQ(c.position, ZOLTS4_argpos(c.argc, c.argv, c.text));
  }
}

// The cases show that the System flags take a word in any letter case and also look at the program
// name (the lone "-debug" case), while HasArg matches only exact text and also counts the program
// name, unlike ZOLTS4_argpos.
TEST_F(FrameworkInit, SystemFlagsIgnoreCaseWhileHasArgIsExact) {
  const struct {
    std::vector<std::string> words;
    bool debug, tcp, sys, has_debug;
    int framework_debug;  // position the framework argument test finds
  } cases[] = {
      {{"zolt-wd"}, false, false, false, false, 0},
      {{"zolt-wd", "-DEBUG"}, true, false, false, false, 0},
      {{"-debug"}, true, false, false, true, 0},  // as the program's name only
      {{"zolt-wd", "-Tcp-Debug", "-SYS-debug"}, false, true, true, false, 0},
      {{"zolt-wd", "x", "-debug"}, true, false, false, true, 2},
      {{"zolt-wd", "-debugx", "debug"}, false, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    args a(c.words);
    System.SetArgs(a.argc(), a.argv.data());
    EXPECT_EQ(c.debug, System.Debug);
    EXPECT_EQ(c.tcp, System.TcpDebug);
    EXPECT_EQ(c.sys, System.SysDebug);
    EXPECT_EQ(c.has_debug, sSystem::HasArg("-debug"));
    EXPECT_EQ(c.framework_debug, ZOLTS4_argpos(a.argc(), a.argv.data(), "-debug"));
    ASSERT_EQ(c.words.size(), System.Args().size());
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(c.words[i], System.Args()[i].str());
  }
  // A null vector with a positive count leaves no words and clears Debug.
  System.SetArgs(3, nullptr);
  EXPECT_TRUE(System.Args().empty());
  EXPECT_FALSE(System.Debug);
}

// An environment variable set for the scope (null: unset), then put back.
class scoped_env {
 public:
  // The old value is copied into old_ because a later setenv may change the memory that getenv
  // returned, and name_ is kept as a pointer, so the name must outlive the object.
  scoped_env(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~scoped_env() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The separator a System constructed under `numeric_locale` decides on.
std::string separator_under(const char* numeric_locale) {
  // The locale name is copied into a std::string because a later setlocale call may overwrite the
  // text setlocale returned.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  std::string separator;
  {
    // LC_ALL is unset because it overrides LC_NUMERIC, and a new sSystem is built inside this
    // scope, so it sees only the numeric setting.
    scoped_env all("LC_ALL", nullptr);
    scoped_env numeric("LC_NUMERIC", numeric_locale);
    separator = sSystem().DecimalSeparator().str();
  }
  // The process locale is put back after the environment has been restored.
  std::setlocale(LC_ALL, previous.c_str());
  return separator;
}

TEST_F(FrameworkInit, DecimalSeparatorFollowsTheLocaleFromTheEnvironment) {
  EXPECT_EQ(".", separator_under("C"));
  EXPECT_EQ(".", separator_under("POSIX"));

  // A numeric locale whose decimal point is ",", built under /tmp.
  char dir[] = "/tmp/zolt-locale-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string locales = dir;
  {
    std::FILE* src = std::fopen((locales + "/numeric.src").c_str(), "w");
    ASSERT_NE(nullptr, src);
    // The source defines only LC_NUMERIC, with a comma as decimal point and a dot as thousands
    // separator.
    std::fputs("LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\n"
               "END LC_NUMERIC\n", src);
    std::fclose(src);
  }
  // The -c option asks localedef to write its output despite warnings, and LOCPATH below points
  // locale lookups at this directory.
  const std::string build = "localedef -c -i " + locales + "/numeric.src -f UTF-8 " + locales +
                            "/xx_XX.UTF-8 >/dev/null 2>&1";
  // its status says nothing (it warns about the categories left out, and
  // fails where locales cannot be built): setlocale below tells
  const int localedef_status = std::system(build.c_str());
  static_cast<void>(localedef_status);
  std::string comma;
  bool built = false;
  {
    scoped_env path("LOCPATH", locales.c_str());
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // setlocale is the test of whether the build worked, and the previous locale is put back at
    // once, so only separator_under runs under the new locale.
    built = std::setlocale(LC_NUMERIC, "xx_XX.UTF-8") != nullptr;
    std::setlocale(LC_ALL, previous.c_str());
    if (built) comma = separator_under("xx_XX.UTF-8");
  }
  // The directory is removed before any skip, so a run that skips leaves nothing under /tmp.
  EXPECT_EQ(0, std::system(("rm -rf " + locales).c_str()));
  if (!built) GTEST_SKIP() << "no locale with a decimal comma could be built here";
  EXPECT_EQ(",", comma);
}

// The fatal exit runs in a child process; its standard output goes to a file
// the parent reads after the child has ended.
class FatalExit : public testing::Test {
 protected:
  static constexpr const char* kOutVar = "ZOLT_TEST_EXIT_OUT";

  // The child re-runs the test from its start: it finds the file through the
  // environment it inherits.
  void SetUp() override {
    // The threadsafe style runs the test again from its start in a new process, so SetUp runs
    // again in the child, where the inherited variable makes it reuse the parent's file instead of
    // creating a second one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kOutVar)) {
      out_path_ = inherited;
      return;
    }
    char name[] = "/tmp/zolt-exit-out-XXXXXX";
    int fd = mkstemp(name);
    // Only the name is kept, and the file already exists, so the child can open it without
    // O_CREAT.
    close(fd);
    out_path_ = name;
    setenv(kOutVar, name, 1);
  }
  void TearDown() override {
    unlink(out_path_.c_str());
    unsetenv(kOutVar);
  }

  // In the child: standard output into the file, the shell replaced by one
  // that answers each diagnostics command with a text of its own.
  void prepare_child(bool debug) {
    std::fflush(stdout);  // what the child printed before belongs elsewhere
    // O_TRUNC empties what an earlier child wrote, since one test may run several EXPECT_EXIT
    // blocks against the same file.
    int fd = open(out_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    dup2(fd, 1);
    close(fd);
    // The shell is static because it is installed process-wide and must still exist when the exit
    // path later runs its commands.
    static zolt::RecordingShell shell;
    for (const char* cmd : {"lsof -p", "netstat -4lnp", "netstat -4np", "free -h", "mpstat -m",
                            "iostat -m", "lsusb"})
      shell.set_output(cmd, std::string("saida de ") + cmd + "\n");
    zolt::install_shell(&shell);
    System.Debug = debug;
  }

  // Called in the parent once the child has ended, it returns an empty string when the file cannot
  // be opened.
  std::string output() const {
    std::FILE* f = std::fopen(out_path_.c_str(), "rb");
    std::string text;
    if (!f) return text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    return text;
  }

  std::string out_path_;
};

TEST_F(FatalExit, StartUpWithoutAnArgumentVectorEndsWithStatusOne) {
  // The framework state is reset before Initialize gets a null vector, and the status 1 comes with
  // the text "ERRO FATAL" and no trailing newline.
  EXPECT_EXIT(
      {
        prepare_child(false);
        zolt::reset_framework_for_test();
        System.Initialize(1, nullptr, "zolt-wd");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ("ERRO FATAL", output());
}

TEST_F(FatalExit, CodeZeroWithoutDebugPrintsNothing) {
  EXPECT_EXIT(
      {
        prepare_child(false);
        System.Exit(0, "main", false);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ("", output());
}

TEST_F(FatalExit, QuietOrCodeZeroPrintsOnlyTheExitLineInDebugMode) {
  // Code -1 is seen as status 255 because only the low eight bits of an exit status reach the
  // parent.
  EXPECT_EXIT(
      {
        prepare_child(true);
        System.Exit(-1, "HAL_Timer_Add2", true);
      },
      testing::ExitedWithCode(255), "");
  EXPECT_EQ("EXIT FROM FUNCTION: HAL_Timer_Add2  CODE: -1\nPressione uma tecla para sair\n",
            output());

  EXPECT_EXIT(
      {
        prepare_child(true);
        System.Exit(0, "main", false);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ("EXIT FROM FUNCTION: main  CODE: 0\nPressione uma tecla para sair\n", output());

  // With debug mode off, a quiet exit prints nothing even for a nonzero code.
  EXPECT_EXIT(
      {
        prepare_child(false);
        System.Exit(3, "main", true);
      },
      testing::ExitedWithCode(3), "");
  EXPECT_EQ("", output());
}

TEST_F(FatalExit, FailureNotQuietPrintsTheSevenDiagnosticsThenTheExitLine) {
  EXPECT_EXIT(
      {
        prepare_child(false);  // the exit turns debug mode on by itself
        System.Exit(-1, "fn", false);
      },
      testing::ExitedWithCode(255), "");
  const std::string text = output();
  // the child's process id, as the lsof command names it
  const size_t at = text.find("lsof -p ");
  ASSERT_NE(std::string::npos, at) << text;
  // The offset 8 skips "lsof -p " (seven letters and a space), and the id runs up to the next
  // newline.
  const std::string pid = text.substr(at + 8, text.find('\n', at) - at - 8);
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(std::string::npos, pid.find_first_not_of("0123456789")) << pid;
  std::string expected;
  for (const std::string& cmd : {"lsof -p " + pid, std::string("netstat -4lnp"),
                                std::string("netstat -4np"), std::string("free -h"),
                                std::string("mpstat -m"), std::string("iostat -m"),
                                std::string("lsusb")}) {
    // rfind at position 0 tests whether the command starts with "lsof", since that reply was
    // registered under "lsof -p" without the process id.
    const std::string key = cmd.rfind("lsof", 0) == 0 ? "lsof -p" : cmd;
    // Each diagnostic appears as two newlines, the command, the registered reply and two more
    // newlines, in the order the loop lists them.
    expected += "\n\n" + cmd + "\nsaida de " + key + "\n\n";
  }
  expected += "EXIT FROM FUNCTION: fn  CODE: -1\nPressione uma tecla para sair\n";
  EXPECT_EQ(expected, text);
}

}  // namespace
