// The log file sink: open on first write, one write() per line, roll over.
#include "utils/log/rolling_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/clock.h"
#include "utils/file.h"
#include "utils/log/format.h"

namespace zolt {

namespace {

// Bumped by request_log_reopen(), from a signal handler: a plain atomic store,
// lock-free on every board the daemon runs on.
std::atomic<unsigned> g_reopen_requests{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "used from a signal handler");

// O_NONBLOCK: a FIFO or a device planted at the log's path neither holds the
// open (and with it every thread that logs) nor takes the records.
// O_NOFOLLOW: a symbolic link there is not followed.
constexpr int kLogOpenFlags =
    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;

// Opens the log file `name` of `folder` for appending; -1 when there is none
// to write. Only a regular file with no other name is written. A link at the
// name, symbolic or hard, points at a file that is not the log: the name is
// the log's, so the link is removed and a fresh file made (O_EXCL: whatever
// appears there in between is left alone, and the sink stays silent).
int open_log_file(int folder, const std::string& name) {
  int fd = ::openat(folder, name.c_str(), kLogOpenFlags, 0644);
  if (fd < 0 && errno != ELOOP) return -1;
  if (fd >= 0) {
    struct stat st {};
    const bool fstat_ok = ::fstat(fd, &st) == 0;
    if (fstat_ok && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
    ::close(fd);
    if (!fstat_ok || !S_ISREG(st.st_mode)) return -1;  // a FIFO or device: left alone
  }
  ::unlinkat(folder, name.c_str(), 0);
  return ::openat(folder, name.c_str(), kLogOpenFlags | O_EXCL, 0644);
}

// The log's folder and the file's name in it: "/var/zolt/log//zolt-wd.log"
// is "/var/zolt/log" and "zolt-wd.log"; a name without a folder is in the
// working folder. The folder has no trailing "/": with one, a link at its
// name would be followed despite O_NOFOLLOW.
void split_folder(const std::string& path, std::string* folder, std::string* leaf) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *leaf = path;
    return;
  }
  *leaf = path.substr(slash + 1);
  const size_t end = path.find_last_not_of('/', slash);
  *folder = end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// Opens the log's folder under the rule of the daemon's own folders (not a
// link, root's, writable by no group or other user): in a folder others can
// write they could swap the log, or its older files, for a link at the
// moment root writes, renames or deletes. A refused folder is said once on
// the standard error (the journal), since the log is what is refused.
unique_fd open_log_folder(const std::string& folder, bool* said) {
  unique_fd dir;
  const int refused = open_root_only_dir(folder.c_str(), false, &dir);
  if (refused == 0) {
    *said = false;
    return dir;
  }
  if (refused != ENOENT && !*said) {
    *said = true;
    std::fprintf(stderr, "zolt-wd: log folder %s refused: %s\n", folder.c_str(),
                 refused == EPERM     ? "not root's, or writable by others"
                 : refused == ENOTDIR ? "a link, or not a folder"
                                      : std::strerror(refused));
  }
  return unique_fd();
}

}  // namespace

void request_log_reopen() { g_reopen_requests.fetch_add(1, std::memory_order_relaxed); }

void split_log_file_name(const std::string& name, std::string* stem, std::string* ext) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    *stem = name;
    ext->clear();
    return;
  }
  *stem = name.substr(0, dot);
  *ext = name.substr(dot + 1);
}

std::string numbered_log_file_name(const std::string& stem, const std::string& ext, int n) {
  std::string name = stem;
  if (n > 0) {
    name += '.';
    name += std::to_string(n);
  }
  if (!ext.empty()) {
    name += '.';
    name += ext;
  }
  return name;
}

bool log_roll_due(int64_t size, size_t max_size, int max_count) {
  return max_count > 0 && size != kUnknownLogSize && size > static_cast<int64_t>(max_size);
}

rolling_file_sink::rolling_file_sink(const char* file_name, size_t max_size, int max_count)
    : max_size_(max_size > kMinLogFileSize ? max_size : kMinLogFileSize), max_count_(max_count) {
  split_log_file_name(file_name != nullptr ? file_name : "", &stem_, &ext_);
}

int64_t rolling_file_sink::current_size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

void rolling_file_sink::open_locked() {
  std::string folder, leaf;
  split_folder(file_name(0), &folder, &leaf);
  folder_ = open_log_folder(folder, &folder_said_);
  fd_.reset(folder_ ? open_log_file(folder_.get(), leaf) : -1);
  struct stat st {};
  if (fd_.valid() && ::fstat(fd_.get(), &st) != 0) fd_.reset();
  checked_ms_ = clock().monotonic_ms();
  if (!fd_.valid()) {
    size_ = kUnknownLogSize;
    return;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  size_ = end >= 0 ? static_cast<int64_t>(end) : kUnknownLogSize;
}

bool rolling_file_sink::reopen_due_locked() {
  const unsigned requests = g_reopen_requests.load(std::memory_order_relaxed);
  if (requests != reopen_requests_seen_) {
    reopen_requests_seen_ = requests;
    return true;
  }
  if (!fd_.valid() && !lost_) return false;  // the name looked at too recently
  const int64_t now = clock().monotonic_ms();
  if (now - checked_ms_ < kLogReopenCheckMs) return false;
  checked_ms_ = now;
  if (!fd_.valid()) return true;  // lost: try again
  // lstat: a link put in the file's place is no longer the file
  struct stat st {};
  if (::lstat(file_name(0).c_str(), &st) != 0) return true;
  return st.st_dev != dev_ || st.st_ino != ino_;
}

void rolling_file_sink::roll_locked() {
  fd_.reset();
  // In the folder the log was opened in, checked then. Failures are
  // ignored: a missing older file is the usual case.
  if (folder_) {
    std::string folder, leaf;
    auto name = [&](int n) {
      split_folder(file_name(n), &folder, &leaf);
      return leaf;
    };
    ::unlinkat(folder_.get(), name(max_count_ - 1).c_str(), 0);
    for (int n = max_count_ - 2; n >= 0; --n)
      ::renameat(folder_.get(), name(n).c_str(), folder_.get(), name(n + 1).c_str());
  }
  open_locked();
  lost_ = !fd_.valid();
}

ssize_t rolling_file_sink::undo_cut_write_locked(ssize_t written) {
  const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
  struct stat st {};
  // only while the cut part is still the end of the file (no other writer
  // has appended since)
  if (end < written || ::fstat(fd_.get(), &st) != 0 || st.st_size != end) return written;
  return ::ftruncate(fd_.get(), end - written) == 0 ? 0 : written;
}

void rolling_file_sink::write_line(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (first_write_) {
    first_write_ = false;
    reopen_requests_seen_ = g_reopen_requests.load(std::memory_order_relaxed);
    open_locked();
    // a first open that fails (no inode free yet, the folder not there yet)
    // is tried again once a second, like a log that went away
    lost_ = !fd_.valid();
  } else {
    if (reopen_due_locked()) {
      open_locked();
      lost_ = !fd_.valid();
    }
    if (log_roll_due(size_, max_size_, max_count_)) roll_locked();
  }
  if (!fd_.valid()) return;  // silent after a failed open
  ssize_t written = ::write(fd_.get(), data, size);
  if (written > 0 && static_cast<size_t>(written) < size) written = undo_cut_write_locked(written);
  if (written >= 0 && size_ != kUnknownLogSize) size_ += written;
}

void rolling_file_sink::write(const log_record& rec) {
  // Formatting needs no lock; the line reaches the file as one write().
  log_line line(rec);
  write_line(line.data(), line.size());
}

}  // namespace zolt
