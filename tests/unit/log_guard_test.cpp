// The log size guard in virtual time, on files of its own in /tmp: when passes
// come, which files are emptied, and that a writer keeps writing into the
// emptied file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/log/debug_trace.h"
#include "utils/log/test_sink.h"
#include "wd/log_guard.h"

namespace {

class LogGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-logguard-XXXXXX";
    dir_ = mkdtemp(tmpl);
    trace_ = std::tmpfile();
    zolt::set_debug_trace_output(trace_);
    zolt::set_debug_general(1);
  }
  void TearDown() override {
    zolt::set_debug_general(0);
    zolt::set_debug_trace_output(nullptr);
    std::fclose(trace_);
    for (const std::string& p : made_)
      if (unlink(p.c_str()) != 0) rmdir(p.c_str());
    rmdir(dir_.c_str());
  }
  // A file of `size` bytes (-1: no file); returns its path.
  std::string file(const char* name, off_t size) {
    const std::string path = dir_ + "/" + name;
    made_.push_back(path);
    if (size >= 0) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(ftruncate(fd, size), 0);
      close(fd);
    }
    return path;
  }
  static off_t size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  int traces() {
    std::fflush(trace_);
    std::rewind(trace_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, trace_)) > 0) text.append(buf, n);
    int count = 0;
    for (size_t at = 0; (at = text.find("Apagando logs", at)) != std::string::npos; ++at) ++count;
    return count;
  }

  std::string dir_;
  std::vector<std::string> made_;
  FILE* trace_ = nullptr;
  zolt::VirtualClock clock_;
  zolt::ScopedClock clock_scope_{clock_};
};

}  // namespace

TEST_F(LogGuard, PassesComeEvery930SecondsAndNotBefore) {
  const std::string big = file("big.log", zolt::kLogSizeLimit + 1);
  const char* files[] = {big.c_str()};
  zolt::log_guard guard;
  std::vector<int64_t> passes_at_s;
  while (clock_.monotonic_ms() < 3000 * 1000)
    if (guard.step(files, 1)) passes_at_s.push_back(clock_.monotonic_ms() / 1000);
  // the timer runs out only once its deadline lies strictly in the past, and
  // it is looked at every 30 s
  EXPECT_EQ(passes_at_s, (std::vector<int64_t>{930, 1860, 2790}));
  EXPECT_EQ(traces(), 3) << "one trace per pass, erasing or not";
}

TEST_F(LogGuard, OnlyFilesStrictlyOverTwoMebibytesAreEmptied) {
  struct row {
    const char* name;
    off_t size;  // -1: no file
    off_t after;
  };
  const row rows[] = {
      {"at-limit.log", zolt::kLogSizeLimit, zolt::kLogSizeLimit},
      {"over-by-one.log", zolt::kLogSizeLimit + 1, 0},
      {"missing.log", -1, -1},
      {"much-over.log", 5 * zolt::kLogSizeLimit, 0},
      {"empty.log", 0, 0},
  };
  std::vector<std::string> paths;
  for (const row& r : rows) paths.push_back(file(r.name, r.size));
  std::vector<const char*> files;
  for (const std::string& p : paths) files.push_back(p.c_str());

  zolt::log_guard guard;
  clock_.advance_ms(900 * 1000);
  ASSERT_TRUE(guard.step(files.data(), files.size()));
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(size_of(paths[i]), rows[i].after) << rows[i].name;
}

// A writer keeps its log open while the guard works: after the erase its next
// line lands at the start of the same, emptied file (a removed file would
// take it to the unlinked inode and leave the path empty for good).
TEST_F(LogGuard, WriterThatKeepsItsFileOpenWritesIntoTheEmptiedFile) {
  const std::string path = file("access.log", zolt::kLogSizeLimit + 100);
  int writer = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const char* files[] = {path.c_str()};
  EXPECT_EQ(zolt::erase_large_logs(files, 1), 1);
  ASSERT_EQ(write(writer, "GET /\n", 6), 6);
  close(writer);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 6);
}

