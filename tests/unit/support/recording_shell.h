// RecordingShell: a fake /bin/sh for unit tests.
//
// Records every command handed to run(), run_bounded() and spawn(), in order,
// as the daemon composed it: the exec form that the real shell gives /bin/sh
// (zolt::exec_form) is not applied here, so "exec " never shows. run() and
// run_bounded() return a configurable wait status (or a handler's); a command
// run with an output reader gives it canned output (from memory, no process).
// The deadline each command was given is kept. Install it with
// zolt::ScopedShell. Safe to use from many keeper threads at once.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/proc/shell.h"

namespace zolt {

class RecordingShell : public Shell {
 public:
  // The wait status of a command that exited with `code`, as system() gives it.
  static int exit_status(int code) { return (code & 0xff) << 8; }

  // Status returned by run() and run_bounded() from now on (0 at first).
  void set_status(int wait_status) {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = wait_status;
  }
  // Output read from any command containing `needle`; the first matching
  // needle, in the order they were set, wins. Other commands give "".
  void set_output(std::string needle, std::string output) {
    std::lock_guard<std::mutex> hold(lock_);
    outputs_.emplace_back(std::move(needle), std::move(output));
  }
  // Called by run() and run_bounded() instead of returning the status
  // (outside the lock, so it may block like a service running in the
  // foreground); its result is the wait status.
  void set_handler(std::function<int(const std::string&)> handler) {
    std::lock_guard<std::mutex> hold(lock_);
    handler_ = std::move(handler);
  }

  // Every command so far, run(), run_bounded() and spawn() alike, in call order.
  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> hold(lock_);
    return commands_;
  }
  // Commands containing `needle`.
  std::vector<std::string> commands_with(const std::string& needle) const {
    std::vector<std::string> found;
    for (const std::string& c : commands())
      if (c.find(needle) != std::string::npos) found.push_back(c);
    return found;
  }
  // The deadline of every command so far, in call order: run_bounded()'s
  // limit, or -1 for run() and spawn() (no deadline).
  std::vector<int64_t> limits() const {
    std::lock_guard<std::mutex> hold(lock_);
    return limits_;
  }
  // The deadline of the first command containing `needle`; -2 when none ran.
  int64_t limit_of(const std::string& needle) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < commands_.size(); ++i)
      if (commands_[i].find(needle) != std::string::npos) return limits_[i];
    return -2;
  }
  // The commands handed to run(): waited for as long as they take.
  std::vector<std::string> unbounded() const {
    std::lock_guard<std::mutex> hold(lock_);
    return unbounded_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.clear();
    limits_.clear();
    unbounded_.clear();
  }

  int run(const char* command) override {
    const long pid = record(command, -1, nullptr);
    {
      std::lock_guard<std::mutex> hold(lock_);
      unbounded_.push_back(command ? command : "");
    }
    return wait(pid);
  }

  int run_bounded(const char* command, int64_t limit_ms, command_output* output) override {
    std::string canned;
    const long pid = record(command, limit_ms, &canned);
    if (output != nullptr && !canned.empty()) output->take(canned.data(), canned.size());
    return wait(pid);
  }

  // Records the command at once; the "program" runs in wait(), where the
  // handler blocks like a service in the foreground.
  long spawn(const char* command, spawn_output) override { return record(command, -1, nullptr); }

  int wait(long pid) override {
    std::function<int(const std::string&)> handler;
    int status;
    std::string text;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = spawned_.find(pid);
      if (it == spawned_.end()) {
        errno = ECHILD;
        return -1;
      }
      text = std::move(it->second);
      spawned_.erase(it);
      handler = handler_;
      status = status_;
    }
    return handler ? handler(text) : status;
  }

 private:
  long record(const char* command, int64_t limit_ms, std::string* output) {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.push_back(command ? command : "");
    limits_.push_back(limit_ms);
    if (output != nullptr) *output = output_for(commands_.back());
    const long pid = next_pid_++;
    spawned_[pid] = commands_.back();
    return pid;
  }

  std::string output_for(const std::string& command) const {
    for (const auto& [needle, output] : outputs_)
      if (command.find(needle) != std::string::npos) return output;
    return "";
  }

  mutable std::mutex lock_;
  int status_ = 0;
  std::function<int(const std::string&)> handler_;
  std::vector<std::pair<std::string, std::string>> outputs_;
  std::vector<std::string> commands_;
  std::vector<int64_t> limits_;
  std::vector<std::string> unbounded_;
  // spawned and not yet waited for, by the pids handed out
  long next_pid_ = 100000;
  std::map<long, std::string> spawned_;
};

}  // namespace zolt
