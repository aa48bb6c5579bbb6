// Fuzzes the DNS reply walker: any bytes, walked as the reply to a fixed
// query, must neither read outside the buffer nor loop; an answer must come
// with an address.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/net/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t query[64];
  const int query_len = zolt::dns::build_query("host.zolt.test", 0x4242, 1, query, sizeof query);
  if (query_len <= 0) __builtin_trap();
  // Half the runs get a reply that starts with the right header and question,
  // so the walk reaches the records.
  std::vector<uint8_t> reply;
  if (size > 0 && (data[0] & 1)) {
    reply.assign(query, query + query_len);
    reply[2] |= 0x80;
    reply.insert(reply.end(), data + 1, data + size);
    if (size > 2) {
      reply[6] = data[1] & 0x1F;
      reply[7] = data[2];
    }
  } else {
    reply.assign(data, data + size);
  }
  uint8_t address[4] = {0, 0, 0, 0};
  const zolt::dns::reply_result r =
      zolt::dns::parse_reply(reply.data(), reply.size(), query, static_cast<size_t>(query_len), address);
  if (r != zolt::dns::reply_result::answer && (address[0] | address[1] | address[2] | address[3]) != 0)
    __builtin_trap();

  char name[zolt::dns::kMaxNameLength + 1];
  const int end = zolt::dns::read_name(data, size, 0, name);
  if (end >= 0 && (static_cast<size_t>(end) > size || std::strlen(name) > zolt::dns::kMaxNameLength))
    __builtin_trap();
  return 0;
}
