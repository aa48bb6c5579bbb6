// The rolling log file: names, the roll decision, rolling on disk, the silent
// sink after a failed open, links at the log's name, a log deleted or
// replaced under the sink, and many threads writing across several rolls.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_test_util.h"
#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/log/rolling_file_sink.h"

namespace {

TEST(LogFileNames, SplitAtLastDotAndNumbering) {
  struct { const char* name; const char* stem; const char* ext; const char* n0; const char* n3; } cases[] = {
      {"/var/zolt/log//zolt-wd.log", "/var/zolt/log//zolt-wd", "log", "/var/zolt/log//zolt-wd.log",
       "/var/zolt/log//zolt-wd.3.log"},
      {"/tmp/plain", "/tmp/plain", "", "/tmp/plain", "/tmp/plain.3"},
      {"a.b.c", "a.b", "c", "a.b.c", "a.b.3.c"},
      {"/tmp/x.d/file", "/tmp/x", "d/file", "/tmp/x.d/file", "/tmp/x.3.d/file"},  // last "." anywhere
      {"trailing.", "trailing", "", "trailing", "trailing.3"},
  };
  for (const auto& c : cases) {
    std::string stem, ext;
    zolt::split_log_file_name(c.name, &stem, &ext);
    EXPECT_EQ(stem, c.stem) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
    EXPECT_EQ(zolt::numbered_log_file_name(stem, ext, 0), c.n0) << c.name;
    EXPECT_EQ(zolt::numbered_log_file_name(stem, ext, 3), c.n3) << c.name;
  }
}

TEST(LogFileNames, RollDecision) {
  struct { int64_t size; size_t max; int count; bool due; } cases[] = {
      {zolt::kUnknownLogSize, 1000, 5, false}, {0, 1000, 5, false},   {1000, 1000, 5, false},
      {1001, 1000, 5, true},                   {10485760, 10485760, 5, false},
      {10485761, 10485760, 5, true},           {5000, 1000, 0, false}, {5000, 1000, 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zolt::log_roll_due(c.size, c.max, c.count), c.due) << c.size << " " << c.max << " " << c.count;
}

std::string line_of(char fill, size_t size) { return std::string(size - 1, fill) + "\n"; }

TEST(RollingFileSink, RollsOnlyOnceTheSizeIsStrictlyGreater) {
  log_test::temp_dir dir;
  zolt::rolling_file_sink sink(dir.file("zolt-wd.log").c_str(), 10, 5);
  EXPECT_EQ(sink.max_size(), 1000u);  // raised to the minimum
  EXPECT_TRUE(dir.entries().empty());  // nothing opened before the first record
  for (int i = 0; i < 10; ++i) sink.write_line(line_of('a', 100).data(), 100);
  EXPECT_EQ(sink.current_size(), 1000);
  sink.write_line(line_of('b', 100).data(), 100);  // at 1000: appended
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"zolt-wd.log"});
  sink.write_line(line_of('c', 100).data(), 100);  // at 1100: rolls first
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"zolt-wd.1.log", "zolt-wd.log"}));
  std::string rolled;
  for (int i = 0; i < 10; ++i) rolled += line_of('a', 100);
  EXPECT_EQ(log_test::read_all(dir.file("zolt-wd.1.log")), rolled + line_of('b', 100));
  EXPECT_EQ(log_test::read_all(dir.file("zolt-wd.log")), line_of('c', 100));
  EXPECT_EQ(sink.current_size(), 100);
}

TEST(RollingFileSink, ExistingLargeFileTakesOneRecordThenRolls) {
  log_test::temp_dir dir;
  std::string old(1500, 'o');
  log_test::write_all(dir.file("zolt-wd.log"), old);
  zolt::rolling_file_sink sink(dir.file("zolt-wd.log").c_str(), 1000, 5);
  sink.write_line("first\n", 6);
  EXPECT_EQ(log_test::read_all(dir.file("zolt-wd.log")), old + "first\n");
  EXPECT_EQ(sink.current_size(), 1506);
  sink.write_line("second\n", 7);
  EXPECT_EQ(log_test::read_all(dir.file("zolt-wd.1.log")), old + "first\n");
  EXPECT_EQ(log_test::read_all(dir.file("zolt-wd.log")), "second\n");
}

