// The log file sink: open on first write, one write() per line, roll over.
#include "utils/log/rolling_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "utils/log/format.h"

namespace zolt {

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
  std::string name = file_name(0);
  // O_NONBLOCK: a FIFO or a device planted at the log's path neither holds
  // the open (and with it every thread that logs) nor takes the records; only
  // a regular file is written.
  fd_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
  struct stat st {};
  if (fd_.valid() && (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd_.reset();
  if (!fd_.valid()) {
    size_ = kUnknownLogSize;
    return;
  }
  off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  size_ = end >= 0 ? static_cast<int64_t>(end) : kUnknownLogSize;
}

void rolling_file_sink::roll_locked() {
  fd_.reset();
  // Failures are ignored: a missing older file is the usual case.
  ::unlink(file_name(max_count_ - 1).c_str());
  for (int n = max_count_ - 2; n >= 0; --n)
    ::rename(file_name(n).c_str(), file_name(n + 1).c_str());
  open_locked();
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
    open_locked();
  } else if (log_roll_due(size_, max_size_, max_count_)) {
    roll_locked();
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
