// The boot script's lock file in /run/lock: looked at and written without
// trusting what another user may have put at its name.
#include "wd/boot_lock.h"

#include <fcntl.h>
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
  return replace_file_shared(path, text.str(), 0644);
}

std::string boot_mark_name(const char* lock, const std::string& boot_id) {
  const char* slash = std::strrchr(lock, '/');
  std::string name = slash ? slash + 1 : lock;
  // the kernel's id is hexadecimal digits and dashes; anything else (or none)
  // is not put into a file name
  const bool plain = !boot_id.empty() && boot_id.size() <= 64 &&
                     boot_id.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
  return name + "." + (plain ? boot_id : std::string("unknown-boot"));
}

bool boot_mark_present(const char* dir, const char* lock, const std::string& boot_id) {
  unique_fd folder;
  if (open_root_only_dir(dir, false, &folder) != 0) return false;
  struct stat st {};
  if (::fstatat(folder.get(), boot_mark_name(lock, boot_id).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

int write_boot_mark(const char* dir, const char* lock, const std::string& boot_id) {
  unique_fd folder;
  if (const int error = open_root_only_dir(dir, true, &folder); error != 0) return error;
  const std::string name = boot_mark_name(lock, boot_id);
  unique_fd mark(::openat(folder.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
  if (mark.get() >= 0) return 0;
  if (errno != EEXIST) return errno;
  return boot_mark_present(dir, lock, boot_id) ? 0 : EEXIST;
}

}  // namespace zolt
