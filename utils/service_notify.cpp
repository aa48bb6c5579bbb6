// The service manager's notification socket.
#include "utils/service_notify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "utils/log/logger.h"

namespace zolt {

namespace {

// A strictly decimal, positive number that fits; 0 otherwise.
uint64_t positive_decimal(const char* text) {
  // Null and empty text give 0, the same result as the text "0" and as any text with a non-digit,
  // so callers cannot tell these cases apart.
  if (text == nullptr || *text == '\0') return 0;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Checked before multiplying so the value cannot wrap: with value 1844674407370955161, digit 5
    // still fits exactly at UINT64_MAX, while digit 6 makes the value exceed (UINT64_MAX - 6) / 10
    // = 1844674407370955160, so the function returns 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool parse_notify_address(const char* text, sockaddr_un* address, socklen_t* len) {
  // A lone "/" or "@" is refused, so a path or abstract name needs at least one character after
  // its first.
  if (text == nullptr || (text[0] != '/' && text[0] != '@') || text[1] == '\0') return false;
  const size_t n = std::strlen(text);
  // A path name needs room for its terminating zero byte, so a name exactly as long as sun_path is
  // refused.
  if (n >= sizeof address->sun_path) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // No terminator is copied; the memset above supplies it.
  std::memcpy(address->sun_path, text, n);
  // an abstract name starts with a zero byte and has no end mark
  if (text[0] == '@') address->sun_path[0] = '\0';
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (text[0] == '/' ? 1 : 0));
  return true;
}

uint64_t watchdog_period_us(const char* usec, const char* pid, long self) {
  const uint64_t period = positive_decimal(usec);
  if (period == 0) return 0;
  // An unset pid accepts the period for any process, but a pid that is present and not a positive
  // decimal reads as 0 and matches no process.
  if (pid != nullptr && positive_decimal(pid) != static_cast<uint64_t>(self)) return 0;
  return period;
}

void service_notifier::take_environment() {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  const bool named = socket_name != nullptr;
  const bool parsed = named && parse_notify_address(socket_name, &address_, &len_);
  // The watchdog period is read whether or not the socket is usable; watchdog_us() reports it only
  // while enabled().
  watchdog_us_ =
      watchdog_period_us(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  if (!named) return;
  if (!parsed) {
    // Resetting len_ keeps enabled() false even if an earlier call had set a usable address.
    len_ = 0;
    ZLOGE(__LINE__, "NOTIFY_SOCKET inv\xe1lido");
    return;
  }
  // A socket that cannot be created leaves fd_ negative, and enabled() then stays false, so later
  // send calls do nothing.
  fd_ = unique_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd_.get() < 0)
    ZLOGE(__LINE__, "Falha ao criar o socket de NOTIFY_SOCKET: %s", std::strerror(errno));
}

bool service_notifier::send(const std::string& message) {
  if (!enabled()) return false;
  const ssize_t n = ::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address_), len_);
  const bool sent = n == static_cast<ssize_t>(message.size());
  // one record when the messages stop going out, none again until one has gone
  const int error = errno;
  // The exchange reads the old state and stores the new one in one step, so when both threads
  // fail, only the one that turns false into true logs.
  const bool was_failing = failing_.exchange(!sent);
  if (!sent && !was_failing) ZLOGW(__LINE__, "NOTIFY_SOCKET: %s", std::strerror(error));
  return sent;
}

service_notifier& notifier() {
  // The function-local static is initialised once, even when the first calls come from several
  // threads.
  static service_notifier* const n = new service_notifier;  // never destroyed
  return *n;
}

}  // namespace zolt
