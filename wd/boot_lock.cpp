// The boot script's lock file in /run/lock: looked at and written without
// trusting what another user may have put at its name.
#include "wd/boot_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/file.h"

namespace zolt {

boot_lock look_at_boot_lock(const char* path, std::string* fault) {
  struct stat st {};
  if (::lstat(path, &st) != 0) {
    if (errno == ENOENT) return boot_lock::absent;
    *fault = std::strerror(errno);
    return boot_lock::foreign;
  }
  // Only the daemon (root) writes a regular file there of its own; anyone
  // could make a link, a directory or a file of theirs at the name, or a
  // hard link to one of root's files, and keep the script from running.
  if (S_ISLNK(st.st_mode)) {
    *fault = "um link simbolico";
  } else if (!S_ISREG(st.st_mode)) {
    *fault = "nao e um arquivo regular";
  } else if (st.st_uid != ::geteuid()) {
    *fault = "de outro dono (uid " + std::to_string(st.st_uid) + ")";
  } else if (st.st_nlink != 1) {
    *fault = "com " + std::to_string(st.st_nlink) + " links";
  } else {
    return boot_lock::done;
  }
  return boot_lock::foreign;
}

int write_boot_lock(const char* path, const u_string& text) {
  struct stat st {};
  // rename(2) cannot replace a directory with a file
  if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(path);
  if (u_file_write(u_string(path), text, 0644) == 0) return 0;
  return errno ? errno : EIO;
}

}  // namespace zolt
