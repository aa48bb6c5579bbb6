// Telling the service manager how the daemon is: readiness, what it is doing,
// and that it is alive (READY=1, STATUS=..., WATCHDOG=1 datagrams to the
// socket named by $NOTIFY_SOCKET).
//
// The protocol is a few lines: one datagram on an AF_UNIX socket per message.
// It is written here rather than linked from the service manager's library,
// which would add a shared library (and its pages) to a daemon measured for
// its memory. Without $NOTIFY_SOCKET every call does nothing.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/unique_fd.h"

namespace zolt {

// Pure: the address in `text` ("/path" or "@abstract"), its length in `len`.
// False for anything else (empty, relative, too long, another family).
bool parse_notify_address(const char* text, sockaddr_un* address, socklen_t* len);

// Pure: the watchdog's period in microseconds from $WATCHDOG_USEC and
// $WATCHDOG_PID (null when unset), 0 when there is none for process `self`:
// unset, not a positive decimal number, or meant for another pid.
uint64_t watchdog_period_us(const char* usec, const char* pid, long self);

class service_notifier {
 public:
  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID and removes them
  // from the environment, so that no program the daemon starts takes the
  // daemon's socket for its own. A socket that cannot be made is one record;
  // the notifier then does nothing.
  void take_environment();
  bool enabled() const { return len_ > 0 && fd_.get() >= 0; }
  uint64_t watchdog_us() const { return enabled() ? watchdog_us_ : 0; }
  // Sends `message` ("READY=1", "STATUS=...", several lines at once) without
  // ever blocking; false when it was not sent.
  bool send(const std::string& message);

 private:
  unique_fd fd_;
  sockaddr_un address_{};
  socklen_t len_ = 0;
  uint64_t watchdog_us_ = 0;
  // the start-up watch and the main thread both send
  std::atomic<bool> failing_{false};
};

// The daemon's one notifier.
service_notifier& notifier();

}  // namespace zolt
