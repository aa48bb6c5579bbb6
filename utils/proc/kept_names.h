// The names of the programs the daemon keeps, as their keepers look them up.
//
// A name-mode look-up takes a process for a program when the process's base
// name contains the program's name; but a process whose base name is the name
// of another kept program is that other program ("zolt-wpp-ctw.exe" is not
// "zolt-wpp"). The supervisor registers its names here once, at start, before
// any keeper looks; the process table reads them on every decision. Until
// names are registered, the substring rule alone decides.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zolt::proc {

// Replaces the registered names (any letter case). Safe while other threads
// look up: they see the old list or the new one, whole.
void set_kept_names(const std::vector<std::string>& names);

// True when `base` (`len` bytes, any letter case, no line end) is the name of
// a registered program other than `upper_name`, or the task name the kernel
// keeps for it (its first 15 characters). A base name equal to `upper_name`
// itself never is.
bool is_other_kept_program(const char* base, size_t len, const char* upper_name, size_t name_len);

// Registers `names` for the lifetime of the scope, then restores the list that
// was registered before (for tests).
class ScopedKeptNames {
 public:
  explicit ScopedKeptNames(const std::vector<std::string>& names);
  ~ScopedKeptNames();
  ScopedKeptNames(const ScopedKeptNames&) = delete;
  ScopedKeptNames& operator=(const ScopedKeptNames&) = delete;

 private:
  std::vector<std::string> previous_;
};

}  // namespace zolt::proc
