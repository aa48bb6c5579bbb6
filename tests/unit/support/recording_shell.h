// RecordingShell: a fake /bin/sh for unit tests.
//
// Records every command handed to run(), spawn() and open_pipe(), in order, as the
// daemon composed it: the exec form that the real shell gives /bin/sh
// (zolt::exec_form) is not applied here, so "exec " never shows. run() and
// close_pipe() return a configurable wait status; a pipe opened for reading
// gives canned output (from memory, no process, no descriptor), and what is
// written into a pipe opened for writing is kept. Install it with
// zolt::ScopedShell. Safe to use from many keeper threads at once.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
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

  // Status returned by run() and close_pipe() from now on (0 at first).
  void set_status(int wait_status) {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = wait_status;
  }
  // Output of a pipe read from any command containing `needle`; the first
  // matching needle, in the order they were set, wins. Other commands give "".
  void set_output(std::string needle, std::string output) {
    std::lock_guard<std::mutex> hold(lock_);
    outputs_.emplace_back(std::move(needle), std::move(output));
  }
  // Called by run() instead of returning the status (outside the lock, so it
  // may block like a service running in the foreground); its result is the
  // wait status.
  void set_handler(std::function<int(const std::string&)> handler) {
    std::lock_guard<std::mutex> hold(lock_);
    handler_ = std::move(handler);
  }

  // Every command so far, run() and open_pipe() alike, in call order.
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
  // Text written into each "w" pipe, in the order the pipes were closed.
  std::vector<std::string> written() const {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.clear();
    written_.clear();
  }

  int run(const char* command) override {
    const long pid = spawn(command, spawn_output::inherit);
    return wait(pid);
  }

  // Records the command at once; the "program" runs in wait(), where the
  // handler blocks like a service in the foreground.
  long spawn(const char* command, spawn_output) override {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.push_back(command ? command : "");
    const long pid = next_pid_++;
    spawned_[pid] = commands_.back();
    return pid;
  }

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

  FILE* open_pipe(const char* command, const char* mode) override {
    const std::string text = command ? command : "";
    const bool writing = mode != nullptr && mode[0] == 'w';
    std::lock_guard<std::mutex> hold(lock_);
    commands_.push_back(text);
    auto pipe = std::make_unique<Pipe>();
    FILE* f = nullptr;
    if (writing) {
      f = open_memstream(&pipe->written, &pipe->written_size);
    } else {
      pipe->output = output_for(text);
      f = fmemopen(&pipe->output[0], pipe->output.size(), "r");
    }
    if (f != nullptr) pipes_[f] = std::move(pipe);
    return f;
  }

  int close_pipe(FILE* f) override {
    std::unique_ptr<Pipe> pipe;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = pipes_.find(f);
      if (it == pipes_.end()) {
        errno = ECHILD;
        return -1;
      }
      pipe = std::move(it->second);
      pipes_.erase(it);
    }
    std::fclose(f);  // finishes a memstream's buffer
    std::lock_guard<std::mutex> hold(lock_);
    if (pipe->written != nullptr) {
      written_.emplace_back(pipe->written, pipe->written_size);
      std::free(pipe->written);
    }
    return status_;
  }

 private:
  struct Pipe {
    std::string output;
    char* written = nullptr;
    size_t written_size = 0;
  };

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
  std::vector<std::string> written_;
  std::map<FILE*, std::unique_ptr<Pipe>> pipes_;
  // spawned and not yet waited for, by the pids handed out
  long next_pid_ = 100000;
  std::map<long, std::string> spawned_;
};

}  // namespace zolt
