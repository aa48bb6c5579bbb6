// The book of starts and ends: the 10-minute count, the wait status, the
// file's text and its reading, and a published book after real events.
#include "utils/proc/book.h"
#include "utils/proc/history.h"
#include "utils/proc/keeper_step.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/recording_shell.h"
#include "utils/clock.h"
#include "utils/log/test_sink.h"

namespace {

using zolt::proc::history_file;
using zolt::proc::program_history;

TEST(History, StartsInTheLastTenMinutesAreCountedInTenSecondSteps) {
  program_history h;
  // starts at these seconds of the monotonic clock
  for (int64_t s : {5, 6, 14, 300, 599, 601}) h.note_start(s * 1000);
  // starts counts every note_start call without regard to age; only starts_since applies the
  // ten-minute window.
  EXPECT_EQ(h.starts, 6u);
  // Worked case: at 601 s the current step is 600-609 s and the oldest counted one is 10-19 s, so
  // 5 and 6 drop and 14, 300, 599 and 601 give 4. At 610 s the oldest is 20-29 s, so 14 drops as
  // well. At 900 s it is 310-319 s, so only 599 and 601 remain.
  struct {
    int64_t now_s;
    unsigned expected;
  } cases[] = {
      {601, 4},             // the current step and the 59 before it: the first (0-9 s) has left
      {609, 4},  {610, 3},  // and the second (10-19 s)
      {620, 3},  {899, 3},  // 300, 599 and 601 are within
      {900, 2},             // the step of 300 has left
      {1300, 0},            // long after
      {0, 0},               // a step in the ring that lies ahead of now is not counted
  };
  // The now_s value is streamed into the failure message so a failing row names its time.
  for (const auto& c : cases) EXPECT_EQ(h.starts_since(c.now_s * 1000), c.expected) << c.now_s;

  // a step's slot is reused for the same place ten minutes later
  program_history ring;
  ring.note_start(3 * 1000);
  ring.note_start(603 * 1000);
  // 3 s and 603 s fall in the same slot of the ring, and the later start replaces the older one.
  // The window therefore holds 1 while the lifetime total stays 2.
  EXPECT_EQ(ring.starts_since(605 * 1000), 1u);
  EXPECT_EQ(ring.starts, 2u);
  // a flapping program: 100 ms apart for a minute
  program_history storm;
  // At 100 ms apart each 10-second step receives 100 starts across six steps. Getting 600 back
  // shows a single step's count holds at least 100 and that all six steps are inside the window at
  // 60000 ms.
  for (int64_t ms = 0; ms < 60000; ms += 100) storm.note_start(ms);
  EXPECT_EQ(storm.starts_since(60000), 600u);
}

// The statuses follow the POSIX wait encoding: an exit code in bits 8-15, a signal number in the
// low 7 bits, and 0x80 as the core-dump flag. A signalled end reports exit_code -1, and an exited
// one reports signal 0.
TEST(History, WaitStatusGivesTheExitCodeOrTheSignal) {
  struct {
    int wait_status;
    int exit_code;
    int signal;
  } cases[] = {
      {0, 0, 0},          {3 << 8, 3, 0},
      {137 << 8, 137, 0},                       // a shell reporting its child's death: an exit code
      {9, -1, 9},         {15 | 0x80, -1, 15},  // core dumped
      {-1, -1, 0},                              // nothing started
  };
  for (const auto& c : cases) {
    zolt::proc::program_end e;
    // A status of -1 yields exit_code -1 with signal 0, so it reads as neither an exit nor a
    // signal.
    zolt::proc::set_wait_status(&e, c.wait_status);
    EXPECT_EQ(e.exit_code, c.exit_code) << c.wait_status;
    EXPECT_EQ(e.signal, c.signal) << c.wait_status;
  }
}

// Fixed contents shared by the round-trip, canonical-text and damage tests. Program a has ended by
// signal, program b has never ended, and there are two keeper records: one running and one stuck.
history_file sample_file() {
  history_file f;
  f.pid = 4242;
  f.boot_id = "e6cfb614-2df2-4147-be03-902b09bfaf34";
  f.written_mono_ms = 900000;
  program_history a;
  a.key = {"halvo.exe", ""};
  // Starts fall at 10 s and 800 s. With written_mono_ms at 900 s only the 800 s start is inside
  // the ten-minute window, which the round trip expects as 1.
  a.note_start(10000);
  a.note_start(800000);
  a.ended = true;
  a.last_end.wall_us = 1797140899397489;
  a.last_end.mono_ms = 850000;
  a.last_end.ran_ms = 50000;
  // Only the signal is set. The written text carries exit_code as null, and reading it back gives
  // -1.
  a.last_end.signal = 9;
  program_history b;
  b.key = {"gatrel-fcgi.exe", "-port 9190"};
  b.note_start(1000);
  f.programs = {a, b};
  f.started_wall_us = 1797140000000000;
  zolt::keeper_state::keeper_record running;
  running.thread = "halvo";
  running.program = "halvo.exe";
  running.state = zolt::keeper_state::phase::running;
  running.pid = 321;
  running.since_mono_ms = 800000;
  running.since_wall_us = 1797140800000000;
  // The second record is the main thread in the missing phase, with a next check, a period and the
  // stuck fields set. Between them the two records exercise both kinds of keeper member in the
  // text.
  zolt::keeper_state::keeper_record stuck;
  stuck.thread = "main";
  stuck.main = true;
  stuck.state = zolt::keeper_state::phase::missing;
  stuck.next_mono_ms = 930000;
  stuck.every_ms = 30000;
  stuck.stuck = true;
  stuck.stuck_since_wall_us = 1797140850000000;
  stuck.stuck_where = "sleep";
  f.keepers = {running, stuck};
  return f;
}

// Every field is written by history_to_json, parsed back by history_from_json, and compared
// against what sample_file set.
TEST(HistoryFile, TextReadsBackAsWritten) {
  const history_file f = sample_file();
  history_file back;
  std::string fault;
  ASSERT_TRUE(zolt::proc::history_from_json(zolt::proc::history_to_json(f), &back, &fault))
      << fault;
  EXPECT_EQ(back.pid, 4242);
  EXPECT_EQ(back.boot_id, f.boot_id);
  EXPECT_EQ(back.written_mono_ms, 900000);
  ASSERT_EQ(back.programs.size(), 2u);
  const program_history& a = back.programs[0];
  EXPECT_EQ(a.key.name, "halvo.exe");
  EXPECT_EQ(a.starts, 2u);
  // Comparing the windowed count before and after shows the recent-start ring survives the text,
  // not just the total.
  EXPECT_EQ(a.starts_since(900000), f.programs[0].starts_since(900000));
  EXPECT_EQ(a.starts_since(900000), 1u);
  ASSERT_TRUE(a.ended);
  EXPECT_EQ(a.last_end.wall_us, 1797140899397489);
  EXPECT_EQ(a.last_end.ran_ms, 50000);
  EXPECT_EQ(a.last_end.exit_code, -1);
  EXPECT_EQ(a.last_end.signal, 9);
  EXPECT_EQ(back.programs[1].key.args, "-port 9190");
  EXPECT_FALSE(back.programs[1].ended);
  EXPECT_EQ(back.started_wall_us, 1797140000000000);
  ASSERT_EQ(back.keepers.size(), 2u);
  EXPECT_EQ(back.keepers[0].thread, "halvo");
  EXPECT_EQ(back.keepers[0].program, "halvo.exe");
  EXPECT_EQ(back.keepers[0].state, zolt::keeper_state::phase::running);
  EXPECT_EQ(back.keepers[0].pid, 321);
  EXPECT_EQ(back.keepers[0].since_wall_us, 1797140800000000);
  EXPECT_FALSE(back.keepers[0].stuck);
  EXPECT_TRUE(back.keepers[1].main);
  EXPECT_EQ(back.keepers[1].state, zolt::keeper_state::phase::missing);
  EXPECT_EQ(back.keepers[1].next_mono_ms, 930000);
  EXPECT_EQ(back.keepers[1].every_ms, 30000);
  ASSERT_TRUE(back.keepers[1].stuck);
  EXPECT_EQ(back.keepers[1].stuck_since_wall_us, 1797140850000000);
  EXPECT_EQ(back.keepers[1].stuck_where, "sleep");

  // a file of a daemon that did not say its keepers reads with none
  std::string older = zolt::proc::history_to_json(f);
  const size_t keepers = older.find("\"keepers\":");
  older.replace(keepers, older.find("\"pid\":4242") - keepers, "");
  ASSERT_TRUE(zolt::proc::history_from_json(older, &back, &fault)) << fault;
  // back still held two keepers from the first read, so an empty list shows the reader clears
  // fields that the text lacks.
  EXPECT_TRUE(back.keepers.empty());
}

TEST(HistoryFile, TextIsWhatAStandardJsonWriterPrints) {
  // the file's bytes are the canonical form of what it holds (members sorted,
  // no spaces), so any reader, and the earlier writer, agree on it
  history_file f = sample_file();
  // The 18 bytes include a quote, a backslash, a newline, the control byte 0x01, a two-byte UTF-8
  // sequence and a lone 0xff byte. The explicit length keeps every byte.
  f.programs[1].key.args = std::string("-name \"a\\b\"\n\x01 \xc3\xa7 \xff", 18);
  f.programs[1].ended = true;
  f.programs[1].last_end.exit_code = 3;
  const std::string text = zolt::proc::history_to_json(f);
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << text;
  // nlohmann::json stores objects with sorted keys and dump() without an indent prints no spaces,
  // so equality shows the writer emits exactly that form plus a final newline.
  EXPECT_EQ(doc.dump() + "\n", text);
  // The invalid byte 0xff comes back as U+FFFD; the valid UTF-8 and the escaped characters come
  // back unchanged.
  EXPECT_EQ(doc["programs"][1]["args"], "-name \"a\\b\"\n\x01 \xc3\xa7 \xef\xbf\xbd");
  EXPECT_EQ(doc["programs"][1]["last_end"]["exit_code"], 3);
  // With an exit code set, signal is written as null; the reader refuses both being set at once.
  EXPECT_TRUE(doc["programs"][1]["last_end"]["signal"].is_null());

  // the daemon's buffer is rewritten in place, never appended to
  std::string buffer = "left over";
  // Starting from non-empty content, the result equal to history_to_json shows the old bytes are
  // replaced.
  zolt::proc::write_history_json(buffer, f.pid, f.boot_id, f.written_mono_ms, f.started_wall_us,
                                 f.programs, f.keepers);
  EXPECT_EQ(buffer, text);
}

TEST(HistoryFile, DamagedOrForeignTextIsRefusedWithAReason) {
  const std::string good = zolt::proc::history_to_json(sample_file());
  // Each case replaces the first occurrence of one fragment in the good text. The EXPECT_NE
  // catches a fragment that is absent, since that case would otherwise test the unchanged good
  // file.
  auto with = [&good](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  std::string many =
      "{\"format\":\"zolt-wd history 1\",\"pid\":1,\"boot_id\":\"\",\"written_mono_ms\":0,"
      "\"programs\":[";
  // 65 well-formed program entries; their refusal shows the reader caps the number of programs
  // below 65.
  for (int i = 0; i < 65; ++i)
    many += std::string(i ? "," : "") +
            "{\"name\":\"p\",\"args\":\"\",\"starts\":1,\"recent\":[],\"last_end\":null}";
  many += "]}";
  // Each text must be refused with a non-empty reason. Program a's starts at 10 s and 800 s appear
  // in recent as [1,1] and [80,1], that is 10000/10000 and 800000/10000 with a count each.
  // Removing b's last_end shows the member is required even when null.
  const std::string cases[] = {
      "",
      "{",
      good.substr(0, good.size() / 2),  // half a file
      "[]",
      with("zolt-wd history 1", "zolt-wd history 9"),
      with("\"pid\":4242", "\"pid\":\"4242\""),
      with("\"pid\":4242", "\"pid\":0"),
      with("\"starts\":2", "\"starts\":-2"),
      with("\"exit_code\":null", "\"exit_code\":3"),  // an exit and a signal at once
      with("\"signal\":9", "\"signal\":900"),
      with("\"recent\":[[1,1],[80,1]]", "\"recent\":[[1]]"),
      with("\"name\":\"halvo.exe\"", "\"name\":7"),
      with(",\"last_end\":null", ""),
      with("\"state\":\"running\"", "\"state\":\"dancing\""),
      with("\"pid\":321", "\"pid\":-1"),
      with("\"where\":\"sleep\"", "\"where\":1"),
      with("\"thread\":\"halvo\"", "\"thread\":\"\""),
      many,
  };
  for (const std::string& text : cases) {
    history_file f;
    std::string fault;
    EXPECT_FALSE(zolt::proc::history_from_json(text, &f, &fault)) << text;
    EXPECT_FALSE(fault.empty()) << text;
  }
}

// One run of `command` for a keeper of `key` (on a thread that is no keeper).
int run_for(const zolt::proc::program_key& key, const char* command) {
  // A keeper is built for key and passed to run_program. The return value is the wait status, so
  // the tests compare it with 3 << 8.
  zolt::proc::keeper k(key, command);
  return zolt::proc::run_program(k, command);
}

// Each test gets a fresh directory from mkdtemp, removed in TearDown.
class HistoryDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-history-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // An empty path turns publishing off, so no write reaches the directory after remove_all
    // starts.
    zolt::proc::publish_history("");  // stop publishing before the directory goes
    std::filesystem::remove_all(dir_);
  }
  // Wraps read_history_text, dropping the owner value, and returns the text that was read.
  std::string read(const std::string& path, zolt::proc::history_read* result, std::string* fault) {
    std::string text;
    unsigned owner = 0;
    *result = zolt::proc::read_history_text(path.c_str(), &text, &owner, fault);
    return text;
  }
  std::string dir_;
};

