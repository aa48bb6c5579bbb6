// The process-table decisions: pure functions over /proc comm, stat, status
// and cmdline bytes, the normalisation table and the kill-script text (the
// scan that feeds them is utils/proc/scan.cpp).
#include "utils/proc/table.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "utils/proc/kept_names.h"

namespace zolt::proc {
namespace {

// Byte -> normalised byte, 0 for "drop". Built once at compile time.
constexpr std::array<unsigned char, 256> make_normal_table() {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 'A');
  const char* punct = "!@#$%&*()_-=+[{]}^~|\\<,>.:;?/";
  for (const char* p = punct; *p; ++p) t[static_cast<unsigned char>(*p)] = static_cast<unsigned char>(*p);
  t[0xBA] = 0xBA;  // º
  t[0xAA] = 0xAA;  // ª
  // ISO-8859-1 accented letters; capitals sit 0x20 below the small letters.
  struct accent {
    unsigned char small;
    char plain;
  };
  const accent accents[] = {
      {0xE1, 'A'}, {0xE0, 'A'}, {0xE3, 'A'}, {0xE2, 'A'}, {0xE4, 'A'},  // á à ã â ä
      {0xE9, 'E'}, {0xE8, 'E'}, {0xEA, 'E'}, {0xEB, 'E'},               // é è ê ë
      {0xED, 'I'}, {0xEC, 'I'}, {0xEE, 'I'}, {0xEF, 'I'},               // í ì î ï
      {0xF3, 'O'}, {0xF2, 'O'}, {0xF5, 'O'}, {0xF4, 'O'}, {0xF6, 'O'},  // ó ò õ ô ö
      {0xFA, 'U'}, {0xF9, 'U'}, {0xFB, 'U'}, {0xFC, 'U'},               // ú ù û ü
      {0xE7, 'C'},                                                      // ç
  };
  for (const accent& a : accents) {
    t[a.small] = static_cast<unsigned char>(a.plain);
    t[a.small - 0x20] = static_cast<unsigned char>(a.plain);
  }
  return t;
}

constexpr std::array<unsigned char, 256> kNormal = make_normal_table();

}  // namespace

