// A descriptor or stream owned by a scope, closed on scope exit without
// disturbing the errno the caller is about to report; movable, so a function
// can hand one over. unique_fd (utils/unique_fd.h) and unique_dir
// (utils/unique_dir.h) are its two kinds.
#pragma once

#include <cerrno>

namespace zolt {

// Traits: `handle`, its `none` value and how to `close` one (0 or -1 with
// errno, as close(2)).
template <class Traits>
class unique_handle {
 public:
  using handle = typename Traits::handle;

  explicit unique_handle(handle h = Traits::none()) : h_(h) {}
  ~unique_handle() { reset(); }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  unique_handle(unique_handle&& other) noexcept : h_(other.release()) {}
  unique_handle& operator=(unique_handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  handle get() const { return h_; }
  bool valid() const { return h_ != Traits::none(); }
  explicit operator bool() const { return valid(); }
  // Gives the handle up without closing it.
  handle release() {
    const handle h = h_;
    h_ = Traits::none();
    return h;
  }
  // Closes now; 0, or -1 with errno from the close.
  int reset() {
    if (!valid()) return 0;
    const int saved = errno;
    const int rc = Traits::close(h_);
    h_ = Traits::none();
    if (rc == 0) errno = saved;
    return rc;
  }
  // Closes the one it holds and takes `h` in its place.
  void reset(handle h) {
    reset();
    h_ = h;
  }

 private:
  handle h_;
};

}  // namespace zolt
