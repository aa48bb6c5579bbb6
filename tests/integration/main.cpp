// Entry of the integration tests. They start daemons, kill by name and write to
// the suite's absolute paths, so they run only inside zolt-sandbox.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/sandbox.h"

int main(int argc, char** argv) {
  if (!zolt_test::in_sandbox()) {
    std::fprintf(stderr, "refusing to run outside the sandbox: use tests/sandbox/zolt-sandbox %s\n",
                 argv[0]);
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