bool has_cloexec_fd_for(const std::string& path) {
  char target[4096];
  for (int fd = 0; fd < 1024; ++fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  return false;
}

TEST(RollingFileSink, KeepsAtMostFiveFilesOldestDeleted) {
  log_test::temp_dir dir;
  zolt::rolling_file_sink sink(dir.file("zolt-wd.log").c_str(), 1000, 5);
  // Every roll starts a file with one 1001-byte line: each line is one file.
  for (char c = 'a'; c <= 'h'; ++c) sink.write_line(line_of(c, 1001).data(), 1001);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"zolt-wd.1.log", "zolt-wd.2.log", "zolt-wd.3.log",
                                                     "zolt-wd.4.log", "zolt-wd.log"}));
  EXPECT_EQ(log_test::read_all(dir.file("zolt-wd.log")), line_of('h', 1001));
  EXPECT_EQ(log_test::read_all(dir.file("zolt-wd.1.log")), line_of('g', 1001));
  EXPECT_EQ(log_test::read_all(dir.file("zolt-wd.4.log")), line_of('d', 1001));

  struct stat st{};
  ASSERT_EQ(::stat(dir.file("zolt-wd.log").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_TRUE(has_cloexec_fd_for(dir.file("zolt-wd.log")));  // the reopened live file
}

TEST(RollingFileSink, UnopenableFileMakesTheSinkSilentForGood) {
  log_test::temp_dir dir;
  // A regular file where the directory should be: no one, root included, can
  // create the log file below it.
  std::string parent = dir.file("not-a-dir");
  log_test::write_all(parent, "x");
  zolt::rolling_file_sink sink((parent + "/zolt-wd.log").c_str(), 1000, 5);
  for (int i = 0; i < 30; ++i) sink.write_line(line_of('a', 100).data(), 100);
  EXPECT_EQ(sink.current_size(), zolt::kUnknownLogSize);
  // The directory appears later: the sink does not try again by itself.
  ASSERT_EQ(::unlink(parent.c_str()), 0);
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  for (int i = 0; i < 30; ++i) sink.write_line(line_of('b', 100).data(), 100);
  EXPECT_EQ(sink.current_size(), zolt::kUnknownLogSize);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"not-a-dir"});
  DIR* d = ::opendir(parent.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 0);
}

// Asked to reopen (the daemon's SIGHUP), a sink whose first open failed tries
// again at its next record.
TEST(RollingFileSink, SilentSinkOpensWhenAskedToReopen) {
  log_test::temp_dir dir;
  const std::string parent = dir.file("later");
  zolt::rolling_file_sink sink((parent + "/zolt-wd.log").c_str(), 1000, 5);
  sink.write_line("lost\n", 5);
  EXPECT_EQ(sink.current_size(), zolt::kUnknownLogSize);
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  zolt::request_log_reopen();
  sink.write_line("kept\n", 5);
  EXPECT_EQ(log_test::read_all(parent + "/zolt-wd.log"), "kept\n");
}

// A first open that fails (the folder not there yet, no inode free at start)
// is tried again at a record once a second, without a reopen request.
TEST(RollingFileSink, FailedFirstOpenIsTriedAgainOnceASecond) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use(clock);
  log_test::temp_dir dir;
  const std::string parent = dir.file("later");
  zolt::rolling_file_sink sink((parent + "/zolt-wd.log").c_str(), 1000, 5);
  sink.write_line("lost\n", 5);
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
  clock.advance_ms(999);
  sink.write_line("lost\n", 5);  // within the second: not looked at again
  EXPECT_EQ(sink.current_size(), zolt::kUnknownLogSize);
  clock.advance_ms(1);
  sink.write_line("kept\n", 5);
  EXPECT_EQ(log_test::read_all(parent + "/zolt-wd.log"), "kept\n");
  EXPECT_EQ(sink.current_size(), 5);
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// The daemon writes its log as root: a link at the log's name, symbolic or
// hard, points at a file that is not the log. Found at the first record, it
// is replaced by a fresh file of the log's own; its target keeps every byte.
TEST(RollingFileSink, LinkAtTheLogsNameIsReplacedNotWrittenThrough) {
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    log_test::temp_dir dir;
    const std::string log = dir.file("zolt-wd.log"), victim = dir.file("victim");
    log_test::write_all(victim, "root's own\n");
    ASSERT_EQ(hard ? ::link(victim.c_str(), log.c_str()) : ::symlink(victim.c_str(), log.c_str()), 0);
    zolt::rolling_file_sink sink(log.c_str(), 1000, 5);
    sink.write_line("record\n", 7);
    EXPECT_EQ(log_test::read_all(victim), "root's own\n");
    EXPECT_TRUE(S_ISREG(lstat_of(log).st_mode));
    EXPECT_EQ(lstat_of(log).st_nlink, 1u);
    EXPECT_EQ(log_test::read_all(log), "record\n");
    EXPECT_EQ(sink.current_size(), 7);
  }
}

