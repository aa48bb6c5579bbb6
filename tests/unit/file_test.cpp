// Whole-file helpers against a scratch directory under /tmp.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "unit/support/recording_shell.h"
#include "utils/file.h"

namespace {

class FileHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zolt-file-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(name));
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string slurp(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names directly in the scratch directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static unsigned mode_of(const std::string& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return ~0u;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Sets the umask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FileHelpers, ExistsAndSizeFollowWhatOpensForReading) {
  put("empty", "");
  put("five", "hello");
  put("big", std::string(20000, 'z'));
  mkdir(path("dir").c_str(), 0755);
  const struct {
    const char* name;
    bool exists;
    int64_t size;
  } cases[] = {
      {"missing", false, -1}, {"empty", true, 0},          {"five", true, 5},
      {"big", true, 20000},   {"missing/inner", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    EXPECT_EQ(c.exists, u_file_exists(p.c_str()));
    EXPECT_EQ(c.exists, u_file_exists(u_string(p.c_str())));
    EXPECT_EQ(c.size, u_file_size(p.c_str()));
    EXPECT_EQ(c.size, u_file_size(u_string(p.c_str())));
  }
  EXPECT_TRUE(u_file_exists(path("dir").c_str()));
  EXPECT_TRUE(u_dir_exists(path("dir").c_str()));
  EXPECT_FALSE(u_dir_exists(path("five").c_str()));
  EXPECT_FALSE(u_dir_exists(u_string(path("missing").c_str())));
}

// Root reads anything, so the check runs in a child that gave up root.
TEST_F(FileHelpers, UnreadableFileDoesNotExist) {
  put("secret", "hidden");
  put("open", "shown");
  ASSERT_EQ(0, chmod(path("secret").c_str(), 0000));
  ASSERT_EQ(0, chmod(path("open").c_str(), 0644));
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  const std::string secret = path("secret"), open = path("open");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    int faults = 0;
    if (u_file_exists(secret.c_str())) faults |= 1;
    if (u_file_size(secret.c_str()) != -1) faults |= 2;
    if (!u_file_read(secret.c_str()).empty()) faults |= 4;
    if (!u_file_exists(open.c_str())) faults |= 8;  // the child must still read
    _exit(faults);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot drop root here (setuid 65534 refused)";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "fault bits: 1 exists, 2 size, 4 read, 8 control";
}

// A FIFO without a writer, a device or a directory at a path: the tests
// answer at once (a blocking open would wait for a writer for ever), and
// nothing but a regular file is sized or read.
TEST_F(FileHelpers, SpecialFilesNeverBlockAndAreNeverRead) {
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
  ASSERT_EQ(0, symlink("/dev/zero", path("zero").c_str()));
  mkdir(path("dir").c_str(), 0755);
  for (const char* name : {"fifo", "zero", "dir"}) {
    SCOPED_TRACE(name);
    const std::string p = path(name);
    EXPECT_TRUE(u_file_exists(p.c_str())) << "it opens for reading";
    EXPECT_EQ(-1, u_file_size(p.c_str()));
    EXPECT_TRUE(u_file_read(p.c_str()).empty());
    std::string bytes = "old";
    EXPECT_EQ(zolt::read_regular_file(p.c_str(), 100, &bytes), zolt::read_result::not_regular);
    EXPECT_TRUE(bytes.empty());
  }
}

TEST_F(FileHelpers, ReadsStopAtTheirCap) {
  put("ten", "0123456789");
  std::string bytes;
  EXPECT_EQ(zolt::read_regular_file(path("ten").c_str(), 10, &bytes), zolt::read_result::ok);
  EXPECT_EQ(bytes, "0123456789");
  EXPECT_EQ(zolt::read_regular_file(path("ten").c_str(), 9, &bytes), zolt::read_result::too_large);
  EXPECT_EQ(bytes, "012345678");
  EXPECT_EQ(zolt::read_regular_file(path("missing").c_str(), 9, &bytes), zolt::read_result::missing);
  // /proc texts report no size and are read to their end
  EXPECT_EQ(zolt::read_regular_file("/proc/self/stat", 4096, &bytes), zolt::read_result::ok);
  EXPECT_EQ(bytes.rfind(std::to_string(getpid()) + " (", 0), 0u) << bytes;
  // u_file_read keeps the first kWholeFileCap bytes of a larger file
  const std::string big(zolt::kWholeFileCap + 5000, 'b');
  put("big", big);
  EXPECT_EQ(u_file_read(path("big").c_str()).length(), zolt::kWholeFileCap);
  EXPECT_EQ(u_file_size(path("big").c_str()), static_cast<int64_t>(big.size()));
}

TEST_F(FileHelpers, ReadAppendsEachChunkUpToItsFirstNul) {
  std::string text;
  for (int i = 0; text.size() < 2 * 8192 + 777; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string a100(100, 'A'), c50(50, 'C');
  const struct {
    const char* label;
    std::string content;
    std::string expected;
  } cases[] = {
      {"more than two chunks", text, text},
      {"nul mid chunk", a100 + '\0' + std::string(8192 - 101, 'B') + c50, a100 + c50},
      {"nul first byte", '\0' + std::string(8191, 'x') + "tail", "tail"},
      {"nul last byte of chunk", std::string(8191, 'a') + '\0' + "b", std::string(8191, 'a') + "b"},
      // the second chunk ends at its NUL; the last three 's' make a third chunk
      {"nul in second chunk only", std::string(8192, 'p') + "q" + '\0' + "r" + std::string(8192, 's'),
       std::string(8192, 'p') + "q" + "sss"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put("f", c.content);
    const u_string got = u_file_read(path("f").c_str());
    EXPECT_EQ(c.expected.size(), got.length());
    EXPECT_TRUE(c.expected == got.str());
  }
  EXPECT_TRUE(u_file_read(path("missing").c_str()).empty());
}

TEST_F(FileHelpers, WriteReplacesTheWholeFileAndLeavesNoTemporary) {
  const std::string with_nul("ab\0cd", 5);
  put("f", std::string(10000, 'o'));  // longer than anything written below
  for (const std::string& content : {with_nul, std::string("short"), std::string()}) {
    ASSERT_EQ(0, u_file_write(path("f").c_str(), u_string(content.data(), content.size())));
    EXPECT_EQ(content, slurp("f"));
    EXPECT_EQ(std::vector<std::string>{"f"}, entries());
  }
}

TEST_F(FileHelpers, WriteIntoMissingDirectoryFailsAndCreatesNothing) {
  errno = 0;
  EXPECT_EQ(5, u_file_write(path("nodir/f").c_str(), "x"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_TRUE(entries().empty());
}

TEST_F(FileHelpers, WriteGivesTheFileExactlyTheAskedMode) {
  const struct {
    mode_t mask;
    unsigned mode;
    unsigned stale_temporary;  // 0: none left behind
    unsigned expected;
  } cases[] = {
      {0, 0600, 0, 0600},
      {0, 0666, 0, 0666},
      {027, 0666, 0, 0640},
      {0, 0600, 0666, 0600},  // a stale temporary is replaced, not reused
      {0, 0640, 0604, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedUmask mask(c.mask);
    if (c.stale_temporary) {
      put("f.tmp.writing", "stale");
      chmod(path("f.tmp.writing").c_str(), c.stale_temporary);
    }
    ASSERT_EQ(0, u_file_write(path("f").c_str(), "secret", c.mode));
    EXPECT_EQ(c.expected, mode_of(path("f")));
    EXPECT_EQ("secret", slurp("f"));
    unlink(path("f").c_str());
  }
}

TEST_F(FileHelpers, FailedRenameIsReportedAndLeavesNoTemporary) {
  mkdir(path("d").c_str(), 0755);
  mkdir(path("d/inner").c_str(), 0755);  // a non-empty directory cannot be replaced
  errno = 0;
  EXPECT_EQ(5, u_file_write(path("d").c_str(), "first"));
  EXPECT_TRUE(errno == ENOTEMPTY || errno == EISDIR || errno == EEXIST) << errno;
  EXPECT_TRUE(u_dir_exists(path("d").c_str()));
  EXPECT_EQ(std::vector<std::string>{"d"}, entries());
}

// The daemon writes as root, some files in folders others can write: a link
// planted at the temporary's name or at the target itself is never written
// through, and its target keeps every byte.
TEST_F(FileHelpers, WriteFollowsNoLinkAtTheTemporaryOrTheTarget) {
  const struct {
    const char* planted;  // the name a link is planted at
    bool hard;            // a hard link rather than a symbolic one
  } cases[] = {
      {"f.tmp.writing", false},
      {"f.tmp.writing", true},
      {"f", false},
      {"f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.planted) + (c.hard ? " (hard)" : " (symbolic)"));
    put("victim", "precious");
    chmod(path("victim").c_str(), 0644);
    const std::string planted = path(c.planted);
    ASSERT_EQ(0, c.hard ? link(path("victim").c_str(), planted.c_str())
                        : symlink(path("victim").c_str(), planted.c_str()));
    ASSERT_EQ(0, u_file_write(path("f").c_str(), "lock text", 0644));
    EXPECT_EQ("precious", slurp("victim"));
    EXPECT_EQ(0644u, mode_of(path("victim")));
    struct stat st {};
    ASSERT_EQ(0, lstat(path("f").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ("lock text", slurp("f"));
    EXPECT_EQ((std::vector<std::string>{"f", "victim"}), entries());
    unlink(path("f").c_str());
    unlink(path("victim").c_str());
  }
}

// A directory at the temporary's name cannot be removed by unlink: the write
// fails, and the target is left as it was.
TEST_F(FileHelpers, WriteFailsWhenTheTemporaryNameCannotBeTaken) {
  put("f", "old");
  mkdir(path("f.tmp.writing").c_str(), 0755);
  errno = 0;
  EXPECT_EQ(5, u_file_write(path("f").c_str(), "new"));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("old", slurp("f"));
}

TEST_F(FileHelpers, RemoveTakesFilesAndEmptyDirectoriesOnly) {
  put("file", "x");
  mkdir(path("empty").c_str(), 0755);
  mkdir(path("full").c_str(), 0755);
  put("full/inner", "y");
  for (const char* name : {"file", "empty", "full", "missing"}) u_file_remove(path(name).c_str());
  EXPECT_EQ(std::vector<std::string>{"full"}, entries());
}

TEST_F(FileHelpers, MkdirChainCreatesEachPartOnceDoubledSlashesOrNot) {
  ScopedUmask mask(0);
  EXPECT_EQ(0, u_mkdir_chain((dir_ + "//a///b/").c_str(), false));
  EXPECT_EQ(0, u_mkdir_chain((dir_ + "/a/b/c").c_str(), true));
  EXPECT_TRUE(u_dir_exists(path("a/b/c").c_str()));
  EXPECT_EQ(0775u, mode_of(path("a")));
  EXPECT_EQ(0775u, mode_of(path("a/b/c")));
  EXPECT_EQ(std::vector<std::string>{"a"}, entries());
  put("plain", "x");  // failures are ignored, the result stays 0
  EXPECT_EQ(0, u_mkdir_chain(path("plain/sub").c_str(), true));
  EXPECT_FALSE(u_dir_exists(path("plain/sub").c_str()));
}

TEST_F(FileHelpers, MkdirChainWithRootOnlyModeLeavesNoGroupWriteUnderAnOpenUmask) {
  ScopedUmask mask(002);
  EXPECT_EQ(0, u_mkdir_chain(path("log/inner").c_str(), true, 0755));
  EXPECT_EQ(0755u, mode_of(path("log")));
  EXPECT_EQ(0755u, mode_of(path("log/inner")));
  zolt::unique_fd folder;
  EXPECT_EQ(0, zolt::open_root_only_dir(path("log/inner").c_str(), false, &folder));
}

TEST_F(FileHelpers, MkdirShellTakesThePathLiterallyAndRunsNoShell) {
  zolt::RecordingShell sh;
  zolt::ScopedShell use(sh);
  ScopedUmask mask(0);
  const struct {
    std::string path;
    std::string top;  // the entry it adds to the scratch directory
  } cases[] = {
      {path("a;touch " + dir_ + "/pwned"), "a;touch "},
      {path("$(touch " + dir_ + "/sub)"), "$(touch "},
      {path("sp ace/x"), "sp ace"},
      {path("`id`//deep/"), "`id`"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    u_mkdir_shell(c.path.c_str());
    EXPECT_TRUE(u_dir_exists(c.path.c_str()));
    EXPECT_EQ(0777u, mode_of(c.path));
    expected.push_back(c.top);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, entries());
  EXPECT_TRUE(sh.commands().empty());
}

}  // namespace

// Random names never wait for the kernel's pool (at early boot on a board
// without a hardware generator it may not be ready for a while). In a child
// whose getrandom is filtered: a call that could wait (no GRND_NONBLOCK)
// kills it, one that cannot is told the pool is not ready (EAGAIN). The
// names come all the same, twelve letters, one draw unlike the next.
TEST(UnpredictableSuffix, NeverWaitsForTheKernelsPool) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, GRND_NONBLOCK, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(3);
    const std::string a = zolt::unpredictable_suffix(), b = zolt::unpredictable_suffix();
    _exit(a.size() == 12 && b.size() == 12 && a != b ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << ": a call that waits";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "twelve letters, two draws unlike";
}
