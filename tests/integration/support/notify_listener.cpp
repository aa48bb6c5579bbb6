// A fake service manager's notification socket.
#include "support/notify_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "support/sandbox.h"

namespace zolt_test {

// Removing a leftover socket file first lets bind succeed. When socket or bind fails, bound_ is
// false and no message ever arrives.
notify_listener::notify_listener(std::string path) : path_(std::move(path)) {
  unlink(path_.c_str());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The 100 ms receive timeout wakes the reader so it sees stop_, which bounds the destructor's
  // wait. Datagrams longer than 4096 bytes are cut.
  timeval tick{0, 100000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  reader_ = std::thread([this] {
    char buffer[4096];
    while (!stop_.load()) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> held(lock_);
      messages_.push_back({clock_type::now(), std::string(buffer, static_cast<size_t>(n))});
    }
  });
}

// The reader is joined before the descriptor closes, so recv never runs on a closed or reused
// descriptor.
notify_listener::~notify_listener() {
  stop_.store(true);
  reader_.join();
  close(fd_);
  unlink(path_.c_str());
}

std::vector<notify_listener::message> notify_listener::messages() {
  std::lock_guard<std::mutex> held(lock_);
  return messages_;
}

std::vector<notify_listener::clock_type::time_point> notify_listener::times_of(
    const std::string& line) {
  std::vector<clock_type::time_point> out;
  for (const message& m : messages())
    if (("\n" + m.text + "\n").find("\n" + line + "\n") != std::string::npos) out.push_back(m.at);
  return out;
}

std::vector<std::string> notify_listener::status_lines() {
  std::vector<std::string> out;
  for (const message& m : messages())
    for (const std::string& line : split_lines(m.text))
      if (line.rfind("STATUS=", 0) == 0) out.push_back(line.substr(7));
  return out;
}

// For example, from 0 with pings at 3 and 4 and to at 10, the gaps are 3, 1 and 6, giving 6. With
// no pings in range it gives to - from. It assumes the pings are in time order, as messages()
// returns them in arrival order.
double longest_gap(const std::vector<notify_listener::clock_type::time_point>& pings,
                   notify_listener::clock_type::time_point from,
                   notify_listener::clock_type::time_point to) {
  auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  double longest = 0;
  auto last = from;
  for (auto t : pings) {
    if (t < from || t > to) continue;
    longest = std::max(longest, seconds(last, t));
    last = t;
  }
  return std::max(longest, seconds(last, to));
}

}  // namespace zolt_test
