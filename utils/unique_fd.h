// A file descriptor owned by a scope: closed on scope exit without disturbing
// the errno the caller is about to report.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace zolt {

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; 0 or -1 with errno like close(2).
  int reset() {
    if (fd_ < 0) return 0;
    const int saved = errno;
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc == 0) errno = saved;
    return rc;
  }
  // Closes the one it holds and takes `fd` (-1: none) in its place.
  void reset(int fd) {
    reset();
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace zolt
