// The log line format: severity names, function-text reduction, exact bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_test_util.h"
#include "utils/log/format.h"

namespace lambda_owner {
// The int parameter is unused; the lambda's __PRETTY_FUNCTION__ comes from the compiler at run
// time, so the reduction test below checks the compiler's own spelling of a lambda's signature
// rather than a hand-written one.
std::string pretty_of_lambda_in(int) {
  auto body = []() { return std::string(__PRETTY_FUNCTION__); };
  return body();
}
}  // namespace lambda_owner

namespace {

// `msg` must outlive the record: pass literals or c_str() of a live string.
zolt::log_record sample(int severity, const char* function, int line, const char* msg) {
  // Every field gets a fixed value: time_s and millis fix the timestamp, and tid 1234 shows as
  // "[1234]". message_len comes from strlen, so only the bytes before the first NUL in msg count.
  zolt::log_record rec;
  rec.severity = severity;
  rec.time_s = 1709728885;  // 2024-03-06 12:41:25 UTC
  rec.millis = 42;
  rec.tid = 1234;
  rec.function = function;
  rec.line = line;
  rec.message = msg;
  rec.message_len = std::strlen(msg);
  return rec;
}

// The column pads each name to six characters: FATAL gets one blank and WARN two. Each
// out-of-range value tried here (0, 7, -1 and 100) prints NONE.
TEST(LogFormat, SeverityNamesAndTheirColumns) {
  log_test::scoped_tz tz("UTC");
  struct { int severity; const char* name; const char* column; } cases[] = {
      {0, "NONE", "NONE  "},  {1, "FATAL", "FATAL "}, {2, "ERROR", "ERROR "}, {3, "WARN", "WARN  "},
      {4, "INFO", "INFO  "},  {5, "DEBUG", "DEBUG "}, {6, "VERB", "VERB  "},  {7, "NONE", "NONE  "},
      {-1, "NONE", "NONE  "}, {100, "NONE", "NONE  "},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(zolt::log_severity_name(c.severity), c.name) << c.severity;
    std::string line = zolt::format_line(sample(c.severity, "void f()", 1, "m"));
    EXPECT_EQ(line, std::string("2024-03-06 12:41:25.042 ") + c.column + "[1234] [f@1] m\n")
        << c.severity;
  }
}

// The reduced name is the signature cut at its first "(", with everything up to the last blank
// before that point dropped. For example, "static void ZOLT::sSystem::KillAll(const char*)" is cut
// to "static void ZOLT::sSystem::KillAll" and then loses "static void ". With no "(" at all,
// nothing is dropped, blanks included.
TEST(LogFormat, FunctionTextReduction) {
  struct { const char* signature; const char* reduced; } cases[] = {
      {"void log_init()", "log_init"},
      {"int ZOLT::TcpClientController::Read(char*, int, int)", "ZOLT::TcpClientController::Read"},
      {"ZOLT::ZOLTWd::devices()::<lambda()>", "ZOLT::ZOLTWd::devices"},
      {"static void ZOLT::sSystem::KillAll(const char*)", "ZOLT::sSystem::KillAll"},
      {"void* tkAsterisk(void*)", "tkAsterisk"},
      {"ZOLT::sPath::sPath()", "ZOLT::sPath::sPath"},
      {"void f(int (*)(int))", "f"},  // the first "(" ends the name
      {"no_parens_at_all", "no_parens_at_all"},
      {"with blank but no parens", "with blank but no parens"},
      {"", ""},
      {"(", ""},
  };
  for (const auto& c : cases) {
    size_t len = 0;
    // The result is a pointer into the signature plus a length, not a terminated string.
    const char* p = zolt::reduce_function_text(c.signature, &len);
    // Building the string from exactly len bytes also catches a length that runs past the name.
    EXPECT_EQ(std::string(p, len), c.reduced) << c.signature;
  }
}

TEST(LogFormat, LambdaInsideNamespacedFunctionShowsTheEnclosingFunction) {
  std::string signature = lambda_owner::pretty_of_lambda_in(0);
  size_t len = 0;
  const char* p = zolt::reduce_function_text(signature.c_str(), &len);
  EXPECT_EQ(std::string(p, len), "lambda_owner::pretty_of_lambda_in") << signature;
}

TEST(LogFormat, ExactLineBytes) {
  // Pinning the zone to UTC makes the fixed epoch second print as the same wall time on every
  // machine.
  log_test::scoped_tz tz("UTC");
  EXPECT_EQ(zolt::format_line(sample(4, "void log_init()", 71,
                                     "Init. Log file: /var/zolt/log//zolt-wd.log")),
            "2024-03-06 12:41:25.042 INFO  [1234] [log_init@71] Init. Log file: "
            "/var/zolt/log//zolt-wd.log\n");
  // Line breaks and ISO-8859-1 bytes in the message pass through untouched;
  // an empty message still ends the line.
  EXPECT_EQ(zolt::format_line(sample(2, "int f(int)", 9, "a\nN\xe3o existe")),
            "2024-03-06 12:41:25.042 ERROR [1234] [f@9] a\nN\xe3o existe\n");
  EXPECT_EQ(zolt::format_line(sample(3, "void g()", 0, "")),
            "2024-03-06 12:41:25.042 WARN  [1234] [g@0] \n");
}

// Milliseconds are padded to three digits: 7 prints as ".007", and 999 stays ".999" without
// carrying into the seconds.
TEST(LogFormat, MillisecondsAndDatePadding) {
  log_test::scoped_tz tz("UTC");
  zolt::log_record rec = sample(6, "void f()", 5, "x");
  rec.time_s = 946688461;  // 2000-01-01 01:01:01
  rec.millis = 7;
  EXPECT_EQ(zolt::format_line(rec), "2000-01-01 01:01:01.007 VERB  [1234] [f@5] x\n");
  rec.millis = 999;
  // The first 24 bytes are the 23-character timestamp plus its trailing blank.
  EXPECT_EQ(zolt::format_line(rec).substr(0, 24), "2000-01-01 01:01:01.999 ");
}

TEST(LogFormat, UsesLocalTime) {
  {
    log_test::scoped_tz tz("<-03>3");  // three hours behind UTC, no DST
    // 12:41:25 UTC less three hours gives 09:41:25.
    EXPECT_EQ(zolt::format_line(sample(4, "void f()", 1, "m")).substr(0, 24),
              "2024-03-06 09:41:25.042 ");
  }
  {
    log_test::scoped_tz tz("UTC");  // same second, other zone: the cache must not answer
    EXPECT_EQ(zolt::format_line(sample(4, "void f()", 1, "m")).substr(0, 24),
              "2024-03-06 12:41:25.042 ");
  }
}

// The output must stay whole byte for byte when the message and the function name run to thousands
// of bytes; the reduced name keeps all 3000 n's.
TEST(LogFormat, LongLinesLeaveTheStackBuffer) {
  log_test::scoped_tz tz("UTC");
  std::string msg(5000, 'x');
  std::string long_function = "void " + std::string(3000, 'n') + "()";
  std::string line = zolt::format_line(sample(4, long_function.c_str(), 1, msg.c_str()));
  EXPECT_EQ(line, "2024-03-06 12:41:25.042 INFO  [1234] [" + std::string(3000, 'n') + "@1] " + msg +
                      "\n");
}

}  // namespace
