// The process-table scan: pure decisions over /proc cmdline/comm bytes, the
// normalisation table, the kill-script text and the directory loop.
#include "utils/proc/table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "utils/proc/kept_names.h"
#include "utils/unique_dir.h"
#include "utils/unique_fd.h"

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

// "<pid>/<leaf>" into `out` after `prefix_len` bytes already there: the
// entry's file relative to the listed directory, or under a root path.
void format_source_path(long pid, const char* leaf, char* out, size_t prefix_len) {
  char digits[24];
  size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  size_t i = prefix_len;
  while (k > 0) out[i++] = digits[--k];
  out[i++] = '/';
  std::strcpy(out + i, leaf);
}

// One source, its name already in `buf`: opened relative to `dir_fd`, the
// buffer zero-filled, one read. Returns the bytes read, or -1 when the file
// does not open.
ssize_t read_named_source(int dir_fd, char (&buf)[kReadSize]) {
  unique_fd fd(openat(dir_fd, buf, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return -1;
  std::memset(buf, 0, sizeof buf);
  return read(fd.get(), buf, sizeof buf);
}

ssize_t read_source(int dir_fd, long pid, const char* leaf, char (&buf)[kReadSize]) {
  format_source_path(pid, leaf, buf, 0);
  return read_named_source(dir_fd, buf);
}

// The same source of `root` + "/" + pid, without listing `root`; -1 when
// the path does not fit.
ssize_t read_source_under(const char* root, long pid, const char* leaf, char (&buf)[kReadSize]) {
  const size_t root_len = std::strlen(root);
  if (root_len + 48 > sizeof buf) return -1;  // room for "/", the digits, "/cmdline"
  std::memcpy(buf, root, root_len);
  buf[root_len] = '/';
  format_source_path(pid, leaf, buf, root_len + 1);
  return read_named_source(AT_FDCWD, buf);
}

// The decision for one process entry, its sources read by `read` (the leaf's
// bytes read, -1 when it did not open, and where they lie): cmdline, then
// comm when it may still decide.
template <typename Reader>
bool entry_matches(const query& q, Reader read) {
  const char* data = nullptr;
  ssize_t n = read("cmdline", &data);
  if (n > 0 && source_matches(q, data, static_cast<size_t>(n))) return true;
  if (!comm_worth_reading(q, n)) return false;
  n = read("comm", &data);
  return n > 0 && source_matches(q, data, static_cast<size_t>(n));
}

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

bool comm_worth_reading(const query& q, ssize_t cmdline_bytes) {
  if (cmdline_bytes <= 0) return true;
  // comm of a user process: at most kTaskNameMax bytes, then "\n" as its last byte
  if (q.needle_len <= kTaskNameMax) return true;
  return q.needle_len == kTaskNameMax + 1 && q.needle[kTaskNameMax] == '\n';
}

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

long scan(const char* root, const query& q) {
  long found = 0;
  long rc = scan_each(root, q, [&found](long pid) {
    found = pid;
    return false;
  });
  return rc < 0 ? rc : found;
}

process_entry::process_entry(int dir_fd, long pid) : dir_fd_(dir_fd), pid_(pid) {}

ssize_t process_entry::cmdline(const char** data) {
  if (!cmdline_read_) {
    cmdline_n_ = read_source(dir_fd_, pid_, "cmdline", cmdline_);
    cmdline_read_ = true;
  }
  *data = cmdline_;
  return cmdline_n_;
}

ssize_t process_entry::comm(const char** data) {
  if (!comm_read_) {
    comm_n_ = read_source(dir_fd_, pid_, "comm", comm_);
    comm_read_ = true;
  }
  *data = comm_;
  return comm_n_;
}

bool process_matches(const query& q, process_entry& entry) {
  return entry_matches(q, [&entry](const char* leaf, const char** data) {
    return std::strcmp(leaf, "cmdline") == 0 ? entry.cmdline(data) : entry.comm(data);
  });
}

long scan_each(const char* root, const query& q, const std::function<bool(long)>& on_match) {
  unique_dir dir(opendir(root));
  if (!dir.get()) return -1;
  if (!query_can_match(q)) return 0;
  const int dir_fd = dirfd(dir.get());
  char buf[kReadSize];  // holds each source's relative name, then its bytes
  long matches = 0;
  while (const dirent* entry = readdir(dir.get())) {
    long pid;
    if (!parse_pid(entry->d_name, &pid)) continue;
    const auto read = [&](const char* leaf, const char** data) {
      *data = buf;
      return read_source(dir_fd, pid, leaf, buf);
    };
    if (!entry_matches(q, read)) continue;
    ++matches;
    if (!on_match(pid)) break;
  }
  return matches;
}

long scan_all(const char* root, const query* queries, size_t count,
              const std::function<void(size_t, long)>& on_match) {
  unique_dir dir(opendir(root));
  if (!dir.get()) return -1;
  std::vector<size_t> live;  // the queries that can match at all
  for (size_t i = 0; i < count; ++i)
    if (query_can_match(queries[i])) live.push_back(i);
  const int dir_fd = dirfd(dir.get());
  long entries = 0;
  while (const dirent* entry = readdir(dir.get())) {
    long pid;
    if (!parse_pid(entry->d_name, &pid)) continue;
    ++entries;
    process_entry process(dir_fd, pid);  // each source read at most once for all queries
    for (size_t i : live)
      if (process_matches(queries[i], process)) on_match(i, pid);
  }
  return entries;
}

bool still_matches(const char* root, long pid, const query& q) {
  if (pid <= 0 || !query_can_match(q)) return false;
  char buf[kReadSize];
  return entry_matches(q, [&](const char* leaf, const char** data) {
    *data = buf;
    return read_source_under(root, pid, leaf, buf);
  });
}

long scan_from(const char* root, const query& q, long* last) {
  if (*last > 0 && still_matches(root, *last, q)) return *last;
  const long found = scan(root, q);
  *last = found > 0 ? found : 0;
  return found;
}

}  // namespace zolt::proc