TEST_F(HistoryDir, ReadTakesOnlyARegularFileOfBoundedSize) {
  const std::string file = dir_ + "/history.json";
  zolt::proc::history_read result;
  std::string fault;
  // Nothing exists at the path yet, which reads as absent rather than refused.
  read(file, &result, &fault);
  EXPECT_EQ(result, zolt::proc::history_read::absent);

  std::ofstream(file) << "{}";
  EXPECT_EQ(read(file, &result, &fault), "{}");
  EXPECT_EQ(result, zolt::proc::history_read::ok);

  std::filesystem::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);  // a FIFO with no writer: no wait
  read(file, &result, &fault);
  EXPECT_EQ(result, zolt::proc::history_read::refused);
  EXPECT_EQ(fault, "not a regular file");

  std::filesystem::remove(file);
  std::ofstream(dir_ + "/target") << "{}";
  // The link points at a valid regular file, but the path itself is the link, and that is refused
  // rather than followed.
  std::filesystem::create_symlink(dir_ + "/target", file);
  read(file, &result, &fault);
  EXPECT_EQ(result, zolt::proc::history_read::refused);
  EXPECT_EQ(fault, "a symbolic link");

  std::filesystem::remove(file);
  // One byte over the limit is enough. The message names 262144, so that is the cap
  // kHistoryMaxBytes holds.
  std::ofstream(file) << std::string(zolt::proc::kHistoryMaxBytes + 1, ' ');
  read(file, &result, &fault);
  EXPECT_EQ(result, zolt::proc::history_read::refused);
  EXPECT_EQ(fault, "larger than 262144 bytes");
}