bool parse_pid(const char* entry_name, long* pid) {
  if (entry_name == nullptr || *entry_name == '\0') return false;
  long value = 0;
  for (const char* p = entry_name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const int digit = *p - '0';
    if (value > (std::numeric_limits<long>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (value <= 0) return false;
  *pid = value;
  return true;
}

void upper_ascii(char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) text[i] = upper_of(text[i]);
}

size_t copy_upper_name(const char* name, char* out) {
  const size_t len = name ? strnlen(name, kNameMax) : 0;
  if (len) std::memcpy(out, name, len);
  out[len] = '\0';
  upper_ascii(out, len);
  return len;
}

bool contains(const char* hay, size_t hay_len, const char* needle, size_t needle_len) {
  if (needle_len == 0 || hay_len < needle_len) return false;
  return memmem(hay, hay_len, needle, needle_len) != nullptr;
}

char upper_of(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool contains_folded(const char* hay, size_t hay_len, const char* upper_needle, size_t needle_len) {
  if (needle_len == 0 || hay_len < needle_len) return false;
  for (size_t at = 0; at + needle_len <= hay_len; ++at) {
    size_t i = 0;
    while (i < needle_len && upper_of(hay[at + i]) == upper_needle[i]) ++i;
    if (i == needle_len) return true;
  }
  return false;
}

size_t build_candidate(const char* data, size_t n, char* out) {
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    if (data[i] != '\0') {
      out[len++] = data[i];
      continue;
    }
    if (i + 1 >= n || data[i + 1] == '\0') break;
    out[len++] = ' ';
  }
  return len;
}

size_t normalise(const char* data, size_t n, char* out) {
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = kNormal[static_cast<unsigned char>(data[i])];
    if (c) out[len++] = static_cast<char>(c);
  }
  return len;
}

bool name_source_matches(const char* data, size_t n, const char* upper_name, size_t name_len) {
  if (n > kReadSize) n = kReadSize;
  const size_t len = strnlen(data, n);  // cmdline: the program path; comm: the name and "\n"
  if (len == 0 || len < name_len) return false;
  size_t begin = 0;
  while (begin < len && data[begin] == ' ') ++begin;
  if (begin == len) return false;  // no word
  size_t end = begin;
  while (end < len && data[end] != ' ') ++end;
  const void* slash = memrchr(data + begin, '/', end - begin);
  if (slash) begin = static_cast<size_t>(static_cast<const char*>(slash) - data) + 1;
  // judged in place, letter case folded as it goes: no copy on a keeper's stack
  const char* base = data + begin;
  size_t base_len = end - begin;
  if (!contains_folded(base, base_len, upper_name, name_len)) return false;
  // comm ends in a line end that is no part of the name
  if (base_len > 0 && base[base_len - 1] == '\n') --base_len;
  return !is_other_kept_program(base, base_len, upper_name, name_len);
}

namespace {
// Argument and normalised modes judge a rebuilt text. Kept out of
// source_matches so that a name-mode look-up, every keeper's, does not carry
// the buffer on its stack.
__attribute__((noinline)) bool text_source_matches(const query& q, const char* data, size_t n) {
  char text[kReadSize];
  const size_t len =
      q.mode == match_mode::args ? build_candidate(data, n, text) : normalise(data, n, text);
  return contains(text, len, q.needle, q.needle_len);
}
}  // namespace

bool source_matches(const query& q, const char* data, size_t n) {
  if (n > kReadSize) n = kReadSize;
  if (q.mode == match_mode::name) return name_source_matches(data, n, q.needle, q.needle_len);
  return text_source_matches(q, data, n);
}

bool query_can_match(const query& q) {
  if (q.needle == nullptr || q.needle_len == 0) return false;
  if (q.mode != match_mode::name) return true;
  return std::memchr(q.needle, ' ', q.needle_len) == nullptr &&
         std::memchr(q.needle, '/', q.needle_len) == nullptr;
}

size_t task_name_length(const char* comm, size_t n) {
  if (n > kReadSize) n = kReadSize;
  size_t len = strnlen(comm, n);
  if (len > 0 && comm[len - 1] == '\n') --len;
  return len;
}

bool comm_could_match(const query& q, const char* comm, size_t n) {
  const char* name = q.start_name;
  size_t name_len = q.start_name_len;
  if (name == nullptr && q.mode == match_mode::name) {
    name = q.needle;
    name_len = q.needle_len;
  }
  if (name == nullptr || name_len == 0) return true;
  const size_t len = task_name_length(comm, n);
  return len >= kTaskNameMax || contains_folded(comm, len, name, name_len);
}

bool comm_can_hold(const query& q) {
  if (q.mode == match_mode::name) return true;
  // a task name is at most kTaskNameMax bytes, then "\n" as its last byte
  if (q.needle_len <= kTaskNameMax) return true;
  return q.needle_len == kTaskNameMax + 1 && q.needle[kTaskNameMax] == '\n';
}

bool parse_stat(const char* data, size_t n, char* state, uint64_t* start) {
  stat_facts facts;
  if (!parse_stat_facts(data, n, &facts)) return false;
  *state = facts.state;
  *start = facts.start;
  return true;
}

namespace {
// The unsigned number at `data[*i]` (at least one digit), `*i` moved past it.
bool parse_number(const char* data, size_t n, size_t* i, uint64_t* value) {
  if (*i >= n || data[*i] < '0' || data[*i] > '9') return false;
  uint64_t v = 0;
  while (*i < n && data[*i] >= '0' && data[*i] <= '9') v = v * 10 + static_cast<uint64_t>(data[(*i)++] - '0');
  *value = v;
  return true;
}
}  // namespace

bool parse_stat_facts(const char* data, size_t n, stat_facts* facts) {
  if (n > kReadSize) n = kReadSize;
  // the task name in parentheses may hold blanks and ")": the last one ends it
  const void* close = memrchr(data, ')', n);
  if (!close) return false;
  size_t i = static_cast<size_t>(static_cast<const char*>(close) - data) + 1;
  if (i + 2 > n || data[i] != ' ') return false;
  const char state = data[i + 1];
  // fields after the name: state is field 3, the flags field 9, the start
  // time field 22
  int field = 3;
  uint64_t flags = 0;
  for (i += 2; i < n && field < 22; ++i) {
    if (data[i] != ' ') continue;
    ++field;
    if (field == 9) {
      // damaged flags say nothing: the process is not taken for a kernel thread
      size_t at = i + 1;
      parse_number(data, n, &at, &flags);
    }
  }
  uint64_t start = 0;
  if (field != 22 || !parse_number(data, n, &i, &start)) return false;
  facts->state = state;
  facts->start = start;
  facts->kernel_thread = (flags & kKernelThreadFlag) != 0;
  return true;
}

bool parse_status_uids(const char* data, size_t n, unsigned* real, unsigned* effective) {
  if (n > kReadSize) n = kReadSize;
  static const char kUid[] = "\nUid:";
  const void* at = memmem(data, n, kUid, sizeof kUid - 1);
  if (!at) return false;
  size_t i = static_cast<size_t>(static_cast<const char*>(at) - data) + sizeof kUid - 1;
  unsigned values[2];
  for (unsigned& v : values) {
    if (i >= n || (data[i] != '\t' && data[i] != ' ')) return false;
    while (i < n && (data[i] == '\t' || data[i] == ' ')) ++i;
    if (i >= n || data[i] < '0' || data[i] > '9') return false;
    uint64_t value = 0;
    while (i < n && data[i] >= '0' && data[i] <= '9' && value <= 0xFFFFFFFFull)
      value = value * 10 + static_cast<uint64_t>(data[i++] - '0');
    if (value > 0xFFFFFFFFull) return false;
    v = static_cast<unsigned>(value);
  }
  *real = values[0];
  *effective = values[1];
  return true;
}

bool parse_cgroup2(const char* data, size_t n, const char** path, size_t* len) {
  static const char kLine[] = "0::";
  for (size_t at = 0; at < n;) {
    const void* end_of_line = std::memchr(data + at, '\n', n - at);
    const size_t end = end_of_line ? static_cast<size_t>(static_cast<const char*>(end_of_line) - data) : n;
    if (end - at > sizeof kLine - 1 && std::memcmp(data + at, kLine, sizeof kLine - 1) == 0) {
      const size_t from = at + sizeof kLine - 1;
      // a line cut by the read's end is no path to judge
      if (data[from] != '/' || !end_of_line) return false;
      *path = data + from;
      *len = end - from;
      return true;
    }
    at = end + 1;
  }
  return false;
}

namespace {

// Calls `each` with every "/"-separated component of `path` (none empty but
// a trailing one); stops at the first for which it returns false.
template <typename F>
bool every_component(const char* path, size_t len, F each) {
  size_t at = 1;  // after the leading "/"
  while (at <= len) {
    const void* slash = at < len ? std::memchr(path + at, '/', len - at) : nullptr;
    const size_t end = slash ? static_cast<size_t>(static_cast<const char*>(slash) - path) : len;
    if (!each(path + at, end - at)) return false;
    at = end + 1;
  }
  return true;
}

bool starts_with(const char* text, size_t len, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return len >= n && std::memcmp(text, prefix, n) == 0;
}

bool ends_with(const char* text, size_t len, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return len > n && std::memcmp(text + len - n, suffix, n) == 0;
}

// No component that leaves the namespace's root or the group ("..", "."),
// none empty: a path as the kernel writes it for a group inside.
bool plain_path(const char* path, size_t len) {
  if (len == 0 || path[0] != '/') return false;
  if (len == 1) return true;
  return every_component(path, len, [](const char* c, size_t n) {
    return n > 0 && !(n == 1 && c[0] == '.') && !(n == 2 && c[0] == '.' && c[1] == '.');
  });
}

}  // namespace

bool cgroup_is_users(const char* path, size_t len) {
  if (len >= 11 && std::memcmp(path, "/user.slice", 11) == 0 && (len == 11 || path[11] == '/'))
    return true;
  return !every_component(path, len, [](const char* c, size_t n) { return !starts_with(c, n, "user@"); });
}

bool own_cgroup_usable(const char* path, size_t len) {
  return plain_path(path, len) && len > 1 && !cgroup_is_users(path, len);
}

bool cgroup_trusted(const cgroup_trust* trust, const char* path, size_t len) {
  if (trust == nullptr || !plain_path(path, len) || cgroup_is_users(path, len)) return false;
  if (trust->own_len > 1 && len >= trust->own_len &&
      std::memcmp(path, trust->own, trust->own_len) == 0 &&
      (len == trust->own_len || path[trust->own_len] == '/'))
    return true;
  static const char kSystem[] = "/system.slice/";
  if (len <= sizeof kSystem - 1 || std::memcmp(path, kSystem, sizeof kSystem - 1) != 0) return false;
  // a service's group, or one below it
  return !every_component(path + sizeof kSystem - 2, len - (sizeof kSystem - 2),
                          [](const char* c, size_t n) { return !ends_with(c, n, ".service"); });
}

bool exe_link_is_replaced(const char* link, size_t n, const char* path, size_t path_len) {
  static const char kDeleted[] = " (deleted)";
  return path_len > 0 && n == path_len + sizeof kDeleted - 1 && std::memcmp(link, path, path_len) == 0 &&
         std::memcmp(link + path_len, kDeleted, sizeof kDeleted - 1) == 0;
}

bool state_is_dead(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

int format_kill_script(const char* name, char* out, size_t cap) {
  if (name == nullptr) return -1;
  const int len = std::snprintf(out, cap,
                                "killall %s > /dev/null 2>&1\n"
                                "killall -9 %s > /dev/null 2>&1\n"
                                "kill -9 $(pidof %s) > /dev/null 2>&1",
                                name, name, name);
  // a cut script could name another program: run all of it or nothing
  if (len < 0 || static_cast<size_t>(len) >= cap) return -1;
  return len;
}

}  // namespace zolt::proc
