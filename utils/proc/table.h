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
//      may have been cut), its command line does. The task name never waits
//      on anything; a command line read waits on the process's memory map
//      lock, which another process can hold for ever, so it is made on a
//      helper that is abandoned after kCmdlineBoundMs (bounded_read.h), and
//      a process whose command line does not come is skipped;
//   2. it is alive: state (the field after the last ")" of stat) is neither
//      Z (a zombie, whose name stays until its parent reaps it) nor X;
//   3. it is trusted: its real and effective user are root, or it runs the
//      very file the keeper would start (/proc/PID/exe: same device and
//      inode). A name is a claim anyone can make with exec -a or by writing
//      /proc/self/comm; a program that drops its privileges itself (an
//      OpenVPN with "user nobody", web server and FastCGI workers, a
//      telephony server started with -U) still runs its own file.
// A process that passes 1 and 2 but not 3 is passed over, and the scan tells
// its scan_notes so; so is a process whose command line did not come.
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

// The real and effective user of one read of /proc/PID/status (its "Uid:"
// line). False when the line is missing or damaged.
bool parse_status_uids(const char* data, size_t n, unsigned* real, unsigned* effective);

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
  unreadable,   // its command line (or executable) did not answer in time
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
  bool uids(unsigned* real, unsigned* effective);
  int exe(exe_id* id);

 private:
  ssize_t read_quick(const char* leaf, char* buf) const;
  const char* root_;
  int dir_fd_;
  long pid_;
  char* comm_buf_;
  char* cmdline_buf_;
  char* scratch_;
  bool comm_read_ = false, cmdline_read_ = false, stat_read_ = false, status_read_ = false,
       exe_read_ = false;
  ssize_t comm_n_ = -1, cmdline_n_ = -1;
  bool stat_ok_ = false, status_ok_ = false;
  char state_ = 0;
  uint64_t start_ = 0;
  unsigned real_uid_ = 0, effective_uid_ = 0;
  int exe_rc_ = -1;
  exe_id exe_;
};

// The look-up's rule for one process (see the top of this file); a process
// passed over or unreadable is told to `notes` (when given) with `index`.
verdict judge(const query& q, process_entry& entry, scan_notes* notes = nullptr, size_t index = 0);

// Lists `root` (a /proc-like directory) and returns the id of the first entry,
// in listing order, that matches `q` through its cmdline or then its comm; 0
// when none does; -1 (errno set by opendir) when `root` cannot be opened.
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
long scan_from(const char* root, const query& q, long* last, scan_notes* notes = nullptr);

}  // namespace zolt::proc
