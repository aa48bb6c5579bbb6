// The telephony server's message log: removed and made again, empty, by the
// daemon itself.
#include "wd/message_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/unique_fd.h"

namespace zolt {

const char* asterisk_message_log = "/var/zolt/log/asterisk/messages";

int reset_message_log(const char* path) {
  if (::unlink(path) != 0 && errno != ENOENT) return errno;
  unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      0644));
  if (fd.get() < 0) return errno;
  return 0;
}

}  // namespace zolt
