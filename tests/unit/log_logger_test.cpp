// The logger: severity test before formatting, sink order, the record's
// fields, the printf and stream forms, and the set-up log_init() performs.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "log_test_util.h"
#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/log/init.h"
#include "utils/log/test_sink.h"
#include "utils/system.h"

namespace {

// A wall clock stopped at one microsecond value.
class fixed_clock : public zolt::Clock {
 public:
  // wall_us returns the value given, while monotonic time stays at 0 and both sleeps return at
  // once, so nothing here waits.
  explicit fixed_clock(int64_t us) : us_(us) {}
  int64_t monotonic_ms() override { return 0; }
  int64_t wall_us() override { return us_; }
  void sleep_ms(int) override {}
  void delay_ms(int) override {}

 private:
  int64_t us_;
};

class scoped_clock {
 public:
  // Installed for the object's lifetime. The destructor body uninstalls the clock before the
  // clock_ member is destroyed, so the installed pointer never dangles.
  explicit scoped_clock(int64_t us) : clock_(us) { zolt::install_clock(&clock_); }
  ~scoped_clock() { zolt::install_clock(nullptr); }

 private:
  fixed_clock clock_;
};

// counted bumps a global, so a test can tell whether a log macro evaluated its arguments at all.
int g_evaluations = 0;
int counted(int v) {
  ++g_evaluations;
  return v;
}

TEST(Logger, NothingHappensWithoutInstanceZero) {
  // install_log_instance returns the logger it replaces, which is put back at the end so later
  // tests keep theirs.
  zolt::logger* previous = zolt::install_log_instance(nullptr);
  g_evaluations = 0;
  ZLOGF(1, "%d", counted(1));
  ZLOGS(zolt::sev_fatal, 2) << counted(2);
  EXPECT_EQ(g_evaluations, 0);
  zolt::install_log_instance(previous);
}

TEST(Logger, SeverityTestComesBeforeFormatting) {
  // The capture lets through only warning and more severe records. So info, verbose and debug are
  // dropped before their arguments are evaluated, and the four records that pass include sev_none.
  // Only counted(4) runs.
  zolt::scoped_log_capture capture(zolt::sev_warning);
  g_evaluations = 0;
  ZLOGI(10, "%d", counted(1));
  ZLOGV(11, "%d", counted(2));
  ZLOGS(zolt::sev_debug, 12) << counted(3);
  EXPECT_EQ(g_evaluations, 0);
  ZLOGW(13, "w%d", counted(4));
  ZLOGE(14, "e");
  ZLOGF(15, "f");
  ZLOG(zolt::sev_none, 16, "n");
  std::vector<zolt::recorded_log> got = capture.records();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(g_evaluations, 1);
  EXPECT_EQ(got[0].message, "w4");
  EXPECT_EQ(got[0].severity, zolt::sev_warning);
  EXPECT_EQ(got[3].severity, zolt::sev_none);
}

// Each sink writes its tag and the message into one shared vector, which records both which sink
// got a record and in what order. The message is taken by its length.
struct tagging_sink : zolt::log_sink {
  tagging_sink(std::vector<std::string>* out, std::string tag) : out_(out), tag_(std::move(tag)) {}
  void write(const zolt::log_record& rec) override {
    out_->push_back(tag_ + ":" + std::string(rec.message, rec.message_len));
  }
  std::vector<std::string>* out_;
  std::string tag_;
};

TEST(Logger, SinksGetEachRecordInTheOrderTheyWereAdded) {
  std::vector<std::string> seen;
  tagging_sink file(&seen, "file"), console(&seen, "console");
  zolt::logger log;
  log.add_sink(&file);
  log.add_sink(&console);
  zolt::logger* previous = zolt::install_log_instance(&log);
  ZLOGI(1, "one");
  ZLOGI(2, "two");
  zolt::install_log_instance(previous);
  // Every sink gets a record before the next record is made.
  EXPECT_EQ(seen, (std::vector<std::string>{"file:one", "console:one", "file:two", "console:two"}));
}

// A record made in a function of a named namespace, whose signature every
// compiler writes the same way (outside the file's anonymous namespace);
// `signature` is set to that signature.
}  // namespace
namespace logger_site {
void write_start_record(const char** signature) {
  // The record keeps this function's full signature; only the formatted line shows it reduced.
  ZLOGI(77, "Start: %s %d", "/var/zolt/bin/zolt-devices.exe", 5);
  *signature = __PRETTY_FUNCTION__;
}
}  // namespace logger_site
namespace {

TEST(Logger, RecordCarriesTimeThreadFunctionLineAndMessage) {
  log_test::scoped_tz tz("UTC");
  // Here 1709728885999999 µs splits into second 1709728885 and 999 ms, not rounded up into the
  // next second.
  scoped_clock clock(1709728885999999LL);
  zolt::scoped_log_capture capture;
  const char* site = nullptr;
  logger_site::write_start_record(&site);
  // The stream form prints a null const char* as "(null)", a u_string as its text, a char as
  // itself and 1.5 as "1.5".
  ZLOGS(zolt::sev_error, 78) << "n=" << 42 << " u=" << 7u << " s=" << static_cast<const char*>(nullptr)
                             << " " << u_string("txt") << ' ' << -3L << " d=" << 1.5;
  std::vector<zolt::recorded_log> got = capture.records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_STREQ(got[0].function.c_str(), site);
  EXPECT_EQ(got[0].line, 77);
  EXPECT_EQ(got[0].severity, zolt::sev_info);
  EXPECT_EQ(got[0].message, "Start: /var/zolt/bin/zolt-devices.exe 5");
  EXPECT_EQ(got[1].message, "n=42 u=7 s=(null) txt -3 d=1.5");
  EXPECT_EQ(got[1].line, 78);

  std::string tid = std::to_string(::syscall(SYS_gettid));
  // Seconds and milliseconds come from the microsecond wall clock (cut, not rounded).
  EXPECT_EQ(got[0].text, "2024-03-06 12:41:25.999 INFO  [" + tid +
                             "] [logger_site::write_start_record@77] " +
                             "Start: /var/zolt/bin/zolt-devices.exe 5\n");
}

// The printf form must not truncate a 4000-byte argument.
TEST(Logger, LongPrintfMessageIsWhole) {
  zolt::scoped_log_capture capture;
  std::string big(4000, 'a');
  ZLOGD(3, "<%s>%d", big.c_str(), 9);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "<" + big + ">9");
}

