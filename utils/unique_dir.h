// A directory stream owned by a scope (utils/unique_handle.h).
#pragma once

#include <dirent.h>

#include "utils/unique_handle.h"

namespace zolt {

struct dir_traits {
  using handle = DIR*;
  static constexpr DIR* none() { return nullptr; }
  static int close(DIR* d) { return ::closedir(d); }
};
using unique_dir = unique_handle<dir_traits>;

}  // namespace zolt
