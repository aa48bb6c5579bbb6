// The names of a process's files in a process table ("<pid>/<leaf>", under
// its root or relative to the listed directory), written without the C
// library's formatting: a walk names a file of every process it lists.
#pragma once

#include <cstddef>
#include <cstring>

namespace zolt::proc {

// "<pid>/<leaf>" into `out` after `prefix_len` bytes already there: the
// entry's file relative to the listed directory, or under a root path.
inline void format_source_path(long pid, const char* leaf, char* out, size_t prefix_len) {
  char digits[24];
  size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  size_t i = prefix_len;
  while (k > 0) out[i++] = digits[--k];
  out[i++] = '/';
  std::strcpy(out + i, leaf);
}

// `root` + "/" + pid + "/" + leaf into `out` (`cap` bytes); false when it
// does not fit (`leaf` at most "cmdline" long).
inline bool format_path_under(const char* root, long pid, const char* leaf, char* out, size_t cap) {
  const size_t root_len = std::strlen(root);
  if (root_len + 48 > cap) return false;  // room for "/", the digits, "/cmdline"
  std::memcpy(out, root, root_len);
  out[root_len] = '/';
  format_source_path(pid, leaf, out, root_len + 1);
  return true;
}

}  // namespace zolt::proc
