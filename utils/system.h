// ZOLT::sSystem: the process-wide System object (argument list and the switches
// read from it) and the static process functions.
#pragma once

#include <vector>

#include "utils/string.h"

namespace ZOLT {

class sSystem {
 public:
  // Records the command line (argv[0] included) for HasArg.
  void SetArgs(int argc, const char* const* argv);
  const std::vector<u_string>& Args() const { return args_; }

  // True when some argument equals `arg` exactly (case-sensitive, whole argument).
  static bool HasArg(const char* arg);

 private:
  std::vector<u_string> args_;
};

}  // namespace ZOLT

extern ZOLT::sSystem System;
