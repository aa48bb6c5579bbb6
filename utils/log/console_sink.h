// The console copy of the log: each line written to standard output and
// flushed. Text that is not valid UTF-8 is read as ISO-8859-1 and converted to
// UTF-8 on the way (the log file keeps the bytes as they are).
#pragma once

#include <cstdio>
#include <mutex>

#include "utils/log/logger.h"

namespace zolt {

class console_sink : public log_sink {
 public:
  // `out` is standard output in the daemon; tests pass a file of their own.
  explicit console_sink(FILE* out = stdout) : out_(out) {}
  console_sink(const console_sink&) = delete;
  console_sink& operator=(const console_sink&) = delete;

  void write(const log_record& rec) override;

 private:
  std::mutex mutex_;
  FILE* out_;
};

}  // namespace zolt