// The tid is the kernel id from gettid. The other thread's record comes first because join returns
// before the main thread logs.
TEST(Logger, TidIsTheCallingThreadsKernelId) {
  zolt::scoped_log_capture capture;
  long main_tid = ::syscall(SYS_gettid), other_tid = 0;
  std::thread t([&] {
    other_tid = ::syscall(SYS_gettid);
    ZLOGI(1, "x");
  });
  t.join();
  ZLOGI(2, "y");
  // A record made directly, even with empty fields, still carries the calling thread's id.
  zolt::log_record mine = zolt::make_log_record(4, "", 0, "", 0);
  EXPECT_EQ(mine.tid, main_tid);
  std::vector<zolt::recorded_log> got = capture.records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].text.find("[" + std::to_string(other_tid) + "] "), std::string::npos);
  EXPECT_NE(got[1].text.find("[" + std::to_string(main_tid) + "] "), std::string::npos);
}

// log_start is log_init with the directory and the console stream given.
class LogInit : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = zolt::install_log_instance(nullptr); }
  // TearDown restores the logger detached in SetUp and clears the arguments, so later tests see no
  // switches.
  void TearDown() override {
    zolt::install_log_instance(previous_);
    System.SetArgs(0, nullptr);
    if (console_ != nullptr) std::fclose(console_);
  }
  // Runs the set-up with `args` as the command line; returns the console text.
  void start(std::vector<const char*> args) {
    System.SetArgs(static_cast<int>(args.size()), args.data());
    console_ = std::tmpfile();
    ASSERT_NE(console_, nullptr);
    // The directory goes in with a trailing "/" and log_start adds "/zolt-wd.log", hence the
    // double slash in the expected name.
    zolt::log_start(&setup_, (dir_.path() + "/").c_str(), console_);
  }
  std::string console_text() {
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, console_)) > 0) text.append(buf, n);
    return text;
  }
  std::string file_text() { return log_test::read_all(dir_.path() + "//zolt-wd.log"); }

  // These members are destroyed after setup_, so the zone and the clock outlive the logger. The
  // clock value 1709728885042000 µs gives the 12:41:25.042 seen in the init line.
  log_test::scoped_tz tz_{"UTC"};
  scoped_clock clock_{1709728885042000LL};
  log_test::temp_dir dir_;
  zolt::log_setup setup_;
  zolt::logger* previous_ = nullptr;
  FILE* console_ = nullptr;
  // Taken on the test thread, the same thread that writes the init record.
  std::string tid_ = std::to_string(::syscall(SYS_gettid));
};