TEST_F(HistoryDir, EachStartAndEndIsPublishedWhole) {
  // The virtual clock and recording shell stand between run_program and real time and processes.
  // The shell supplies the wait status set just below. The log capture collects every record so
  // the test can require none.
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::RecordingShell shell;
  zolt::ScopedShell use_shell(shell);
  zolt::scoped_log_capture log;
  const std::string published = dir_ + "/run";
  zolt::proc::publish_history(published.c_str());
  const std::string file = published + "/history.json";
  struct stat st {};
  // The file exists as soon as publish_history returns, before any program has run.
  ASSERT_EQ(stat(file.c_str(), &st), 0) << "written once when publishing starts";
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const zolt::proc::program_key key{"zolt-history-test.exe", "-x"};
  shell.set_status(zolt::RecordingShell::exit_status(3));
  // Each run returns the shell's status and records one start and one end, so the published file
  // should show three starts and exit code 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run_for(key, "/bin/true"), 3 << 8);

  history_file f;
  std::string text, fault;
  unsigned owner = 0;
  ASSERT_EQ(zolt::proc::read_history_text(file.c_str(), &text, &owner, &fault),
            zolt::proc::history_read::ok);
  ASSERT_TRUE(zolt::proc::history_from_json(text, &f, &fault)) << fault;
  // The published file names this test process and the machine's current boot.
  EXPECT_EQ(f.pid, static_cast<long>(getpid()));
  EXPECT_EQ(f.boot_id, zolt::proc::current_boot_id());
  const program_history* mine = nullptr;
  for (const program_history& p : f.programs)
    if (p.key.name == key.name && p.key.args == key.args) mine = &p;
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->starts, 3u);
  ASSERT_TRUE(mine->ended);
  EXPECT_EQ(mine->last_end.exit_code, 3);
  // After each write completes, no file remains under the temporary name.
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp.writing"));
  EXPECT_TRUE(log.records().empty());

  // a directory that is a link is refused: one error record, no file there
  zolt::proc::publish_history("");
  std::filesystem::create_directory(dir_ + "/elsewhere");
  std::filesystem::create_symlink(dir_ + "/elsewhere", dir_ + "/link");
  // The link points at a real directory, yet nothing appears through it. The single error record
  // names history.json.
  zolt::proc::publish_history((dir_ + "/link").c_str());
  run_for(key, "/bin/true");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere/history.json"));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].severity, zolt::sev_error);
  EXPECT_NE(log.records()[0].message.find("history.json"), std::string::npos);
}

