// The telephony server's message log reset, on files under /tmp: whatever is
// at the name, nothing it points at is written, truncated or created.
#include "wd/message_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MessageLogReset, LeavesAnEmptyFileOfItsOwnWhateverWasAtTheName) {
  char tmpl[] = "/tmp/zolt-messages-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string log = dir + "/messages";
  const std::string victim = dir + "/victim";
  struct row {
    const char* what;
    std::function<void()> plant;
    int error;  // what the reset gives back
  };
  const row rows[] = {
      {"nothing", [] {}, 0},
      {"the old log", [&] { std::ofstream(log) << "old records\n"; }, 0},
      {"a symbolic link", [&] { ASSERT_EQ(0, symlink(victim.c_str(), log.c_str())); }, 0},
      {"a dangling link",
       [&] { ASSERT_EQ(0, symlink((dir + "/absent").c_str(), log.c_str())); }, 0},
      {"a hard link", [&] { ASSERT_EQ(0, link(victim.c_str(), log.c_str())); }, 0},
      {"a directory", [&] { ASSERT_EQ(0, mkdir(log.c_str(), 0755)); }, EISDIR},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::ofstream(victim) << "not the log's";
    r.plant();
    ASSERT_FALSE(HasFatalFailure());
    const int error = zolt::reset_message_log(log.c_str());
    EXPECT_EQ(error, r.error);
    EXPECT_EQ(slurp(victim), "not the log's");
    EXPECT_EQ(access((dir + "/absent").c_str(), F_OK), -1);
    struct stat st {};
    ASSERT_EQ(0, lstat(log.c_str(), &st));
    if (r.error == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_nlink, 1u);
    }
    std::filesystem::remove_all(log);
  }
  // a folder that is not there: nothing is made
  EXPECT_EQ(zolt::reset_message_log((dir + "/asterisk/messages").c_str()), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir + "/asterisk"));
  // a link at the folder's name, or a folder others can write: refused,
  // nothing deleted or made in it
  ASSERT_EQ(0, mkdir((dir + "/elsewhere").c_str(), 0755));
  std::ofstream(dir + "/elsewhere/messages") << "kept\n";
  ASSERT_EQ(0, symlink((dir + "/elsewhere").c_str(), (dir + "/linked").c_str()));
  EXPECT_EQ(zolt::reset_message_log((dir + "/linked/messages").c_str()), ENOTDIR);
  ASSERT_EQ(0, chmod((dir + "/elsewhere").c_str(), 0777));
  EXPECT_EQ(zolt::reset_message_log((dir + "/elsewhere/messages").c_str()), EPERM);
  EXPECT_EQ(slurp(dir + "/elsewhere/messages"), "kept\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
