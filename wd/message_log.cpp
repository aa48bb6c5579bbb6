// The telephony server's message log: removed and made again, empty, by the
// daemon itself.
#include "wd/message_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "utils/file.h"

#include "utils/unique_fd.h"

namespace zolt {

const char* asterisk_message_log = "/var/zolt/log/asterisk/messages";

int reset_message_log(const char* path) {
  const std::string text = path ? path : "";
  const size_t slash = text.rfind('/');
  // A null, slash-less or slash-ending path has no file name to reset: "/var/log/" has its slash
  // at 8 with size 9, so it returns ENOENT.
  if (slash == std::string::npos || slash + 1 >= text.size()) return ENOENT;
  const std::string leaf = text.substr(slash + 1);
  unique_fd folder;
  // A slash at index 0, as in "/messages", names a file directly under the root folder "/".
  if (const int refused = open_root_only_dir(slash == 0 ? "/" : text.substr(0, slash).c_str(), false, &folder);
      refused != 0)
    return refused;
  // A name that is already gone is fine; removing comes first because O_EXCL refuses any entry
  // still there.
  if (::unlinkat(folder.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) return errno;
  unique_fd fd(::openat(folder.get(), leaf.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  // Only creating the file matters: nothing is written, and unique_fd closes it on return.
  if (fd.get() < 0) return errno;
  return 0;
}

}  // namespace zolt
