// The System object and its argument test.
#include "utils/system.h"

#include <cstring>

ZOLT::sSystem System;

namespace ZOLT {

void sSystem::SetArgs(int argc, const char* const* argv) {
  args_.clear();
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i]);
}

bool sSystem::HasArg(const char* arg) {
  for (const u_string& a : System.args_)
    if (std::strcmp(a.c_str(), arg) == 0) return true;
  return false;
}

}  // namespace ZOLT
