// The debug trace: the flag, the counter and its wrap, trimming, the cut at
// 32511 characters and the ISO-8859-1 conversion.
#include "utils/log/debug_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test writes the trace into its own anonymous temporary file, with the general flag on and
// numbering restarting at one; take() reads back only the new text.
class DebugTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    zolt::set_debug_trace_output(out_);
    zolt::reset_debug_trace_counter();
    zolt::set_debug_general(1);
  }
  // The output is detached before the file is closed, so the trace never holds a closed stream,
  // and the counter is reset so the next test starts at one again.
  void TearDown() override {
    zolt::set_debug_general(0);
    zolt::set_debug_trace_output(nullptr);
    zolt::reset_debug_trace_counter();
    std::fclose(out_);
  }
  // Everything printed since the last call.
  std::string take() {
    std::string text;
    // Reading resumes at read_, the count of bytes already returned, so each call yields only what
    // was printed since the previous call.
    std::fseek(out_, static_cast<long>(read_), SEEK_SET);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
    read_ += text.size();
    // C requires a positioning call between reading and writing on one update stream, and seeking
    // to the end makes the next trace line go after everything already there.
    std::fseek(out_, 0, SEEK_END);
    return text;
  }
  FILE* out_ = nullptr;
  size_t read_ = 0;
};

TEST_F(DebugTrace, FlagOffPrintsNothingAndKeepsTheCounter) {
  u_debug_printf("one");
  zolt::set_debug_general(0);
  // The suppressed call uses up no number, so the next visible message is [002].
  u_debug_printf("hidden %d", 1);
  EXPECT_EQ(take(), "[001]: one");
  zolt::set_debug_general(1);
  u_debug_printf("two");
  EXPECT_EQ(take(), "[002]: two");
}

TEST_F(DebugTrace, TrailingWhiteSpaceGoesLeadingStays) {
  // Four throwaway calls, so the message under test carries number 005.
  for (int i = 0; i < 4; ++i) u_debug_printf("x");
  take();
  u_debug_printf("abc \n\t");
  EXPECT_EQ(take(), "[005]: abc");
  u_debug_printf("\n[%s] %s LINE: %04d>\n\t", "zolt-wd", "u_tcp_connect", 591);
  u_debug_printf("  msg\v\f\r ");
  u_debug_printf(" \t\n");
  // Call 6 keeps its leading newline but loses the trailing newline and tab, and call 8, made only
  // of white space, leaves just its prefix.
  EXPECT_EQ(take(), "[006]: \n[zolt-wd] u_tcp_connect LINE: 0591>[007]:   msg[008]: ");
}

TEST_F(DebugTrace, CounterWrapsAfterOneThousand) {
  for (int i = 0; i < 999; ++i) u_debug_printf("%d", i);
  take();
  // After 999 calls this one prints a four-digit [1000], and numbering then restarts at 000, not
  // 001.
  u_debug_printf("a");  // 1000th
  u_debug_printf("b");  // 1001st
  u_debug_printf("c");  // 1002nd
  EXPECT_EQ(take(), "[1000]: a[000]: b[001]: c");
}

TEST_F(DebugTrace, LongTextIsCutAt32511Characters) {
  std::string big(40000, 'z');
  u_debug_printf("%s", big.c_str());
  EXPECT_EQ(take(), "[001]: " + std::string(32511, 'z'));
  std::string exact(32511, 'y');
  u_debug_printf("%s", exact.c_str());
  EXPECT_EQ(take(), "[002]: " + exact);
  // The cut comes before the trim: white space at the cut is removed.
  std::string spaced = std::string(32510, 'w') + "   tail";
  // The cut at 32511 keeps the first of the three spaces, and the trim then removes it.
  u_debug_printf("%s", spaced.c_str());
  EXPECT_EQ(take(), "[003]: " + std::string(32510, 'w'));
}

TEST_F(DebugTrace, Latin1IsConvertedUtf8PassesThrough) {
  // The lone byte 0xe3 passed through %c must come out as the two-byte UTF-8 sequence, while the
  // second message, already UTF-8, must come out unchanged.
  u_debug_printf("conex%co %s", 0xe3, "ok");
  u_debug_printf("conex\xc3\xa3o");
  EXPECT_EQ(take(), "[001]: conex\xc3\xa3o ok[002]: conex\xc3\xa3o");
}

TEST_F(DebugTrace, ThreadsNeverInterleaveWithinACall) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) u_debug_printf("<%d:%s>", t, "abcdefghijklmnopqrstuvwxyz");
    });
  for (std::thread& th : threads) th.join();
  std::string text = take();
  // 800 calls: numbers 001..800 in order, each followed by one whole message.
  size_t pos = 0;
  for (int n = 1; n <= 800; ++n) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "[%03d]: <", n);
    ASSERT_EQ(text.compare(pos, std::strlen(prefix), prefix), 0) << n;
    // The thread number may be one digit or more, so its end is found at the colon that opens the
    // fixed 28-character tail: colon, 26 letters, closing bracket.
    size_t close = text.find(':', pos + std::strlen(prefix));
    ASSERT_NE(close, std::string::npos);
    ASSERT_EQ(text.compare(close, 28, ":abcdefghijklmnopqrstuvwxyz>"), 0) << n;
    pos = close + 28;
  }
  EXPECT_EQ(pos, text.size());
}

}  // namespace