// The guard runs as root over directories other programs write: a symbolic
// link planted at a guarded path is never followed, nor is a hard link (a
// second name of the file) emptied, so the large file (anywhere) keeps every
// byte; a FIFO there neither holds the pass nor is touched; the guarded files beside them are still emptied.
TEST_F(LogGuard, LinksAndFifosAtGuardedPathsAreLeftAlone) {
  const std::string target = file("outside-target", zolt::kLogSizeLimit + 4096);
  const std::string link = dir_ + "/access.log";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  made_.push_back(link);
  const std::string dangling = dir_ + "/error.log";
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), dangling.c_str()), 0);
  made_.push_back(dangling);
  const std::string fifo = dir_ + "/messages";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  made_.push_back(fifo);
  // a second name of the same file: a hard link is a link too
  const std::string hard = dir_ + "/fpm.log";
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
  made_.push_back(hard);
  const std::string plain = file("php.log", zolt::kLogSizeLimit + 1);
  struct stat target_before {};
  ASSERT_EQ(stat(target.c_str(), &target_before), 0);

  const char* files[] = {link.c_str(), dangling.c_str(), fifo.c_str(), hard.c_str(), plain.c_str()};
  EXPECT_EQ(zolt::erase_large_logs(files, 5), 1);

  struct stat target_after {};
  ASSERT_EQ(stat(target.c_str(), &target_after), 0);
  EXPECT_EQ(target_after.st_size, target_before.st_size);
  EXPECT_EQ(target_after.st_mtim.tv_nsec, target_before.st_mtim.tv_nsec);
  EXPECT_EQ(target_after.st_mtim.tv_sec, target_before.st_mtim.tv_sec);
  struct stat link_after {};
  ASSERT_EQ(lstat(link.c_str(), &link_after), 0);
  EXPECT_TRUE(S_ISLNK(link_after.st_mode));
  EXPECT_EQ(access((dir_ + "/nowhere").c_str(), F_OK), -1) << "a dangling link's target is not created";
  EXPECT_EQ(size_of(plain), 0);
}

// The folders on a guarded path are the guard's concern too: a folder of the
// path replaced by a link is not followed, and a folder others can write (or
// another user's) is left alone, since whoever writes it could swap the file
// under the guard. The same large file in a sound folder is emptied.
TEST_F(LogGuard, LinkedOrSharedFoldersOnTheWayAreLeftAlone) {
  const std::string sound = dir_ + "/sound";
  const std::string shared = dir_ + "/shared";
  const std::string linked = dir_ + "/linked";
  ASSERT_EQ(mkdir(sound.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(symlink(sound.c_str(), linked.c_str()), 0);
  const std::string in_sound = file("sound/access.log", zolt::kLogSizeLimit + 1);
  const std::string in_shared = file("shared/access.log", zolt::kLogSizeLimit + 1);
  const std::string through_link = linked + "/access.log";
  made_.push_back(linked);

  const char* first[] = {through_link.c_str(), in_shared.c_str()};
  EXPECT_EQ(zolt::erase_large_logs(first, 2), 0);
  EXPECT_EQ(size_of(in_sound), zolt::kLogSizeLimit + 1);
  EXPECT_EQ(size_of(in_shared), zolt::kLogSizeLimit + 1);

  const char* second[] = {in_sound.c_str()};
  EXPECT_EQ(zolt::erase_large_logs(second, 1), 1);
  EXPECT_EQ(size_of(in_sound), 0);
  made_.push_back(sound);
  made_.push_back(shared);
}

// A folder passed over is said once, with why, until why changes: a shared
// folder and another user's are each one warning naming the folder; the
// same state on the next pass says nothing; a folder made sound is emptied
// in silence and said again once it is shared again.
TEST_F(LogGuard, EachFolderPassedOverIsSaidOnceUntilItChanges) {
  const std::string shared = dir_ + "/shared";
  const std::string foreign = dir_ + "/foreign";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
  ASSERT_EQ(chown(foreign.c_str(), 33, 33), 0);
  const std::string a = file("shared/access.log", zolt::kLogSizeLimit + 1);
  const std::string b = file("shared/error.log", zolt::kLogSizeLimit + 1);
  const std::string c = file("foreign/access.log", zolt::kLogSizeLimit + 1);
  const std::string gone = dir_ + "/none/access.log";
  made_.push_back(shared);
  made_.push_back(foreign);
  const char* files[] = {a.c_str(), b.c_str(), c.c_str(), gone.c_str()};
  zolt::passed_over_folders said;
  zolt::scoped_log_capture log;
  auto warnings = [&log] {
    std::vector<std::string> texts;
    for (const zolt::recorded_log& r : log.records())
      if (r.severity == zolt::sev_warning) texts.push_back(r.message);
    return texts;
  };

  EXPECT_EQ(zolt::erase_large_logs(files, 4, &said), 0);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "Logs desta pasta nao sao apagados: " + shared +
                                ": pasta gravavel por outros (modo 0775)",
                            "Logs desta pasta nao sao apagados: " + foreign +
                                ": pasta de outro usuario (uid 33)"}));
  EXPECT_EQ(zolt::erase_large_logs(files, 4, &said), 0);
  EXPECT_EQ(warnings().size(), 2u) << "the same state is not said again";

  ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
  EXPECT_EQ(zolt::erase_large_logs(files, 4, &said), 2);
  EXPECT_EQ(warnings().size(), 2u);
  ASSERT_EQ(chmod(shared.c_str(), 0757), 0);
  EXPECT_EQ(zolt::erase_large_logs(files, 4, &said), 0);
  ASSERT_EQ(warnings().size(), 3u);
  EXPECT_EQ(warnings()[2], "Logs desta pasta nao sao apagados: " + shared +
                               ": pasta gravavel por outros (modo 0757)");
}
