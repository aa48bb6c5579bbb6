// The service manager's notification: the socket's address, the watchdog's
// period, and a message as the manager's socket receives it.
#include "utils/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "utils/unique_fd.h"

namespace {

// A leading '@' names an abstract socket: it becomes a NUL first byte and the name adds no
// trailing NUL, while a filesystem path keeps its terminating NUL in the counted length.
TEST(ServiceNotify, AddressIsAPathOrAnAbstractName) {
  struct {
    const char* text;
    bool ok;
    std::string path;  // sun_path up to the length
  } cases[] = {
      {"/run/systemd/notify", true, std::string("/run/systemd/notify") + '\0'},
      {"@/org/freedesktop/systemd1/notify/42", true,
       std::string(1, '\0') + "/org/freedesktop/systemd1/notify/42"},
      {"@", false, ""},
      {"/", false, ""},
      {"", false, ""},
      {"run/notify", false, ""},
      {"vsock:2:1234", false, ""},
      {nullptr, false, ""},
  };
  for (const auto& c : cases) {
    sockaddr_un address{};
    socklen_t len = 0;
    EXPECT_EQ(zolt::parse_notify_address(c.text, &address, &len), c.ok)
        << (c.text ? c.text : "null");
    if (!c.ok) continue;
    EXPECT_EQ(address.sun_family, AF_UNIX);
    // The length covers only the bytes used, e.g. "/run/systemd/notify" is 19 characters plus its
    // NUL, so offsetof(sun_path) plus 20.
    ASSERT_EQ(len, offsetof(sockaddr_un, sun_path) + c.path.size()) << c.text;
    EXPECT_EQ(std::string(address.sun_path, c.path.size()), c.path);
  }
  sockaddr_un address{};
  socklen_t len = 0;
  // A slash plus sizeof sun_path characters leaves no room for the terminating NUL, so parsing
  // must fail.
  EXPECT_FALSE(zolt::parse_notify_address(("/" + std::string(sizeof address.sun_path, 'x')).c_str(),
                                          &address, &len))
      << "longer than the address holds";
}

// The period counts only when no pid is given or the pid equals self; an empty or other pid, zero,
// a negative, a unit suffix or an overflowing number all give 0.
TEST(ServiceNotify, WatchdogPeriodIsForThisProcessOnly) {
  struct {
    const char* usec;
    const char* pid;
    long self;
    uint64_t expected;
  } cases[] = {
      {"30000000", nullptr, 7, 30000000},
      {"30000000", "7", 7, 30000000},
      {"30000000", "8", 7, 0},
      {"30000000", "", 7, 0},
      {nullptr, "7", 7, 0},
      {"0", nullptr, 7, 0},
      {"-5", nullptr, 7, 0},
      {"30s", nullptr, 7, 0},
      {"99999999999999999999999", nullptr, 7, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zolt::watchdog_period_us(c.usec, c.pid, c.self), c.expected)
        << (c.usec ? c.usec : "null") << " " << (c.pid ? c.pid : "null");
}

TEST(ServiceNotify, MessagesReachTheSocketAndTheEnvironmentIsCleared) {
  const std::string path = "/tmp/zolt-notify-" + std::to_string(getpid());
  unlink(path.c_str());
  // Notifications are datagrams, so the listener is a datagram socket bound at the parsed address.
  zolt::unique_fd listener(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.get(), 0);
  sockaddr_un address{};
  socklen_t len = 0;
  ASSERT_TRUE(zolt::parse_notify_address(path.c_str(), &address, &len));
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), len), 0);

  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  setenv("WATCHDOG_USEC", "4000000", 1);
  // The pid is this process's own, so the period is kept rather than dropped as another's.
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  zolt::service_notifier n;
  // The variables are read and then unset, which the getenv checks below confirm.
  n.take_environment();
  EXPECT_EQ(getenv("NOTIFY_SOCKET"), nullptr) << "no child takes the daemon's socket";
  EXPECT_EQ(getenv("WATCHDOG_USEC"), nullptr);
  EXPECT_EQ(getenv("WATCHDOG_PID"), nullptr);
  EXPECT_TRUE(n.enabled());
  EXPECT_EQ(n.watchdog_us(), 4000000u);
  EXPECT_TRUE(n.send("READY=1\nSTATUS=boot script running"));
  char buffer[256];
  // MSG_DONTWAIT makes a missing message fail the test instead of hanging it.
  const ssize_t got = recv(listener.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "READY=1\nSTATUS=boot script running");

  // nobody listening any more: the message is lost, the call does not block
  listener.reset();
  // With the path gone, send has no receiver and reports false.
  unlink(path.c_str());
  EXPECT_FALSE(n.send("WATCHDOG=1"));

  zolt::service_notifier none;
  // The first notifier already unset the variables, so this one finds none.
  none.take_environment();  // no NOTIFY_SOCKET now
  EXPECT_FALSE(none.enabled());
  EXPECT_EQ(none.watchdog_us(), 0u);
  EXPECT_FALSE(none.send("READY=1"));
}

}  // namespace