// Under /run the folder must be root's and written by no one else: in one
// that another user can write, the file and its temporary could be swapped
// under the daemon. Refused: one error record, nothing written there.
TEST_F(HistoryDir, FolderOthersCanWriteIsNotUsed) {
  // chown to root and to uid 65534 needs an effective uid of 0.
  if (geteuid() != 0) GTEST_SKIP() << "needs root (chown)";
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::RecordingShell shell;
  zolt::ScopedShell use_shell(shell);
  const struct {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool used;
  } rows[] = {
      {"root's, 0755", 0755, 0, true},
      {"writable by all, sticky", 01777, 0, false},
      {"writable by its group", 0775, 0, false},
      {"another user's", 0755, 65534, false},
  };
  const zolt::proc::program_key key{"zolt-history-test.exe", ""};
  // Each row makes its own directory and log capture, and stops publishing and removes the
  // directory at the end, so no row sees another's file or records.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    zolt::scoped_log_capture log;
    const std::string published = dir_ + "/pub";
    ASSERT_EQ(mkdir(published.c_str(), 0700), 0);
    ASSERT_EQ(chmod(published.c_str(), r.mode), 0);
    // The group is root's in every row, so the row's mode and owner alone decide whether the
    // folder is used.
    ASSERT_EQ(chown(published.c_str(), r.owner, 0), 0);
    zolt::proc::publish_history(published.c_str());
    run_for(key, "/bin/true");
    // The file appears only for the root-owned 0755 folder; group-writable, world-writable (even
    // with the sticky bit) and foreign-owned folders get none.
    EXPECT_EQ(std::filesystem::exists(published + "/history.json"), r.used);
    EXPECT_FALSE(std::filesystem::exists(published + "/history.json.tmp.writing"));
    if (r.used) {
      EXPECT_TRUE(log.records().empty());
    } else {
      ASSERT_EQ(log.records().size(), 1u);
      EXPECT_EQ(log.records()[0].severity, zolt::sev_error);
      EXPECT_NE(log.records()[0].message.find(published + "/history.json"), std::string::npos);
    }
    zolt::proc::publish_history("");
    std::filesystem::remove_all(published);
  }
}

}  // namespace