// The log's folder is the daemon's own or none: a link at the folder's name
// (to a folder of root's elsewhere), a folder others can write and another
// user's are each refused, nothing is written, renamed or deleted in them,
// and the sink is silent; once the folder is sound the records come back
// within a second.
TEST(RollingFileSink, LogFolderOfAnotherOrALinkIsNeverWrittenIn) {
  struct row {
    const char* name;
    const char* prepare;  // in the test's folder, "logs" being the log's folder
    const char* mend;
  };
  const row rows[] = {
      {"link", "mkdir -m 0755 elsewhere && ln -s elsewhere logs", "rm logs && mkdir -m 0755 logs"},
      {"shared", "mkdir -m 1777 logs", "chmod 0755 logs"},
      {"another user's", "mkdir -m 0755 logs && chown 33:33 logs", "chown 0:0 logs"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    zolt::VirtualClock clock;
    zolt::ScopedClock use(clock);
    log_test::temp_dir dir;
    const std::string logs = dir.file("logs");
    ASSERT_EQ(std::system(("cd " + dir.path() + " && " + r.prepare).c_str()), 0);
    // an older file to be rolled: it stays where it is
    if (std::string(r.name) == "link") log_test::write_all(dir.path() + "/elsewhere/zolt-wd.4.log", "old\n");
    zolt::rolling_file_sink sink((logs + "/zolt-wd.log").c_str(), 1000, 5);
    for (int i = 0; i < 30; ++i) sink.write_line(line_of('a', 100).data(), 100);
    EXPECT_EQ(sink.current_size(), zolt::kUnknownLogSize);
    EXPECT_EQ(::access((logs + "/zolt-wd.log").c_str(), F_OK), -1) << "nothing made in it";
    if (std::string(r.name) == "link")
      EXPECT_EQ(log_test::read_all(dir.path() + "/elsewhere/zolt-wd.4.log"), "old\n");
    ASSERT_EQ(std::system(("cd " + dir.path() + " && " + r.mend).c_str()), 0);
    clock.advance_ms(zolt::kLogReopenCheckMs);
    sink.write_line("kept\n", 5);
    EXPECT_EQ(log_test::read_all(logs + "/zolt-wd.log"), "kept\n");
  }
}

// The log deleted, moved away or replaced under the sink: looked at no more
// than once a second (in virtual time), and the record after the look goes
// to the file now at the log's name, a new one where there is none or a link.
TEST(RollingFileSink, LogGoneOrReplacedIsReopenedWithinASecond) {
  struct row {
    const char* what;
    std::function<void(const log_test::temp_dir&)> act;
    const char* kept;  // what the file then at the log's name held already
  };
  const row rows[] = {
      {"deleted", [](const log_test::temp_dir& d) { ::unlink(d.file("zolt-wd.log").c_str()); },
       ""},
      {"moved away",
       [](const log_test::temp_dir& d) {
         ::rename(d.file("zolt-wd.log").c_str(), d.file("old.log").c_str());
       },
       ""},
      {"replaced by another file",
       [](const log_test::temp_dir& d) {
         log_test::write_all(d.file("new"), "new\n");
         ::rename(d.file("new").c_str(), d.file("zolt-wd.log").c_str());
       },
       "new\n"},
      {"replaced by a symbolic link",
       [](const log_test::temp_dir& d) {
         ::unlink(d.file("zolt-wd.log").c_str());
         ASSERT_EQ(0, ::symlink(d.file("victim").c_str(), d.file("zolt-wd.log").c_str()));
       },
       ""},
      {"replaced by a hard link",
       [](const log_test::temp_dir& d) {
         ::unlink(d.file("zolt-wd.log").c_str());
         ASSERT_EQ(0, ::link(d.file("victim").c_str(), d.file("zolt-wd.log").c_str()));
       },
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    zolt::VirtualClock clock;
    zolt::ScopedClock use(clock);
    log_test::temp_dir dir;
    const std::string log = dir.file("zolt-wd.log");
    log_test::write_all(dir.file("victim"), "root's own\n");
    zolt::rolling_file_sink sink(log.c_str(), 1000, 5);
    sink.write_line("a\n", 2);
    clock.advance_ms(5000);
    r.act(dir);
    sink.write_line("b\n", 2);  // the first look since: reopened at once
    EXPECT_EQ(log_test::read_all(log), std::string(r.kept) + "b\n");
    r.act(dir);  // and again, within the same second
    sink.write_line("c\n", 2);
    clock.advance_ms(999);
    sink.write_line("c\n", 2);
    clock.advance_ms(1);
    sink.write_line("d\n", 2);
    EXPECT_EQ(log_test::read_all(log), std::string(r.kept) + "d\n");
    EXPECT_TRUE(S_ISREG(lstat_of(log).st_mode));
    EXPECT_EQ(lstat_of(log).st_nlink, 1u);
    EXPECT_EQ(log_test::read_all(dir.file("victim")), "root's own\n");
    EXPECT_EQ(sink.current_size(), static_cast<int64_t>(std::string(r.kept).size() + 2));
  }
}

// Asked to reopen, the sink opens the log's name again at the next record,
// without waiting for its once-a-second look (a rotation moved the file away).
TEST(RollingFileSink, ReopenRequestTakesTheNextRecordToTheLogsName) {
  zolt::VirtualClock clock;
  zolt::ScopedClock use(clock);
  log_test::temp_dir dir;
  const std::string log = dir.file("zolt-wd.log");
  zolt::rolling_file_sink sink(log.c_str(), 1000, 5);
  sink.write_line("a\n", 2);
  ASSERT_EQ(::rename(log.c_str(), dir.file("zolt-wd.log.1").c_str()), 0);
  sink.write_line("b\n", 2);  // within the second: still the moved file
  zolt::request_log_reopen();
  sink.write_line("c\n", 2);
  EXPECT_EQ(log_test::read_all(dir.file("zolt-wd.log.1")), "a\nb\n");
  EXPECT_EQ(log_test::read_all(log), "c\n");
  // one request, one reopen: the next record goes on in the same file
  const ino_t ino = lstat_of(log).st_ino;
  sink.write_line("d\n", 2);
  EXPECT_EQ(lstat_of(log).st_ino, ino);
  EXPECT_EQ(log_test::read_all(log), "c\nd\n");
}

// A FIFO at the log's path, with a reader and without one: the first write
// neither waits for it nor feeds it, and the sink stays silent.
TEST(RollingFileSink, FifoAtTheLogPathIsNeitherWaitedForNorWritten) {
  for (bool with_reader : {false, true}) {
    log_test::temp_dir dir;
    const std::string fifo = dir.file("zolt-wd.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = with_reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    zolt::rolling_file_sink sink(fifo.c_str(), 1000, 5);
    sink.write_line(line_of('a', 100).data(), 100);  // would hang here without a reader
    EXPECT_EQ(sink.current_size(), zolt::kUnknownLogSize) << with_reader;
    if (reader >= 0) {
      char byte;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "a record reached the FIFO";
      ::close(reader);
    }
  }
}

// 30 threads log numbered lines through a logger and the formatter into a
// small rolling file. Afterwards: at most five files; each older file was
// rolled just past the limit; every line is whole; each thread's lines that
// are still on disk are a gap-free, duplicate-free run ending at its last line.
TEST(RollingFileSink, ManyThreadsAcrossSeveralRolls) {
  constexpr int kThreads = 30, kLines = 1500;
  constexpr size_t kMax = 64 * 1024;
  log_test::temp_dir dir;
  zolt::rolling_file_sink sink(dir.file("zolt-wd.log").c_str(), kMax, 5);
  zolt::logger log;
  log.add_sink(&sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i)
        log.write_printf(zolt::sev_info, __PRETTY_FUNCTION__, 120, "t=%02d seq=%05d %s", t, i,
                         "payload payload payload");
    });
  for (std::thread& th : threads) th.join();

  std::vector<std::string> names = dir.entries();
  ASSERT_EQ(names, (std::vector<std::string>{"zolt-wd.1.log", "zolt-wd.2.log", "zolt-wd.3.log",
                                             "zolt-wd.4.log", "zolt-wd.log"}));
  std::string all;
  for (const char* name : {"zolt-wd.4.log", "zolt-wd.3.log", "zolt-wd.2.log", "zolt-wd.1.log"}) {
    std::string text = log_test::read_all(dir.file(name));
    EXPECT_GT(text.size(), kMax) << name;
    EXPECT_LT(text.size(), kMax + 200) << name;
    all += text;
  }
  all += log_test::read_all(dir.file("zolt-wd.log"));

  std::vector<int> next(kThreads, -1);  // next expected seq per thread; -1: none seen yet
  size_t pos = 0, lines = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    ++lines;
    size_t at = line.find("] t=");
    ASSERT_NE(at, std::string::npos) << line;
    int t = -1, seq = -1;
    char tail[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str() + at, "] t=%d seq=%d %63[^\n]", &t, &seq, tail), 3) << line;
    ASSERT_EQ(std::string(tail), "payload payload payload") << line;
    ASSERT_NE(line.find(" INFO  ["), std::string::npos) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    if (next[t] != -1) {
      ASSERT_EQ(seq, next[t]) << "gap or duplicate: " << line;
    }
    next[t] = seq + 1;
  }
  for (int t = 0; t < kThreads; ++t) {
    if (next[t] != -1) {
      EXPECT_EQ(next[t], kLines) << "thread " << t;
    }
  }
  EXPECT_GT(lines, 1000u);
  EXPECT_EQ(sink.current_size(), static_cast<int64_t>(log_test::read_all(dir.file("zolt-wd.log")).size()));
}

}  // namespace
