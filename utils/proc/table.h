// The process-table scan behind sSystem::FindProcess and
// sSystem::FindProcessByCommandLine, and the text of sSystem::KillAll.
//
// Everything that decides is a pure function over byte buffers (the bytes of
// one read of /proc/PID/comm, stat, status or cmdline); scan() (scan.cpp) is the thin
// loop that lists a process-table directory and feeds those functions. Its
// root is a parameter, so tests point it at a fake tree. Nothing here keeps
// state: every buffer lives on the caller's stack, and any number of threads
// may scan at once.
//
// Who counts. A process is taken for a program when
//   1. its name says so: its task name (comm, the file name it was started
//      from, which the kernel cuts to 15 bytes, unless it renamed itself)
//      matches the query; or, only where the task name could be that
//      program's (it holds the program's name, or it is 15 bytes long and so
//      may have been cut), its command line does;
//   2. it is alive: state (the field after the last ")" of stat) is neither
//      Z (a zombie, whose name stays until its parent reaps it) nor X;
//   3. it is trusted: its real and effective user are root; or the system
//      started it and it runs the program's file. The system started it when
//      its control group (the "0::" line of /proc/PID/cgroup) is the
//      daemon's own or below it (what the daemon started, kept across the
//      daemon's own restarts) or a system service's (under /system.slice/, a
//      *.service group), never a login session's or a user manager's
//      (/user.slice, user@N.service): a user cannot move a process there.
//      It runs the program's file when /proc/PID/exe is that very file (same
//      device and inode), or reads "<the file's path> (deleted)": the file
//      it was started from has since been replaced (an upgrade), so the
//      upgraded program counts once. Where the daemon has no control group
//      of its own (query::trust null: the root of the hierarchy, no cgroup2),
//      any user's process that runs the very file counts, as a program that
//      drops its privileges itself (an OpenVPN with "user nobody", web server
//      and FastCGI workers, a telephony server started with -U) still runs
//      its own file.
// A name is a claim anyone can make with exec -a or by writing
// /proc/self/comm. What never waits is asked first (comm, stat, status,
// cgroup), and a kernel thread (its stat's flags), whose command line is
// always empty, is decided by its task name alone; the executable and the
// command line, which can wait (a read of
// cmdline takes the process's memory map lock, which another process can
// hold for ever), only for a process that could count, and then on a helper
// that is abandoned after kCmdlineBoundMs (bounded_read.h). A process of
// another user outside the trusted groups is passed over without either. A
// process that could count but whose command line or executable did not
// come is unknown: the keepers' look-up (scan, scan_from) takes it for the
// program running when no process counts outright, never for absent, so
// nothing is started beside a copy it cannot see into.
// A process that has the program's task name but fails 3 is passed over, and
// the scan tells its scan_notes so; so is a process that is unknown.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zolt::proc {

// One read of at most this many bytes per source file; longer command lines
// are judged on their beginning.
constexpr size_t kReadSize = 1024;
// The searched name is kept in a 512-byte buffer: longer names are cut.
constexpr size_t kNameMax = 511;
// Room for the kill script, its terminating zero included.
constexpr size_t kKillScriptSize = 1032;
// The kernel keeps a process's task name to 15 bytes; its comm file adds "\n".
constexpr size_t kTaskNameMax = 15;

// How a source's bytes are judged against the search text.
enum class match_mode {
  name,        // upper-cased base name of the first word contains the name
  args,        // command line with blanks for separators contains the text exactly
  normalised,  // normalised command line contains the normalised text
};

