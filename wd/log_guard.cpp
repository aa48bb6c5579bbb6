// The log size guard: every fifteen minutes or so, the web server's, the PHP
// engine's and the telephony server's log files that grew past 2 MiB are
// emptied. The supervisor's own log rolls by itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/thread.h"
#include "utils/unique_fd.h"
#include "utils/log/trace.h"
#include "wd/log_guard.h"
#include "wd/supervisor.h"

namespace zolt {

namespace {
// The guard's records name the function operators know it by.
constexpr const char* kLogCleanFn = "void LogClean()";
}  // namespace

const char* const kGuardedLogs[5] = {
    "/opt/BraskTecnologia/app/asterisk/var/log/asterisk/messages",
    "/var/zolt/log/asterisk/var/log/asterisk/messages",
    "/var/zolt/log/zolt-php7.4-fpm.log",
    "/var/zolt/log/nginx/access.log",
    "/var/zolt/log/nginx/error.log",
};

namespace {

// Why the folder `name` of `parent` did not open as a folder: a link, or the
// open's error; empty when it is not there (nothing to say).
std::string why_not_opened(int parent, const std::string& name, int error) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return "link simbolico em " + name;
  if (error == ENOENT) return std::string();
  return name + ": " + std::strerror(error);
}

// Opens the folder that holds `path` and names the file in `leaf`. Every
// folder on the way is opened with O_DIRECTORY|O_NOFOLLOW from the one before
// it, so a link anywhere on the path (not only at its last name) is not
// followed; the folder itself must be root's and writable by no one else
// (utils/file.h's rule for the daemon's own folders). -1 when it is not, with
// why in `why` (empty when a folder is simply not there).
int open_guarded_folder(const char* path, std::string* leaf, std::string* why) {
  const std::string text = path;
  const size_t last = text.rfind('/');
  why->clear();
  if (text.empty() || text[0] != '/' || last == std::string::npos || last + 1 >= text.size())
    return -1;
  *leaf = text.substr(last + 1);
  unique_fd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t at = 1; folder.valid() && at < last;) {
    size_t end = text.find('/', at);
    if (end == std::string::npos || end > last) end = last;
    if (end > at) {
      const std::string name = text.substr(at, end - at);
      unique_fd next(
          ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        *why = why_not_opened(folder.get(), name, errno);
        return -1;
      }
      folder = std::move(next);
    }
    at = end + 1;
  }
  struct stat st {};
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) return -1;
  char said[64];
  if (st.st_uid != ::geteuid())
    std::snprintf(said, sizeof said, "pasta de outro usuario (uid %u)", static_cast<unsigned>(st.st_uid));
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    std::snprintf(said, sizeof said, "pasta gravavel por outros (modo %04o)",
                  static_cast<unsigned>(st.st_mode & 07777));
  else
    return folder.release();
  *why = said;
  return -1;
}

// One record per folder the guard passes over, when it starts to and when
// why changes; none again while it stays so. A folder that is sound again
// (or gone) is forgotten, so that it is said again should it recur.
void say_passed_over(const char* path, const std::string& why, passed_over_folders* said) {
  if (said == nullptr) return;
  std::string folder = path;
  folder.erase(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
  const auto it = said->find(folder);
  if (why.empty()) {
    if (it != said->end()) said->erase(it);
    return;
  }
  if (it != said->end() && it->second == why) return;
  (*said)[folder] = why;
  ZLOG_FN(sev_warning, kLogCleanFn, __LINE__, "Logs desta pasta nao sao apagados: %s: %s",
          folder.c_str(), why.c_str());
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
bool erase_if_large(const char* path, passed_over_folders* said) {
  std::string leaf, why;
  const unique_fd folder(open_guarded_folder(path, &leaf, &why));
  say_passed_over(path, why, said);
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

int erase_large_logs(const char* const* files, size_t count, passed_over_folders* said) {
  int erased = 0;
  // Emptied in place rather than removed: the writers keep the file open
  // (appending), so a removed file would keep its blocks until they reopen
  // it and the new one would stay empty. A failure waits for the next pass.
  for (size_t i = 0; i < count; ++i)
    if (erase_if_large(files[i], said)) ++erased;
  return erased;
}

log_guard::log_guard() : timer_(u_timer::kind_seconds, "LogClean") { timer_ = kLogGuardPeriodS; }

bool log_guard::step(const char* const* files, size_t count) {
  u_sleep_ms(kLogGuardCheckMs);
  if (!timer_.Stopped()) return false;
  timer_ = kLogGuardPeriodS;
  ZTRACE("LogClean", __LINE__, "Apagando logs\n");
  erase_large_logs(files, count, &passed_over_);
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
