// DNS query building and reply walking on hand-made byte buffers: matching
// replies give the last A record of the answer section; replies to another
// query are mismatches; malformed ones are no answer, never a read outside
// the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/net/dns_message.h"

namespace {

using zolt::dns::reply_result;
using bytes = std::vector<uint8_t>;

bytes query_for(const char* host, uint16_t id) {
  bytes q(300);
  const int n = zolt::dns::build_query(host, id, zolt::dns::kTypeA, q.data(), q.size());
  EXPECT_GT(n, 0) << host;
  q.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return q;
}

void put16(bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A reply to `q`: same id and question, QR set, then `records` appended
// as they are with `answers` in the answer count.
bytes reply_to(const bytes& q, int answers, const bytes& records) {
  bytes r(q.begin(), q.end());
  r[2] = 0x81;
  r[3] = 0x80;
  r[6] = static_cast<uint8_t>(answers >> 8);
  r[7] = static_cast<uint8_t>(answers);
  r.insert(r.end(), records.begin(), records.end());
  return r;
}

// An A record whose name is a pointer to the question name (offset 12).
bytes a_record(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  bytes rec = {0xC0, 12};
  put16(rec, 1);  // type A
  put16(rec, 1);  // class IN
  rec.insert(rec.end(), {0, 0, 0, 60});
  put16(rec, 4);
  rec.insert(rec.end(), {a, b, c, d});
  return rec;
}

reply_result walk(const bytes& reply, const bytes& query, uint8_t out[4]) {
  // Copy into an exactly sized heap buffer so ASan sees any overread.
  std::vector<uint8_t> exact(reply.begin(), reply.end());
  return zolt::dns::parse_reply(exact.data(), exact.size(), query.data(), query.size(), out);
}

TEST(NetDnsQuery, EncodesHeaderAndLabels) {
  const bytes q = query_for("www.example.org", 0x1234);
  const bytes expected_name = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0};
  ASSERT_EQ(q.size(), 12 + expected_name.size() + 4);
  EXPECT_EQ(bytes(q.begin(), q.begin() + 12), (bytes{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes(q.begin() + 12, q.end() - 4), expected_name);
  EXPECT_EQ(bytes(q.end() - 4, q.end()), (bytes{0, 1, 0, 1}));
}

TEST(NetDnsQuery, RefusesNamesThatCannotBeEncoded) {
  uint8_t out[600];
  const std::string long_label(64, 'a');
  const std::string long_name = std::string(200, 'a') + "." + std::string(60, 'b');
  for (const char* host : {"", ".", "a..b", ".a", long_label.c_str(), long_name.c_str()})
    EXPECT_EQ(zolt::dns::build_query(host, 1, 1, out, sizeof out), -1) << host;
  EXPECT_EQ(zolt::dns::build_query("example.org", 1, 1, out, 20), -1) << "buffer too small";
  EXPECT_GT(zolt::dns::build_query("example.org.", 1, 1, out, sizeof out), 0) << "trailing root dot";
}

TEST(NetDnsReply, LastARecordOfTheAnswerSectionWins) {
  const bytes q = query_for("host.test", 77);
  bytes records = a_record(10, 1, 1, 1);
  const bytes second = a_record(127, 0, 0, 9);
  records.insert(records.end(), second.begin(), second.end());
  uint8_t out[4] = {0, 0, 0, 0};
  ASSERT_EQ(walk(reply_to(q, 2, records), q, out), reply_result::answer);
  EXPECT_EQ(bytes(out, out + 4), (bytes{127, 0, 0, 9}));
}

TEST(NetDnsReply, CnameChainWithCompressionThenA) {
  const bytes q = query_for("alias.test", 5);
  // CNAME alias.test -> "real" + pointer to ".test" inside the question
  bytes records = {0xC0, 12};
  put16(records, 5);
  put16(records, 1);
  records.insert(records.end(), {0, 0, 0, 60});
  put16(records, 7);
  records.insert(records.end(), {4, 'r', 'e', 'a', 'l', 0xC0, 18});
  // A record named by a pointer to the CNAME's data (offset of "real")
  const size_t real_offset = q.size() + 12;
  records.insert(records.end(), {0xC0, static_cast<uint8_t>(real_offset)});
  put16(records, 1);
  put16(records, 1);
  records.insert(records.end(), {0, 0, 0, 60});
  put16(records, 4);
  records.insert(records.end(), {127, 0, 0, 42});
  uint8_t out[4] = {0, 0, 0, 0};
  ASSERT_EQ(walk(reply_to(q, 2, records), q, out), reply_result::answer);
  EXPECT_EQ(out[3], 42);
}

TEST(NetDnsReply, RepliesToAnotherQueryAreMismatches) {
  const bytes q = query_for("host.test", 1000);
  const bytes good = reply_to(q, 1, a_record(1, 2, 3, 4));
  struct {
    const char* what;
    bytes reply;
  } cases[] = {
      {"wrong id", [&] { bytes r = good; r[1] ^= 1; return r; }()},
      {"not a response", [&] { bytes r = good; r[2] = 0x01; return r; }()},
      {"other name", reply_to(query_for("other.test", 1000), 1, a_record(1, 2, 3, 4))},
      {"two questions", [&] { bytes r = good; r[5] = 2; return r; }()},
      {"shorter than a header", bytes(good.begin(), good.begin() + 11)},
      {"question cut short", bytes(good.begin(), good.begin() + 16)},
  };
  for (const auto& c : cases) {
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(walk(c.reply, q, out), reply_result::mismatch) << c.what;
    EXPECT_EQ(out[0], 9) << c.what << ": address written";
  }
  bytes upper = good;
  upper[13] = 'H';  // servers may echo the name in another letter case
  uint8_t out[4];
  EXPECT_EQ(walk(upper, q, out), reply_result::answer);
}

TEST(NetDnsReply, MalformedRepliesAreNoAnswer) {
  const bytes q = query_for("host.test", 3);
  const size_t answer_at = q.size();
  bytes thirty;
  for (int i = 0; i < 30; ++i) {
    const bytes rec = a_record(1, 1, 1, static_cast<uint8_t>(i));
    thirty.insert(thirty.end(), rec.begin(), rec.end());
  }
  bytes long_name;  // 9 labels of 63 bytes: over 511 characters
  for (int i = 0; i < 9; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);
  bytes long_name_record = long_name;
  put16(long_name_record, 1);
  put16(long_name_record, 1);
  long_name_record.insert(long_name_record.end(), {0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
  // a pointer to itself, and two pointers that point at each other
  bytes self_loop = {0xC0, static_cast<uint8_t>(answer_at)};
  bytes pair_loop = {0xC0, static_cast<uint8_t>(answer_at + 2), 0xC0, static_cast<uint8_t>(answer_at)};
  const bytes full = a_record(1, 2, 3, 4);
  struct {
    const char* what;
    int answers;
    bytes records;
  } cases[] = {
      {"30 answers", 30, thirty},
      {"name over 511 characters", 1, long_name_record},
      {"pointer to itself", 1, self_loop},
      {"pointers to each other", 1, pair_loop},
      {"record cut in its fixed part", 1, bytes(full.begin(), full.begin() + 6)},
      {"data past the end", 1, bytes(full.begin(), full.end() - 1)},
      {"count above the records", 2, full},
      {"pointer past the end", 1, {0xC0, 0xFF}},
      {"reserved label kind", 1, {0x80, 1}},
      {"no A record", 0, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(walk(reply_to(q, c.answers, c.records), q, out), reply_result::no_answer) << c.what;
    EXPECT_EQ(out[0], 9) << c.what << ": address written";
  }
}

TEST(NetDnsReply, TwentyAnswersAreStillWalked) {
  const bytes q = query_for("host.test", 3);
  bytes twenty;
  for (int i = 0; i < 20; ++i) {
    const bytes rec = a_record(1, 1, 1, static_cast<uint8_t>(i));
    twenty.insert(twenty.end(), rec.begin(), rec.end());
  }
  uint8_t out[4];
  ASSERT_EQ(walk(reply_to(q, 20, twenty), q, out), reply_result::answer);
  EXPECT_EQ(out[3], 19);
}

}  // namespace