// The file a keeper would start, as stat gives it.
struct exe_id {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The daemon's own control group, as the "0::" line of its own
// /proc/self/cgroup names it (e.g. "/system.slice/zolt-wd.service").
struct cgroup_trust {
  const char* own = nullptr;
  size_t own_len = 0;
};

struct query {
  match_mode mode;
  const char* needle;  // name mode: the upper-cased name; else the search text
  size_t needle_len;
  // The upper-cased name of the program whose processes are sought: a
  // command line is read only for a process whose task name could be this
  // program's (comm_could_match). Name mode uses the needle itself when this
  // is null; elsewhere null means every command line is read.
  const char* start_name = nullptr;
  size_t start_name_len = 0;
  // The file the keeper would start: a process that is not root's counts
  // only when it runs this very file. Null: only root's processes count.
  const exe_id* exe = nullptr;
  // The path of that file, for a process whose executable reads "<path>
  // (deleted)": the program's file replaced since it started.
  const char* exe_path = nullptr;
  size_t exe_path_len = 0;
  // The control groups whose processes of other users may count (running
  // `exe`). Null: no group is trusted, and any user's process that runs
  // `exe` itself counts.
  const cgroup_trust* trust = nullptr;
  // A process that runs `exe` counts whatever its task name: for the daemon
  // looking for its own copy, whose main thread takes the names of the work
  // it does. Costs a (bounded) stat of the exe of every live process judged,
  // so it is for one pid (still_matches), not for a scan.
  bool exe_alone = false;
};

// What a scan passed over, for its caller to say: a process that had the
// program's name but is another user's and does not run the program's file,
// and a process whose command line (or executable) did not answer within the
// bound. `query_index` is the query's place in scan_all's list, else 0;
// `start` is the process's start time in clock ticks (with the pid, it names
// one process for good: an id is handed out again, a start time is not).
class scan_notes {
 public:
  virtual ~scan_notes() = default;
  virtual void passed_over(size_t query_index, long pid, uint64_t start, unsigned uid,
                           const char* name, size_t name_len) = 0;
  virtual void unreadable(long pid, uint64_t start) = 0;
};

// A process entry's name: only digits, value above 0 that fits a long.
bool parse_pid(const char* entry_name, long* pid);

// ASCII a-z to A-Z, in place; other bytes unchanged.
void upper_ascii(char* text, size_t len);

// Copies `name` (at most kNameMax bytes) upper-cased into `out` (kNameMax + 1
// bytes), zero-terminated; returns the copied length. A null name gives 0.
size_t copy_upper_name(const char* name, char* out);

// True when `needle` occurs in `hay` in full at some position. An empty needle
// never matches.
bool contains(const char* hay, size_t hay_len, const char* needle, size_t needle_len);
// ASCII a-z as A-Z.
char upper_of(char c);
// contains() with `hay` upper-cased as it is compared (`upper_needle` is).
bool contains_folded(const char* hay, size_t hay_len, const char* upper_needle, size_t needle_len);

// The argument-mode candidate of `n` bytes read: a zero byte followed by a
// non-zero byte becomes one blank; the first zero followed by another zero (or
// by the end of the data) ends it. `out` holds at least `n` bytes and may be
// `data` itself. Returns the candidate's length.
size_t build_candidate(const char* data, size_t n, char* out);

// Normalisation of a command line or a search text: blanks, zero bytes and
// every byte outside the allowed set disappear, accented ISO-8859-1 letters
// lose their accent, ASCII letters are upper-cased. `out` holds at least `n`
// bytes and may be `data` itself. Returns the normalised length.
size_t normalise(const char* data, size_t n, char* out);

// Name-mode decision for one source: the text up to the first zero byte must
// be non-empty and at least `name_len` long; its first blank-delimited word's
// part after the last "/", upper-cased, must contain `upper_name`, and must not
// be the name of another kept program (see kept_names.h).
bool name_source_matches(const char* data, size_t n, const char* upper_name, size_t name_len);

// The decision for one source of `n` bytes read (n > 0) under `q`; only the
// first kReadSize bytes count.
bool source_matches(const query& q, const char* data, size_t n);

// False when no process could ever match `q` (empty needle; a name holding a
// blank or "/", which no base name holds), so the scan may stop early.
bool query_can_match(const query& q);

// The task name of `n` bytes read from comm, without its line end: its length.
size_t task_name_length(const char* comm, size_t n);

// Whether a process whose task name is `comm` (`n` bytes as read) may be a
// process of the program `q` seeks, so that its command line is worth
// reading: the task name holds the program's upper-cased name (any letter
// case), or it is kTaskNameMax bytes or longer, so the kernel may have cut
// that name off. A process started from the program's file always passes;
// what fails is a process started from another file that claims the name in
// its arguments only (exec -a) or renamed itself to something shorter.
bool comm_could_match(const query& q, const char* comm, size_t n);

// Whether the task name alone can hold `q`'s needle (name mode always; the
// other modes only for a needle that fits a task name and its line end).
bool comm_can_hold(const query& q);

// The state (the first field after the last ")") and the start time in clock
// ticks (field 22) of one read of /proc/PID/stat. False when the text is not
// a stat line.
bool parse_stat(const char* data, size_t n, char* state, uint64_t* start);

// The task's flags bit (field 9 of stat) of a kernel thread: it has no
// memory of its own, so its command line is always empty and it has no
// executable. No process can set it.
constexpr uint64_t kKernelThreadFlag = 0x00200000;

// What one read of stat says of a process: the two facts above and whether
// it is a kernel thread.
struct stat_facts {
  char state = 0;
  uint64_t start = 0;
  bool kernel_thread = false;
};
bool parse_stat_facts(const char* data, size_t n, stat_facts* facts);

// The real and effective user of one read of /proc/PID/status (its "Uid:"
// line). False when the line is missing or damaged.
bool parse_status_uids(const char* data, size_t n, unsigned* real, unsigned* effective);

// The group of one read of /proc/PID/cgroup: the path of its "0::" line
// (the unified hierarchy), into `path` and `len` (pointing into `data`).
// False when there is no such line, or its path does not begin with "/".
bool parse_cgroup2(const char* data, size_t n, const char** path, size_t* len);

// A group of a user's own: a login session's or a user manager's (under
// /user.slice, or a component beginning "user@").
bool cgroup_is_users(const char* path, size_t len);

// Whether the daemon's own group (`path`) can be trusted for what it holds:
// not the root of the hierarchy ("/", where everything is), not a user's.
bool own_cgroup_usable(const char* path, size_t len);

// Whether a process in group `path` was started by the system (see the top
// of this file): the own group of `trust` or below it, or a system
// service's group, never a user's and never one outside the namespace
// ("/../..."). A null `trust` trusts none.
bool cgroup_trusted(const cgroup_trust* trust, const char* path, size_t len);

// Whether the link text of /proc/PID/exe (`link`, `n` bytes) is `path`
// followed by " (deleted)": the process runs the file once at `path`, since
// replaced or removed.
bool exe_link_is_replaced(const char* link, size_t n, const char* path, size_t path_len);

// A process in one of these states is no longer running: Z, a zombie its
// parent has not reaped; X, dead.
bool state_is_dead(char state);

// The three-line kill script for `name` into `out` (`cap` bytes). Returns its
// length, or -1 when `name` is null or the script would not fit.
int format_kill_script(const char* name, char* out, size_t cap);

// How one process entry is judged.
enum class verdict : uint8_t {
  no,           // not the program (or gone)
  counts,       // the program, alive and trusted
  passed_over,  // the program's name, but another user's and not its file
  unreadable,   // unknown: could count, but its command line (or executable)
                // did not answer in time
};

// One process entry of a listed directory, each of its files read (one open,
// one read, one close; cmdline and exe through the bounded helper) the first
// time the rule asks for it. `comm_buf`, `cmdline_buf` and `scratch` (for
// stat and status; kReadSize bytes each) may be one buffer: the task name is
// then gone once another file is read (the rule keeps what it needs of it
// first). `dir_fd` is the listed `root`, or -1 to open files by their path.
class process_entry {
 public:
  process_entry(const char* root, int dir_fd, long pid, char* comm_buf, char* cmdline_buf,
                char* scratch);
  process_entry(const process_entry&) = delete;
  process_entry& operator=(const process_entry&) = delete;
  long pid() const { return pid_; }
  // The bytes read and where (-1: the file did not open; for the command
  // line, kNotInTime (bounded_read.h) when it did not come within the bound).
  ssize_t comm(const char** data);
  ssize_t cmdline(const char** data);
  // From stat, status and exe; false when they could not be read (exe:
  // -1 unreadable, kNotInTime, 0 read).
  bool state(char* state, uint64_t* start);
  // From the same read of stat: a kernel thread (kKernelThreadFlag), and
  // whether the entry is gone (its stat did not open).
  bool kernel_thread();
  bool gone();
  bool uids(unsigned* real, unsigned* effective);
  int exe(exe_id* id);
  // Whether its control group is one of `trust`'s (false when unreadable).
  bool cgroup_trusted_by(const cgroup_trust* trust);
  // Whether its executable reads "<path> (deleted)": 1 yes, 0 no (or
  // unreadable), kNotInTime.
  int exe_replaced(const char* path, size_t path_len);

