// The process-table scan behind sSystem::FindProcess and
// sSystem::FindProcessByCommandLine, and the text of sSystem::KillAll.
//
// Everything that decides is a pure function over byte buffers (the bytes of
// one read of /proc/PID/cmdline or /proc/PID/comm); scan() is the thin loop
// that lists a process-table directory and feeds those functions. Its root is a
// parameter, so tests point it at a fake tree. Nothing here keeps state: every
// buffer lives on the caller's stack, and any number of threads may scan at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

struct query {
  match_mode mode;
  const char* needle;  // name mode: the upper-cased name; else the search text
  size_t needle_len;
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

// Whether comm must still be read after cmdline gave `cmdline_bytes` (the
// result of its read, -1 when it did not open) and did not match. A process
// with a command line is a user process, whose comm is at most kTaskNameMax
// bytes and a line end: a needle that cannot fit there cannot match. Kernel
// threads (empty command line) have longer task names, so they are always read.
bool comm_worth_reading(const query& q, ssize_t cmdline_bytes);

// The three-line kill script for `name` into `out` (`cap` bytes). Returns its
// length, or -1 when `name` is null or the script would not fit.
int format_kill_script(const char* name, char* out, size_t cap);

// One process entry of a listed directory: its cmdline and comm, each read
// (one open, one read, one close) the first time a query asks for it.
class process_entry {
 public:
  process_entry(int dir_fd, long pid);
  process_entry(const process_entry&) = delete;
  process_entry& operator=(const process_entry&) = delete;
  // The bytes read and the buffer holding them (-1: the file did not open).
  ssize_t cmdline(const char** data);
  ssize_t comm(const char** data);

 private:
  int dir_fd_;
  long pid_;
  bool cmdline_read_ = false, comm_read_ = false;
  ssize_t cmdline_n_ = -1, comm_n_ = -1;
  char cmdline_[kReadSize];
  char comm_[kReadSize];
};

// The look-up's rule for one process: its cmdline matches `q`, or else its
// comm does when comm_worth_reading says it could.
bool process_matches(const query& q, process_entry& entry);

// Lists `root` (a /proc-like directory) and returns the id of the first entry,
// in listing order, that matches `q` through its cmdline or then its comm; 0
// when none does; -1 (errno set by opendir) when `root` cannot be opened.
long scan(const char* root, const query& q);
// The same walk over every entry: `on_match` gets each matching id in listing
// order and returns false to stop. Returns the number of matches, or -1.
long scan_each(const char* root, const query& q, const std::function<bool(long)>& on_match);
// Every query of `queries` against each entry in one listing, under the same
// rule as scan_each: `on_match` gets (the query's index, the id) for every
// match, entries in listing order. Returns the number of process entries
// examined, or -1 when `root` cannot be opened.
long scan_all(const char* root, const query* queries, size_t count,
              const std::function<void(size_t, long)>& on_match);

// Whether the entry `pid` of `root` matches `q` now, by the very decision the
// scan makes for each entry (cmdline, then comm when it may still decide),
// without listing `root`: one open, read and close per file read.
bool still_matches(const char* root, long pid, const query& q);

// The look-up of a caller that asks again and again for the same program:
// `*last` is where it was found the last time (0: nowhere). When that process
// still matches, it is the answer and the table is not walked; otherwise
// scan() decides and `*last` becomes its result (0 for none or a failure).
// The answer can be another matching process than scan()'s first one in
// listing order, never a process scan() would not take.
long scan_from(const char* root, const query& q, long* last);

}  // namespace zolt::proc
