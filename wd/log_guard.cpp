// The log size guard: every fifteen minutes or so, the web server's, the PHP
// engine's and the telephony server's log files that grew past 2 MiB are
// emptied. The supervisor's own log rolls by itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "utils/clock.h"
#include "utils/thread.h"
#include "utils/unique_fd.h"
#include "utils/log/trace.h"
#include "wd/services.h"
#include "wd/supervisor.h"

namespace zolt {

const char* const kGuardedLogs[5] = {
    "/opt/BraskTecnologia/app/asterisk/var/log/asterisk/messages",
    "/var/zolt/log/asterisk/var/log/asterisk/messages",
    "/var/zolt/log/zolt-php7.4-fpm.log",
    "/var/zolt/log/nginx/access.log",
    "/var/zolt/log/nginx/error.log",
};

namespace {

// Opens the folder that holds `path` and names the file in `leaf`. Every
// folder on the way is opened with O_DIRECTORY|O_NOFOLLOW from the one before
// it, so a link anywhere on the path (not only at its last name) is not
// followed; the folder itself must be root's and writable by no one else
// (utils/file.h's rule for the daemon's own folders). -1 when it is not.
int open_guarded_folder(const char* path, std::string* leaf) {
  const std::string text = path;
  const size_t last = text.rfind('/');
  if (text.empty() || text[0] != '/' || last == std::string::npos || last + 1 >= text.size())
    return -1;
  *leaf = text.substr(last + 1);
  unique_fd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t at = 1; folder.valid() && at < last;) {
    size_t end = text.find('/', at);
    if (end == std::string::npos || end > last) end = last;
    if (end > at) {
      const std::string name = text.substr(at, end - at);
      folder = unique_fd(
          ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    at = end + 1;
  }
  struct stat st {};
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return -1;
  return folder.release();
}

// Empties the file at `path` when it is a regular file over the limit. The
// guard runs as root over paths other programs own: a symbolic link planted
// anywhere on the path is not followed (O_NOFOLLOW on every folder and on the
// file), a folder another user can write is left alone (they could swap the
// file under the guard), a FIFO or device neither waits nor is touched
// (O_NONBLOCK, then fstat), and a file with a second name is left alone:
// whoever can write the folder could have made a hard link there to a file of
// root's on the same file system. The size judged is that of the file
// emptied, through the one descriptor. A file that vanished is not created.
bool erase_if_large(const char* path) {
  std::string leaf;
  const unique_fd folder(open_guarded_folder(path, &leaf));
  if (!folder.valid()) return false;
  unique_fd fd(::openat(folder.get(), leaf.c_str(),
                        O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return false;
  if (!log_over_limit(static_cast<int64_t>(st.st_size))) return false;
  return ::ftruncate(fd.get(), 0) == 0;
}

}  // namespace

int erase_large_logs(const char* const* files, size_t count) {
  int erased = 0;
  // Emptied in place rather than removed: the writers keep the file open
  // (appending), so a removed file would keep its blocks until they reopen
  // it and the new one would stay empty. A failure waits for the next pass.
  for (size_t i = 0; i < count; ++i)
    if (erase_if_large(files[i])) ++erased;
  return erased;
}

log_guard::log_guard() : timer_(u_timer::kind_seconds, "LogClean") { timer_ = kLogGuardPeriodS; }

bool log_guard::step(const char* const* files, size_t count) {
  u_sleep_ms(kLogGuardCheckMs);
  if (!timer_.Stopped()) return false;
  timer_ = kLogGuardPeriodS;
  ZTRACE("LogClean", __LINE__, "Apagando logs\n");
  erase_large_logs(files, count);
  return true;
}

}  // namespace zolt

// (The thread keeps the name of the thread that starts it.)
void LogClean() {
  zolt::start_thread_retrying("LogClean", [] {
    zolt::log_guard guard;
    for (;;) guard.step();
  });
}

namespace ZOLT {

void ZOLTWd::LogClean() { ::LogClean(); }

}  // namespace ZOLT