 private:
  ssize_t read_quick(const char* leaf, char* buf) const;
  void read_stat();
  const char* root_;
  int dir_fd_;
  long pid_;
  char* comm_buf_;
  char* cmdline_buf_;
  char* scratch_;
  bool comm_read_ = false, cmdline_read_ = false, stat_read_ = false, status_read_ = false,
       exe_read_ = false;
  ssize_t comm_n_ = -1, cmdline_n_ = -1;
  bool stat_ok_ = false, stat_gone_ = false, status_ok_ = false;
  stat_facts stat_;
  unsigned real_uid_ = 0, effective_uid_ = 0;
  int exe_rc_ = -1;
  exe_id exe_;
};

// The look-up's rule for one process (see the top of this file); a process
// passed over or unreadable is told to `notes` (when given) with `index`.
verdict judge(const query& q, process_entry& entry, scan_notes* notes = nullptr, size_t index = 0);

// Lists `root` (a /proc-like directory) and returns the id of the first entry,
// in listing order, that counts for `q`; where none counts, the first that
// is unknown (verdict::unreadable: taken for the program running); 0 when
// none is either; -1 (errno set by opendir) when `root` cannot be opened.
long scan(const char* root, const query& q, scan_notes* notes = nullptr);
// The same walk over every entry: `on_match` gets each matching id in listing
// order and returns false to stop. Returns the number of matches, or -1.
long scan_each(const char* root, const query& q, const std::function<bool(long)>& on_match,
               scan_notes* notes = nullptr);
// Every query of `queries` against each entry in one listing, under the same
// rule as scan_each: `on_match` gets (the query's index, the id) for every
// match, entries in listing order. Returns the number of process entries
// examined, or -1 when `root` cannot be opened.
long scan_all(const char* root, const query* queries, size_t count,
              const std::function<void(size_t, long)>& on_match, scan_notes* notes = nullptr);

// Whether the entry `pid` of `root` matches `q` now, by the very decision the
// scan makes for each entry, without listing `root`: one open, read and close
// per file read.
bool still_matches(const char* root, long pid, const query& q, scan_notes* notes = nullptr);

// The look-up of a caller that asks again and again for the same program:
// `*last` is where it was found the last time (0: nowhere). When that process
// still matches, it is the answer and the table is not walked; otherwise
// scan() decides and `*last` becomes its result (0 for none or a failure).
// The answer can be another matching process than scan()'s first one in
// listing order, never a process scan() would not take.
// With `verified` (the caller's, kept with `*last`): the start time of
// `*last` when the rule took it outright, 0 when not. A process verified
// so, still alive with the same start time (pid and start time name one
// process for good), is the answer from its stat alone: nothing that can
// wait is read again, nothing is handed to a helper.
long scan_from(const char* root, const query& q, long* last, scan_notes* notes = nullptr,
               uint64_t* verified = nullptr);

}  // namespace zolt::proc
