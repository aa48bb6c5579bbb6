// A file descriptor owned by a scope (utils/unique_handle.h).
#pragma once

#include <unistd.h>

#include "utils/unique_handle.h"

namespace zolt {

struct fd_traits {
  using handle = int;
  static constexpr int none() { return -1; }
  static int close(int fd) { return ::close(fd); }
};
using unique_fd = unique_handle<fd_traits>;

}  // namespace zolt
