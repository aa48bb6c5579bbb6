// A directory stream owned by a scope: closed on scope exit without
// disturbing the errno the caller is about to report. Movable, like unique_fd.
#pragma once

#include <dirent.h>

#include <cerrno>

namespace zolt {

class unique_dir {
 public:
  explicit unique_dir(DIR* d = nullptr) : d_(d) {}
  ~unique_dir() { reset(); }
  unique_dir(const unique_dir&) = delete;
  unique_dir& operator=(const unique_dir&) = delete;
  unique_dir(unique_dir&& other) noexcept : d_(other.release()) {}
  unique_dir& operator=(unique_dir&& other) noexcept {
    if (this != &other) {
      reset();
      d_ = other.release();
    }
    return *this;
  }
  DIR* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }
  // Gives the stream up without closing it.
  DIR* release() {
    DIR* d = d_;
    d_ = nullptr;
    return d;
  }
  // Closes now.
  void reset() {
    if (!d_) return;
    const int saved = errno;
    ::closedir(d_);
    d_ = nullptr;
    errno = saved;
  }

 private:
  DIR* d_;
};

}  // namespace zolt
