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

#include "utils/proc/bounded_read.h"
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

// One file that never waits (comm, stat, status), its name already in `buf`
// (kReadSize bytes): opened relative to `dir_fd` (O_NONBLOCK: what is not a
// process file, a FIFO in a tree that only looks like /proc, does not hold
// the reader), the buffer zero-filled, one read. Returns the bytes read, or
// -1 when the file does not open.
ssize_t read_named_source(int dir_fd, char* buf) {
  unique_fd fd(openat(dir_fd, buf, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return -1;
  std::memset(buf, 0, kReadSize);
  return read(fd.get(), buf, kReadSize);
}

// `root` + "/" + pid + "/" + leaf into `out` (`cap` bytes); false when it
// does not fit.
bool format_path_under(const char* root, long pid, const char* leaf, char* out, size_t cap) {
  const size_t root_len = std::strlen(root);
  if (root_len + 48 > cap) return false;  // room for "/", the digits, "/cmdline"
  std::memcpy(out, root, root_len);
  out[root_len] = '/';
  format_source_path(pid, leaf, out, root_len + 1);
  return true;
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
  if (n > kReadSize) n = kReadSize;
  // the task name in parentheses may hold blanks and ")": the last one ends it
  const void* close = memrchr(data, ')', n);
  if (!close) return false;
  size_t i = static_cast<size_t>(static_cast<const char*>(close) - data) + 1;
  if (i + 2 > n || data[i] != ' ') return false;
  *state = data[i + 1];
  // fields after the name: state is field 3, the start time field 22
  int field = 3;
  for (i += 2; i < n && field < 22; ++i)
    if (data[i] == ' ') ++field;
  if (field != 22 || i >= n || data[i] < '0' || data[i] > '9') return false;
  uint64_t value = 0;
  while (i < n && data[i] >= '0' && data[i] <= '9')
    value = value * 10 + static_cast<uint64_t>(data[i++] - '0');
  *start = value;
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

long scan(const char* root, const query& q, scan_notes* notes) {
  long found = 0;
  long rc = scan_each(
      root, q,
      [&found](long pid) {
        found = pid;
        return false;
      },
      notes);
  return rc < 0 ? rc : found;
}

process_entry::process_entry(const char* root, int dir_fd, long pid, char* comm_buf,
                             char* cmdline_buf, char* scratch)
    : root_(root), dir_fd_(dir_fd), pid_(pid), comm_buf_(comm_buf), cmdline_buf_(cmdline_buf),
      scratch_(scratch) {}

// One of the files that never wait (comm, stat, status) into `buf`: relative
// to the listed directory, or under the root when there is none.
ssize_t process_entry::read_quick(const char* leaf, char* buf) const {
  if (dir_fd_ >= 0) {
    format_source_path(pid_, leaf, buf, 0);
    return read_named_source(dir_fd_, buf);
  }
  if (!format_path_under(root_, pid_, leaf, buf, kReadSize)) return -1;
  return read_named_source(AT_FDCWD, buf);
}

ssize_t process_entry::comm(const char** data) {
  if (!comm_read_) {
    comm_n_ = read_quick("comm", comm_buf_);
    comm_read_ = true;
  }
  *data = comm_buf_;
  return comm_n_;
}

ssize_t process_entry::cmdline(const char** data) {
  if (!cmdline_read_) {
    char path[256];
    cmdline_n_ = format_path_under(root_, pid_, "cmdline", path, sizeof path)
                     ? bounded_read(path, cmdline_buf_, kReadSize)
                     : -1;
    cmdline_read_ = true;
  }
  *data = cmdline_buf_;
  return cmdline_n_;
}

bool process_entry::state(char* state, uint64_t* start) {
  if (!stat_read_) {
    const ssize_t n = read_quick("stat", scratch_);
    stat_ok_ = n > 0 && parse_stat(scratch_, static_cast<size_t>(n), &state_, &start_);
    stat_read_ = true;
  }
  *state = state_;
  *start = start_;
  return stat_ok_;
}

bool process_entry::uids(unsigned* real, unsigned* effective) {
  if (!status_read_) {
    const ssize_t n = read_quick("status", scratch_);
    status_ok_ = n > 0 && parse_status_uids(scratch_, static_cast<size_t>(n), &real_uid_, &effective_uid_);
    status_read_ = true;
  }
  *real = real_uid_;
  *effective = effective_uid_;
  return status_ok_;
}

int process_entry::exe(exe_id* id) {
  if (!exe_read_) {
    char path[256];
    struct stat st {};
    exe_rc_ = format_path_under(root_, pid_, "exe", path, sizeof path) ? bounded_stat(path, &st) : -1;
    if (exe_rc_ == 0) exe_ = {st.st_dev, st.st_ino};
    exe_read_ = true;
  }
  *id = exe_;
  return exe_rc_;
}

namespace {

// The task name's first bytes, kept for the notes before a shared buffer
// takes the next file.
struct task_name {
  char text[64];
  size_t len = 0;
  void keep(const char* comm, size_t n) {
    len = task_name_length(comm, n);
    if (len > sizeof text) len = sizeof text;
    std::memcpy(text, comm, len);
  }
};

verdict not_in_time(process_entry& e, scan_notes* notes, uint64_t start) {
  if (notes) notes->unreadable(e.pid(), start);
  return verdict::unreadable;
}

// Step 3 of the rule, for a process that has the name and is alive.
verdict trusted(const query& q, process_entry& e, scan_notes* notes, size_t index,
                const task_name& name, uint64_t start) {
  unsigned real = 0, effective = 0;
  if (!e.uids(&real, &effective)) return verdict::no;  // gone meanwhile
  if (real == 0 && effective == 0) return verdict::counts;
  if (q.exe) {
    exe_id id;
    const int rc = e.exe(&id);
    if (rc == kNotInTime) return not_in_time(e, notes, start);
    if (rc == 0 && id.dev == q.exe->dev && id.ino == q.exe->ino) return verdict::counts;
  }
  if (notes) notes->passed_over(index, e.pid(), start, real != 0 ? real : effective, name.text, name.len);
  return verdict::passed_over;
}

// A process of any name that runs the very file (query::exe_alone).
verdict by_exe_alone(const query& q, process_entry& e) {
  char state = 0;
  uint64_t start = 0;
  exe_id id;
  if (!q.exe || !e.state(&state, &start) || state_is_dead(state)) return verdict::no;
  if (e.exe(&id) != 0) return verdict::no;
  return id.dev == q.exe->dev && id.ino == q.exe->ino ? verdict::counts : verdict::no;
}

}  // namespace

verdict judge(const query& q, process_entry& e, scan_notes* notes, size_t index) {
  const char* comm = nullptr;
  const ssize_t comm_n = e.comm(&comm);
  if (comm_n <= 0) return verdict::no;  // gone, or no task name to judge
  const size_t n = static_cast<size_t>(comm_n);
  const bool by_comm = comm_can_hold(q) && source_matches(q, comm, n);
  if (!by_comm && !comm_could_match(q, comm, n)) return q.exe_alone ? by_exe_alone(q, e) : verdict::no;
  task_name name;
  name.keep(comm, n);
  char state = 0;
  uint64_t start = 0;
  if (!e.state(&state, &start) || state_is_dead(state)) return verdict::no;
  if (!by_comm) {
    const char* cmdline = nullptr;
    const ssize_t got = e.cmdline(&cmdline);
    if (got == kNotInTime) return not_in_time(e, notes, start);
    if (got <= 0 || !source_matches(q, cmdline, static_cast<size_t>(got))) return verdict::no;
  }
  return trusted(q, e, notes, index, name, start);
}

long scan_each(const char* root, const query& q, const std::function<bool(long)>& on_match,
               scan_notes* notes) {
  unique_dir dir(opendir(root));
  if (!dir.get()) return -1;
  if (!query_can_match(q)) return 0;
  const int dir_fd = dirfd(dir.get());
  char buf[kReadSize];  // each file's relative name, then its bytes, one after the other
  long matches = 0;
  while (const dirent* entry = readdir(dir.get())) {
    long pid;
    if (!parse_pid(entry->d_name, &pid)) continue;
    process_entry process(root, dir_fd, pid, buf, buf, buf);
    if (judge(q, process, notes) != verdict::counts) continue;
    ++matches;
    if (!on_match(pid)) break;
  }
  return matches;
}

long scan_all(const char* root, const query* queries, size_t count,
              const std::function<void(size_t, long)>& on_match, scan_notes* notes) {
  unique_dir dir(opendir(root));
  if (!dir.get()) return -1;
  std::vector<size_t> live;  // the queries that can match at all
  for (size_t i = 0; i < count; ++i)
    if (query_can_match(queries[i])) live.push_back(i);
  // each file read at most once for all queries: a buffer for each of the two
  // judged by name or text, one for the others
  std::vector<char> buffers(3 * kReadSize);
  char* const comm = buffers.data();
  char* const cmdline = comm + kReadSize;
  char* const scratch = cmdline + kReadSize;
  const int dir_fd = dirfd(dir.get());
  long entries = 0;
  while (const dirent* entry = readdir(dir.get())) {
    long pid;
    if (!parse_pid(entry->d_name, &pid)) continue;
    ++entries;
    process_entry process(root, dir_fd, pid, comm, cmdline, scratch);
    for (size_t i : live) {
      const verdict v = judge(queries[i], process, notes, i);
      if (v == verdict::counts) on_match(i, pid);
      if (v == verdict::unreadable) break;  // said once; the others would wait on it too
    }
  }
  return entries;
}

bool still_matches(const char* root, long pid, const query& q, scan_notes* notes) {
  if (pid <= 0 || !query_can_match(q)) return false;
  char buf[kReadSize];
  process_entry process(root, -1, pid, buf, buf, buf);
  return judge(q, process, notes) == verdict::counts;
}

long scan_from(const char* root, const query& q, long* last, scan_notes* notes) {
  if (*last > 0 && still_matches(root, *last, q, notes)) return *last;
  const long found = scan(root, q, notes);
  *last = found > 0 ? found : 0;
  return found;
}

}  // namespace zolt::proc
