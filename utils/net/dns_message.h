// DNS messages over UDP, as pure functions on byte buffers: the query the DNS
// client sends (one question, recursion desired) and the walk of a reply that
// finds the answer's IPv4 address. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt {
namespace dns {

constexpr int kTypeA = 1;
constexpr int kClassIn = 1;
// A reply walk keeps at most this many records per section and decoded names
// of at most this many characters; more makes the reply count as no answer.
constexpr int kMaxRecordsPerSection = 20;
constexpr int kMaxNameLength = 511;

// Writes the query for `host` with `id` into `out` (capacity `cap`). Length in
// bytes (12 + encoded name + 4), or -1 when the name cannot be encoded (a
// label empty or over 63 bytes, a name over 255 bytes, or too small a buffer).
int build_query(const char* host, uint16_t id, int type, uint8_t* out, size_t cap);

enum class reply_result {
  answer,      // matching reply with an A record: address filled
  no_answer,   // matching reply without a usable A record, or malformed
  mismatch,    // not the reply to this query (id, flags or question differ)
};

// Walks `reply` (its first `length` bytes) as the answer to the query that
// `query` (`query_length` bytes) holds. On `answer`, `address` holds the last
// A record of the answer section in network order.
reply_result parse_reply(const uint8_t* reply, size_t length, const uint8_t* query,
                         size_t query_length, uint8_t address[4]);

// Decodes the name at `offset` of `msg` into `name` (dotted, NUL-ended, at
// most kMaxNameLength characters; `name` holds kMaxNameLength + 1 bytes),
// following compression pointers. Returns the offset just past the name where
// it sits in the message, or -1 when it runs past `length`, loops or is too
// long.
int read_name(const uint8_t* msg, size_t length, size_t offset, char* name);

}  // namespace dns
}  // namespace zolt
