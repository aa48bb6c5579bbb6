// The plain keeper pass (sSystem::CheckExecute's): a missing or
// non-executable file is logged and waited out (30 s), a running copy is
// logged and waited out (5 s); otherwise the file (after a prefix and a
// blank, when given) runs through the shell until it ends, then 100 ms pass.
#pragma once

#include "utils/proc/keeper_step.h"

namespace zolt::proc {

class check_job : public keeper_job {
 public:
  explicit check_job(const char* prefix = nullptr);
  int start(keeper& k) override;

 private:
  const char* prefix_;
};

// One pass of keeper `k`: 1 when its file is missing or not executable, 0
// after a run or a running copy.
int check_execute(keeper& k, const char* prefix = nullptr);

}  // namespace zolt::proc
