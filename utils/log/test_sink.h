// For tests: a sink that keeps every record, and a scope that makes a logger
// with that sink logger instance 0, so a test sees what the code under test
// logs (severity, function text, line, message and the formatted line).
//
//   zolt::scoped_log_capture capture;
//   run_the_code();
//   EXPECT_EQ(capture.records().at(0).message, "Start: /var/zolt/bin/x.exe");
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utils/log/logger.h"
#include "utils/log/format.h"

namespace zolt {

struct recorded_log {
  int severity;
  std::string function;  // full signature
  int line;
  std::string message;
  std::string text;      // the line as the log file would hold it
};

class recording_log_sink : public log_sink {
 public:
  void write(const log_record& rec) override {
    recorded_log r{rec.severity, rec.function, rec.line, std::string(rec.message, rec.message_len),
                   format_line(rec)};
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(r));
  }
  std::vector<recorded_log> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<recorded_log> records_;
};

// Instance 0 for the lifetime of the object; the previous one comes back after.
class scoped_log_capture {
 public:
  explicit scoped_log_capture(int max_severity = sev_verbose) : log_(max_severity) {
    log_.add_sink(&sink_);
    previous_ = install_log_instance(&log_);
  }
  ~scoped_log_capture() { install_log_instance(previous_); }
  scoped_log_capture(const scoped_log_capture&) = delete;
  scoped_log_capture& operator=(const scoped_log_capture&) = delete;

  std::vector<recorded_log> records() const { return sink_.records(); }
  void clear() { sink_.clear(); }
  logger& log() { return log_; }

 private:
  recording_log_sink sink_;
  logger log_;
  logger* previous_ = nullptr;
};

}  // namespace zolt
