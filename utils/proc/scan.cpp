// The scan itself: a process entry's files read on demand (the command line
// and the executable through the bounded helper), the look-up's rule over
// them, and the loops over a listed /proc-like directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "utils/proc/bounded_read.h"
#include "utils/proc/process_path.h"
#include "utils/proc/table.h"
#include "utils/unique_dir.h"
#include "utils/unique_fd.h"

namespace zolt::proc {
namespace {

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

}  // namespace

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

void process_entry::read_stat() {
  if (stat_read_) return;
  const ssize_t n = read_quick("stat", scratch_);
  stat_gone_ = n < 0;
  stat_ok_ = n > 0 && parse_stat_facts(scratch_, static_cast<size_t>(n), &stat_);
  stat_read_ = true;
}

bool process_entry::state(char* state, uint64_t* start) {
  read_stat();
  *state = stat_.state;
  *start = stat_.start;
  return stat_ok_;
}

bool process_entry::kernel_thread() {
  read_stat();
  return stat_ok_ && stat_.kernel_thread;
}

bool process_entry::gone() {
  read_stat();
  return stat_gone_;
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
// Room for the whole of /proc/PID/cgroup where the unified hierarchy's line
// comes last, after every legacy hierarchy's (a hybrid layout): a file cut
// before that line trusts nothing.
constexpr size_t kCgroupReadSize = 4096;
}  // namespace

// Kept out of line with its buffer: a look-up that never gets here carries
// none of it on a keeper's stack.
__attribute__((noinline)) bool process_entry::cgroup_trusted_by(const cgroup_trust* trust) {
  if (trust == nullptr) return false;
  char buf[kCgroupReadSize];
  ssize_t n;
  if (dir_fd_ >= 0) {
    format_source_path(pid_, "cgroup", buf, 0);
    unique_fd fd(openat(dir_fd_, buf, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    n = fd.get() < 0 ? -1 : read(fd.get(), buf, sizeof buf);
  } else {
    if (!format_path_under(root_, pid_, "cgroup", buf, sizeof buf)) return false;
    unique_fd fd(open(buf, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    n = fd.get() < 0 ? -1 : read(fd.get(), buf, sizeof buf);
  }
  const char* path = nullptr;
  size_t len = 0;
  return n > 0 && parse_cgroup2(buf, static_cast<size_t>(n), &path, &len) &&
         cgroup_trusted(trust, path, len);
}

int process_entry::exe_replaced(const char* path, size_t path_len) {
  if (path == nullptr || path_len == 0) return 0;
  char where[256];
  if (!format_path_under(root_, pid_, "exe", where, sizeof where)) return 0;
  char link[kReadSize];
  const ssize_t n = bounded_readlink(where, link, sizeof link);
  if (n == kNotInTime) return static_cast<int>(kNotInTime);
  return n > 0 && exe_link_is_replaced(link, static_cast<size_t>(n), path, path_len) ? 1 : 0;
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

// Whether a process not root's runs the program's file: its very file, or
// the file at its path since replaced. counts, no, or unreadable (unknown).
verdict runs_program_file(const query& q, process_entry& e) {
  if (!q.exe) return verdict::no;
  exe_id id;
  const int rc = e.exe(&id);
  if (rc == kNotInTime) return verdict::unreadable;
  if (rc == 0 && id.dev == q.exe->dev && id.ino == q.exe->ino) return verdict::counts;
  if (!q.trust) return verdict::no;  // without groups to trust, the very file only
  const int replaced = e.exe_replaced(q.exe_path, q.exe_path_len);
  if (replaced == kNotInTime) return verdict::unreadable;
  return replaced == 1 ? verdict::counts : verdict::no;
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

namespace {

// The rule (see judge) up to the command line: the verdict, or, with
// `*pending`, that only the command line can still decide; `*start` is then
// the process's start time.
verdict judge_facts(const query& q, process_entry& e, scan_notes* notes, size_t index, bool* pending,
                    uint64_t* start_out) {
  *pending = false;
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
  // a kernel thread's command line is empty: only its task name could say
  if (!by_comm && e.kernel_thread()) return verdict::no;
  unsigned real = 0, effective = 0;
  if (!e.uids(&real, &effective)) return verdict::no;  // gone meanwhile
  if (real != 0 || effective != 0) {
    // another user's: only from a group the system started, running the
    // program's file; else passed over, nothing that can wait read
    verdict file = verdict::no;
    if (!q.trust || e.cgroup_trusted_by(q.trust)) file = runs_program_file(q, e);
    if (file == verdict::unreadable) return not_in_time(e, notes, start);
    if (file != verdict::counts) {
      // said only where the task name alone makes it the program's
      if (!by_comm) return verdict::no;
      if (notes) notes->passed_over(index, e.pid(), start, real != 0 ? real : effective, name.text, name.len);
      return verdict::passed_over;
    }
  }
  *pending = !by_comm;
  *start_out = start;
  return verdict::counts;
}

// The rule's last step: a command line of `got` bytes that `matches` the
// query or not, or that did not come (unknown, said to `notes`).
verdict by_command_line(ssize_t got, bool matches, long pid, uint64_t start, scan_notes* notes) {
  if (got == kNotInTime) {
    if (notes) notes->unreadable(pid, start);
    return verdict::unreadable;
  }
  return got > 0 && matches ? verdict::counts : verdict::no;
}

}  // namespace

verdict judge(const query& q, process_entry& e, scan_notes* notes, size_t index) {
  bool pending = false;
  uint64_t start = 0;
  const verdict v = judge_facts(q, e, notes, index, &pending, &start);
  if (!pending) return v;
  const char* cmdline = nullptr;
  const ssize_t got = e.cmdline(&cmdline);
  return by_command_line(got, got > 0 && source_matches(q, cmdline, static_cast<size_t>(got)),
                         e.pid(), start, notes);
}

namespace {

// The processes of a walk that only their command lines can still decide,
// in listing order: read together on one helper (bounded_read_each).
struct pending_reads {
  long pids[kBatchReads];
  uint64_t starts[kBatchReads];
  size_t count = 0;
};

bool command_line_matches(const void* q, const char* data, size_t n) {
  return source_matches(*static_cast<const query*>(q), data, n);
}

// Reads and judges the pending processes: the first that counts (0: none),
// its start time into `*start`; the first unknown into `*unknown` when none
// is known yet. Those after one that counts are not judged.
long settle(const char* root, const query& q, pending_reads& pending, scan_notes* notes,
            char* scratch, long* unknown, uint64_t* start) {
  if (pending.count == 0) return 0;
  batch_read got[kBatchReads];
  bounded_read_each(root, pending.pids, pending.count, "cmdline", {command_line_matches, &q}, scratch,
                    got);
  long found = 0;
  for (size_t i = 0; i < pending.count && found == 0; ++i) {
    const verdict v = by_command_line(got[i].n, got[i].accepted, pending.pids[i], pending.starts[i], notes);
    if (v == verdict::counts) {
      found = pending.pids[i];
      *start = pending.starts[i];
    }
    if (v == verdict::unreadable && *unknown == 0) *unknown = pending.pids[i];
  }
  pending.count = 0;
  return found;
}

// The walk behind scan(): the first process that counts, else the first
// unknown one; `*start` its start time and `*counts` whether it counts.
// `known_unknown` (0: none) was judged unknown just before: not judged again.
// What never waits is asked of every process first; the command lines that
// must still decide are read a batch at a time, each batch settled before
// anything after it in the listing can be the answer.
long first_of(const char* root, const query& q, scan_notes* notes, uint64_t* start, bool* counts,
              long known_unknown = 0) {
  unique_dir dir(opendir(root));
  if (!dir.get()) return -1;
  *counts = false;
  if (!query_can_match(q)) return 0;
  const int dir_fd = dirfd(dir.get());
  char buf[kReadSize];  // each file's relative name, then its bytes, one after the other
  long unknown = known_unknown;
  pending_reads pending;
  while (const dirent* entry = readdir(dir.get())) {
    long pid;
    if (!parse_pid(entry->d_name, &pid) || pid == known_unknown) continue;
    process_entry process(root, dir_fd, pid, buf, buf, buf);
    bool needs_command_line = false;
    uint64_t its_start = 0;
    const verdict v = judge_facts(q, process, notes, 0, &needs_command_line, &its_start);
    if (needs_command_line) {
      pending.pids[pending.count] = pid;
      pending.starts[pending.count++] = its_start;
      if (pending.count < kBatchReads) continue;
    } else if (v != verdict::counts && (v != verdict::unreadable || unknown != 0)) {
      continue;
    }
    // a batch full, or an answer here: what comes before it first
    const long earlier = settle(root, q, pending, notes, buf, &unknown, start);
    if (earlier > 0) {
      *counts = true;
      return earlier;
    }
    if (needs_command_line) continue;
    if (v == verdict::counts) {
      char state = 0;
      process.state(&state, start);
      *counts = true;
      return pid;
    }
    if (unknown == 0) unknown = pid;
  }
  const long last = settle(root, q, pending, notes, buf, &unknown, start);
  *counts = last > 0;
  return last > 0 ? last : unknown;
}

}  // namespace

long scan(const char* root, const query& q, scan_notes* notes) {
  uint64_t start = 0;
  bool counts = false;
  return first_of(root, q, notes, &start, &counts);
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

namespace {

// Whether the process found last (`last`, > 0) still counts; when it could
// not be judged, `*unknown` is set to it. Kept out of line with its buffer,
// so that the walk after it does not carry both on a keeper's stack.
__attribute__((noinline)) bool last_still_counts(const char* root, const query& q, long last,
                                                 scan_notes* notes, uint64_t* verified,
                                                 long* unknown) {
  char buf[kReadSize];
  process_entry process(root, -1, last, buf, buf, buf);
  char state = 0;
  uint64_t start = 0;
  // taken outright before: while it lives with the same start, its stat
  // alone answers
  if (verified && *verified != 0 && process.state(&state, &start) && !state_is_dead(state) &&
      start == *verified)
    return true;
  // its entry gone (the keeper's own program ended): nothing more to ask it
  const verdict v = verified && *verified != 0 && process.gone() ? verdict::no : judge(q, process, notes);
  if (v == verdict::counts) {
    if (verified) process.state(&state, verified);
    return true;
  }
  if (v == verdict::unreadable) *unknown = last;
  return false;
}

}  // namespace

long scan_from(const char* root, const query& q, long* last, scan_notes* notes, uint64_t* verified) {
  long unknown = 0;
  if (*last > 0 && query_can_match(q) && last_still_counts(root, q, *last, notes, verified, &unknown))
    return *last;
  // gone, no longer the program, or unknown: a walk may find one that counts
  uint64_t start = 0;
  bool counts = false;
  const long found = first_of(root, q, notes, &start, &counts, unknown);
  *last = found > 0 ? found : 0;
  if (verified) *verified = found > 0 && counts ? start : 0;
  return found;
}

}  // namespace zolt::proc