TEST_F(LogInit, WithoutSwitchesOnlyTheFileGetsTheInitRecord) {
  // "-Debug" differs in case and "-consolex" has a suffix, so neither switch turns the console on.
  start({"zolt-wd", "-Debug", "-consolex"});  // near misses do not count
  EXPECT_EQ(setup_.file_name, dir_.path() + "//zolt-wd.log");
  EXPECT_EQ(setup_.console, nullptr);
  EXPECT_EQ(zolt::log_instance(), &setup_.log);
  EXPECT_EQ(setup_.log.max_severity(), zolt::sev_verbose);
  EXPECT_EQ(file_text(), "2024-03-06 12:41:25.042 INFO  [" + tid_ + "] [log_init@71] Init. Log file: " +
                             dir_.path() + "//zolt-wd.log\n");
  EXPECT_EQ(console_text(), "");
}

TEST_F(LogInit, ConsoleAndDebugCopyEveryLineToTheConsole) {
  for (const char* sw : {"-console", "-debug"}) {
    SCOPED_TRACE(sw);
    zolt::log_setup fresh;
    log_test::temp_dir dir;
    // Each switch gets a fresh setup and directory. The fixture's console_ stays null, so TearDown
    // closes nothing here.
    System.SetArgs(2, std::vector<const char*>{"zolt-wd", sw}.data());
    FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    zolt::log_start(&fresh, (dir.path() + "/").c_str(), console);
    ZLOGV(5, "verbose reaches both");
    // Detached before reading, so no further record can reach the console file.
    zolt::install_log_instance(nullptr);
    std::rewind(console);
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, console);
    std::fclose(console);
    std::string file = log_test::read_all(dir.path() + "//zolt-wd.log");
    // The console must match the file byte for byte: the init record plus the verbose line.
    EXPECT_EQ(std::string(buf, n), file);
    EXPECT_NE(file.find("[log_init@71] Init. Log file: "), std::string::npos);
    EXPECT_NE(file.find("verbose reaches both\n"), std::string::npos);
  }
}

// The file keeps the message bytes as written, while the console gets byte \xe3 as the two-byte
// sequence \xc3\xa3. Text that is already valid UTF-8 is left unchanged on both.
TEST_F(LogInit, Latin1KeptInTheFileConvertedOnTheConsole) {
  start({"zolt-wd", "-console"});
  ZLOGE(40, "%s N\xe3o existe", "/var/zolt/bin/x.exe");
  ZLOGI(41, "j\xc3\xa1 UTF-8");  // valid UTF-8 passes unchanged
  std::string file = file_text(), console = console_text();
  EXPECT_NE(file.find("/var/zolt/bin/x.exe N\xe3o existe\n"), std::string::npos);
  EXPECT_NE(console.find("/var/zolt/bin/x.exe N\xc3\xa3o existe\n"), std::string::npos);
  // No raw \xe3 byte remains anywhere in the console text.
  EXPECT_EQ(console.find('\xe3'), std::string::npos);
  EXPECT_NE(file.find("j\xc3\xa1 UTF-8\n"), std::string::npos);
  EXPECT_NE(console.find("j\xc3\xa1 UTF-8\n"), std::string::npos);
}

}  // namespace
