// Building DNS queries and walking replies, on byte buffers only.
#include "utils/net/dns_message.h"

#include <cstring>

namespace zolt {
namespace dns {

namespace {

constexpr size_t kHeaderSize = 12;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void write16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One resource record: skips the name, reads the fixed fields and checks
// that the data lies inside the message. -1 when it does not.
struct record {
  int type = 0;
  int data_length = 0;
  size_t data_offset = 0;
};
int read_record(const uint8_t* msg, size_t length, size_t offset, record* rec) {
  char name[kMaxNameLength + 1];
  const int after_name = read_name(msg, length, offset, name);
  if (after_name < 0) return -1;
  size_t p = static_cast<size_t>(after_name);
  if (length - p < 10) return -1;
  rec->type = read16(msg + p);
  rec->data_length = read16(msg + p + 8);
  rec->data_offset = p + 10;
  if (length - rec->data_offset < static_cast<size_t>(rec->data_length)) return -1;
  return static_cast<int>(rec->data_offset + rec->data_length);
}

}  // namespace

int build_query(const char* host, uint16_t id, int type, uint8_t* out, size_t cap) {
  if (host == nullptr) return -1;
  const size_t host_len = std::strlen(host);
  // labels: one length byte per label plus the text without dots, plus the root
  if (host_len == 0 || host_len > 253) return -1;
  const size_t needed = kHeaderSize + host_len + 2 + 4;
  if (cap < needed) return -1;
  std::memset(out, 0, kHeaderSize);
  write16(out, id);
  write16(out + 2, 0x0100);  // recursion desired
  write16(out + 4, 1);       // one question
  size_t p = kHeaderSize;
  const char* label = host;
  while (true) {
    const char* dot = std::strchr(label, '.');
    const size_t n = dot != nullptr ? static_cast<size_t>(dot - label) : std::strlen(label);
    if (n == 0) {
      if (dot == nullptr && label != host) break;  // "name." ends with the root
      return -1;
    }
    if (n > 63) return -1;
    out[p++] = static_cast<uint8_t>(n);
    std::memcpy(out + p, label, n);
    p += n;
    if (dot == nullptr) break;
    label = dot + 1;
  }
  out[p++] = 0;
  write16(out + p, static_cast<unsigned>(type));
  write16(out + p + 2, kClassIn);
  return static_cast<int>(p + 4);
}

int read_name(const uint8_t* msg, size_t length, size_t offset, char* name) {
  size_t out = 0;
  size_t p = offset;
  int end = -1;  // where the name ends in place (set at the first pointer)
  // Each pointer must point strictly backwards, so a chain cannot loop; the
  // count bound is a second guard.
  size_t pointer_floor = offset;
  for (int jumps = 0; jumps < 128;) {
    if (p >= length) return -1;
    const uint8_t len = msg[p];
    if ((len & 0xC0) == 0xC0) {
      if (length - p < 2) return -1;
      const size_t target = static_cast<size_t>(((len & 0x3F) << 8) | msg[p + 1]);
      if (end < 0) end = static_cast<int>(p + 2);
      if (target >= pointer_floor) return -1;
      pointer_floor = target;
      p = target;
      ++jumps;
      continue;
    }
    if ((len & 0xC0) != 0) return -1;  // reserved label kinds
    if (len == 0) {
      name[out] = '\0';
      return end >= 0 ? end : static_cast<int>(p + 1);
    }
    if (length - p - 1 < len) return -1;
    const size_t add = (out > 0 ? 1 : 0) + len;
    if (out + add > static_cast<size_t>(kMaxNameLength)) return -1;
    if (out > 0) name[out++] = '.';
    std::memcpy(name + out, msg + p + 1, len);
    out += len;
    p += 1 + len;
  }
  return -1;
}

reply_result parse_reply(const uint8_t* reply, size_t length, const uint8_t* query,
                         size_t query_length, uint8_t address[4]) {
  if (length < kHeaderSize || query_length < kHeaderSize) return reply_result::mismatch;
  if (read16(reply) != read16(query)) return reply_result::mismatch;
  if ((reply[2] & 0x80) == 0) return reply_result::mismatch;  // not a response
  if (read16(reply + 4) != 1) return reply_result::mismatch;
  // The question must be ours, byte for byte (names compared without case).
  const size_t question_length = query_length - kHeaderSize;
  if (length - kHeaderSize < question_length) return reply_result::mismatch;
  for (size_t i = 0; i < question_length; ++i) {
    uint8_t a = reply[kHeaderSize + i], b = query[kHeaderSize + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
    if (a != b) return reply_result::mismatch;
  }
  const int counts[3] = {read16(reply + 6), read16(reply + 8), read16(reply + 10)};
  size_t p = kHeaderSize + question_length;
  bool found = false;
  uint8_t last[4] = {0, 0, 0, 0};
  for (int section = 0; section < 3; ++section) {
    if (counts[section] > kMaxRecordsPerSection) return reply_result::no_answer;
    for (int i = 0; i < counts[section]; ++i) {
      record rec;
      const int next = read_record(reply, length, p, &rec);
      if (next < 0) return reply_result::no_answer;
      if (section == 0 && rec.type == kTypeA && rec.data_length == 4) {
        std::memcpy(last, reply + rec.data_offset, 4);
        found = true;
      }
      p = static_cast<size_t>(next);
    }
  }
  if (!found) return reply_result::no_answer;
  std::memcpy(address, last, 4);
  return reply_result::answer;
}

}  // namespace dns
}  // namespace zolt
