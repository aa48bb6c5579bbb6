// FixedLookup: a process-table look-up for unit tests that answers every
// question with one result (a pid, 0 for none, -1 for a table that cannot be
// read), whatever the machine runs. Install it with zolt::ScopedProcessLookup.
#pragma once

#include <atomic>

#include "utils/proc/lookup.h"

namespace zolt {

class FixedLookup : public ProcessLookup {
 public:
  explicit FixedLookup(int result = 0) : result_(result) {}
  void set_result(int result) { result_ = result; }
  int find(const char*, const char*, const char*) override { return result_.load(); }
  int find_by_command_line(const char*, const char*, const char*) override { return result_.load(); }

 private:
  std::atomic<int> result_;
};

}  // namespace zolt
