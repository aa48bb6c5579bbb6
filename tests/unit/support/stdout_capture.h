// Standard output redirected into an unlinked temporary file for a scope, so a
// test reads exactly the bytes the code under test printed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zolt {

class stdout_capture {
 public:
  stdout_capture() {
    std::fflush(stdout);
    char name[] = "/tmp/zolt-stdout-XXXXXX";
    fd_ = mkostemp(name, O_CLOEXEC);
    unlink(name);
    saved_ = fcntl(1, F_DUPFD_CLOEXEC, 3);
    dup2(fd_, 1);
  }
  ~stdout_capture() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(fd_);
  }
  stdout_capture(const stdout_capture&) = delete;
  stdout_capture& operator=(const stdout_capture&) = delete;

  std::string text() const {
    std::fflush(stdout);
    std::string all;
    char buffer[8192];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd_, buffer, sizeof buffer, at)) > 0; at += n) all.append(buffer, n);
    return all;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace zolt
