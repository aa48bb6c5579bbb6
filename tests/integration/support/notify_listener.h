// The service manager's side of the daemon's notifications: a datagram socket
// that keeps every message (READY=1, STATUS=, WATCHDOG=1) with the time it
// came. The daemon is pointed at it with NOTIFY_SOCKET=<path>.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zolt_test {

class notify_listener {
 public:
  using clock_type = std::chrono::steady_clock;
  struct message {
    clock_type::time_point at;
    std::string text;
  };
  explicit notify_listener(std::string path);
  ~notify_listener();
  notify_listener(const notify_listener&) = delete;
  notify_listener& operator=(const notify_listener&) = delete;

  bool bound() const { return bound_; }
  std::vector<message> messages();
  // The times of the messages holding `line` (a line of their own).
  std::vector<clock_type::time_point> times_of(const std::string& line);
  std::vector<std::string> status_lines();

 private:
  const std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<message> messages_;
  std::thread reader_;
};

// The longest gap between the times in `pings` from `from` on, up to `to`
// (from `from` to the first, between two, from the last to `to`), in seconds.
double longest_gap(const std::vector<notify_listener::clock_type::time_point>& pings,
                   notify_listener::clock_type::time_point from,
                   notify_listener::clock_type::time_point to);

}  // namespace zolt_test
