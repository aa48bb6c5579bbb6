// Who listens on the messaging server's port: the /proc/net/tcp lines that
// take a connection to 127.0.0.1:21466, parents from /proc/PID/stat, and the
// judgement over a fake /proc tree (listeners, descriptors, parents).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wd/wpp_peer.h"

namespace {

const char* kHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// A /proc/net/tcp line (or tcp6, with a 32-digit address).
std::string line(const std::string& local, const char* state, unsigned uid, unsigned long inode) {
  return "   0: " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 " +
         std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

std::vector<unsigned long> inodes(const std::vector<zolt::tcp_listener>& ls) {
  std::vector<unsigned long> out;
  for (const zolt::tcp_listener& l : ls) out.push_back(l.inode);
  return out;
}

TEST(WppPeer, ListenersThatTakeAConnectionToLoopbackOnThePort) {
  struct row {
    const char* what;
    std::string text;
    std::vector<unsigned long> found;
  };
  const row rows[] = {
      {"127.0.0.1:21466 listening", line("0100007F:53DA", "0A", 65534, 11), {11}},
      {"every address", line("00000000:53DA", "0A", 0, 12), {12}},
      {"another port", line("0100007F:53DB", "0A", 65534, 13), {}},
      {"another address", line("0200007F:53DA", "0A", 65534, 14), {}},
      {"an established connection", line("0100007F:53DA", "01", 65534, 15), {}},
      {"v6 any", line("00000000000000000000000000000000:53DA", "0A", 1000, 16), {16}},
      {"v4-mapped loopback", line("0000000000000000FFFF00000100007F:53DA", "0A", 1000, 17), {17}},
      {"v6 loopback (no v4 connection reaches it)",
       line("00000000000000000000000001000000:53DA", "0A", 1000, 18), {}},
      {"a cut line", "   0: 0100007F:53DA 00000000:0000 0A 00000000:00000000\n", {}},
      {"letters for numbers", line("0100007F:53DA", "0A", 65534, 19) + "   1: 0100007F:53DA "
       "00000000:0000 0A 00000000:00000000 00:00000000 00000000 x 0 y 1\n", {19}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(inodes(zolt::loopback_listeners(kHead + r.text, 21466)), r.found);
  }
  const auto ls = zolt::loopback_listeners(line("0100007F:53DA", "0A", 65534, 11), 21466);
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].uid, 65534u);
}

TEST(WppPeer, ParentFromStat) {
  EXPECT_EQ(zolt::parent_in_stat("812 (node) S 77 812 812 0 -1"), 77);
  // a command name with blanks and parentheses of its own
  EXPECT_EQ(zolt::parent_in_stat("812 (a) b (c) R 90 812"), 90);
  EXPECT_EQ(zolt::parent_in_stat("812 (node"), -1);
  EXPECT_EQ(zolt::parent_in_stat(""), -1);
}

// A fake /proc: net/tcp, and processes with their parents and descriptors.
class WppFakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-wpp-proc-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/net");
    tcp("");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void tcp(const std::string& lines) { std::ofstream(root_ + "/net/tcp") << kHead << lines; }
  void process(long pid, long parent, const std::vector<unsigned long>& sockets) {
    const std::string dir = root_ + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir + "/fd");
    std::ofstream(dir + "/stat") << pid << " (p) S " << parent << " 1 1 0 -1\n";
    int fd = 3;
    symlink("/dev/null", (dir + "/fd/0").c_str());
    for (unsigned long inode : sockets)
      symlink(("socket:[" + std::to_string(inode) + "]").c_str(),
              (dir + "/fd/" + std::to_string(fd++)).c_str());
  }
  std::string root_;
};

TEST_F(WppFakeProc, OnlyRootOrTheStartedServerAndItsChildrenAreTrusted) {
  process(1, 0, {});
  process(100, 1, {});       // the start script the keeper started
  process(101, 100, {501});  // node, its child
  process(200, 1, {502});    // someone else's
  process(300, 1, {});

  struct row {
    const char* what;
    std::string tcp;
    long server;
    bool listening, trusted;
    std::string owner;
  };
  const row rows[] = {
      {"nobody listens", "", 100, false, false, ""},
      {"root's listener", line("0100007F:53DA", "0A", 0, 999), 0, true, true, ""},
      {"the started server's child", line("0100007F:53DA", "0A", 1000, 501), 100, true, true, ""},
      {"the started server itself", line("0100007F:53DA", "0A", 1000, 501), 101, true, true, ""},
      {"another user's", line("0100007F:53DA", "0A", 65534, 502), 100, true, false,
       "uid 65534, pid 200"},
      {"another user's, no server running", line("0100007F:53DA", "0A", 65534, 502), 0, true,
       false, "uid 65534, pid 200"},
      {"the server's, but the keeper runs another", line("0100007F:53DA", "0A", 1000, 501), 300,
       true, false, "uid 1000, pid 101"},
      {"held by no process found", line("0100007F:53DA", "0A", 65534, 777), 100, true, false,
       "uid 65534, pid ?"},
      {"the server's and, on every address, someone else's",
       line("0100007F:53DA", "0A", 1000, 501) + line("00000000:53DA", "0A", 65534, 502), 100, true,
       false, "uid 65534, pid 200"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    tcp(r.tcp);
    const zolt::peer_judgement j = zolt::judge_local_peer(root_.c_str(), 21466, r.server);
    EXPECT_EQ(j.listening, r.listening);
    EXPECT_EQ(j.trusted, r.trusted);
    EXPECT_EQ(j.owner, r.owner);
  }
}

TEST_F(WppFakeProc, AncestryEndsAtTheRootAndAtALoop) {
  process(1, 0, {});
  process(10, 1, {});
  process(11, 10, {});
  process(20, 21, {});  // a loop no real table has
  process(21, 20, {});
  EXPECT_TRUE(zolt::descends_from(root_.c_str(), 11, 10));
  EXPECT_TRUE(zolt::descends_from(root_.c_str(), 11, 11));
  EXPECT_FALSE(zolt::descends_from(root_.c_str(), 10, 11));
  EXPECT_FALSE(zolt::descends_from(root_.c_str(), 20, 10));
  EXPECT_FALSE(zolt::descends_from(root_.c_str(), 11, 0));
}

}  // namespace
