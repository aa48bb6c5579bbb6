// The log file sink: one line per record appended with one write() call, and
// rolled into numbered files when it grows past its maximum size.
//
// Files: number 0 is stem.ext (zolt-wd.log), number n is stem.n.ext
// (zolt-wd.1.log ... zolt-wd.4.log); the oldest is deleted at each roll.
// The file is opened at the first record. When it cannot be opened its size is
// "unknown" and the sink stays silent (no roll) until an open works: it is
// tried again at a record at most once a second, as for a lost log.
// A record is written whole or lost whole: a write that a full file system cut
// short is taken back, so the next record does not continue a cut line.
//
// The daemon writes its log as root, so its folder is held to the rule of
// the daemon's own folders (opened without following a link, root's, writable
// by no group or other user; otherwise the sink stays silent and tries again
// once a second), every file is reached through it with the *at() calls, and
// the file is opened without following a link: a symbolic or hard link found at the log's name (its target is not
// the log's) is removed and a fresh file made in its place; a FIFO or device
// there is neither waited on nor written, and the sink stays silent.
// A log deleted or replaced under the daemon (an operator freeing space, a
// rotation tool) is noticed at the next record, at most once a second (on the
// clock seam), and that record goes to a new file at the log's name: no
// record is written into a file no one can see, whose space is never given
// back. request_log_reopen() (the daemon's SIGHUP) reopens at the next record.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "utils/log/logger.h"
#include "utils/unique_fd.h"

namespace zolt {

// Size value of a file that could not be opened.
constexpr int64_t kUnknownLogSize = -1;
// Sizes below this are raised to it.
constexpr size_t kMinLogFileSize = 1000;

// Splits a file name at its last "." (anywhere in the name): "a/b.log" gives
// "a/b" and "log"; without "." the whole name is the stem, the extension empty.
void split_log_file_name(const std::string& name, std::string* stem, std::string* ext);
// The name of file number n: stem.ext for 0, stem.n.ext above; with an empty
// extension stem and stem.n.
std::string numbered_log_file_name(const std::string& stem, const std::string& ext, int n);
// True when the next record must first roll the files over: a known size
// strictly greater than the maximum, and a maximum count above 0.
bool log_roll_due(int64_t size, size_t max_size, int max_count);

// Asks every rolling file sink to reopen its file at its next record.
// Async-signal-safe: the daemon calls it from its SIGHUP handler.
void request_log_reopen();

// How often, at most, the sink looks whether its file is still at its name.
constexpr int64_t kLogReopenCheckMs = 1000;

class rolling_file_sink : public log_sink {
 public:
  rolling_file_sink(const char* file_name, size_t max_size, int max_count);
  rolling_file_sink(const rolling_file_sink&) = delete;
  rolling_file_sink& operator=(const rolling_file_sink&) = delete;

  void write(const log_record& rec) override;
  // What write() does with a formatted line: open or roll, then one write().
  void write_line(const char* data, size_t size);

  size_t max_size() const { return max_size_; }
  // The current size, or kUnknownLogSize.
  int64_t current_size();
  std::string file_name(int n) const { return numbered_log_file_name(stem_, ext_, n); }

 private:
  void open_locked();
  void roll_locked();
  // True when the file must be opened again before the next record: asked
  // for, or (looked at no more than once a second) no longer at its name.
  bool reopen_due_locked();
  // After a write cut short: cuts the file back to where it ended before and
  // returns 0, or, when that cannot be done, the `written` bytes that stay.
  ssize_t undo_cut_write_locked(ssize_t written);

  std::mutex mutex_;
  std::string stem_, ext_;
  size_t max_size_;
  int max_count_;
  unique_fd fd_;
  // The folder the file was opened in, checked at that open: the roll
  // renames and deletes in it.
  unique_fd folder_;
  bool folder_said_ = false;  // a refused folder was said on stderr
  int64_t size_ = 0;
  bool first_write_ = true;
  // The open file's identity, to tell it from what is at its name now.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t checked_ms_ = 0;  // when the name was last looked at
  // The file could not be opened (at the first record, or after it went away
  // under the sink): tried again once a second.
  bool lost_ = false;
  unsigned reopen_requests_seen_ = 0;  // request_log_reopen() calls taken
};

}  // namespace zolt
