// Which menu choice a line of the operator's input names.
#include <gtest/gtest.h>

#include "wd/modes.h"

namespace {

// Accepts decimal or 0x-prefixed hex, leading blanks, a plus sign, a leading zero and trailing
// junk. Any value outside 1 to 8 (0, 9, 10, 0xA, −3) gives 0, the same as text with no number.
TEST(ConsoleChoice, LineIsReadAsAnIntegerAndOnlyOneToEightAreChoices) {
  struct row {
    const char* line;
    int choice;
  };
  const row rows[] = {
      {"1", 1},     {"3", 3},      {"8", 8},       {"0x3", 3},   {"0X3", 3},  {"0x08", 8},
      {" 3", 3},    {"  +3", 3},   {"3abc", 3},    {"03", 3},    {"9", 0},    {"0", 0},
      {"", 0},      {"abc", 0},    {"-3", 0},      {"0x9", 0},   {"0x0", 0},  {"10", 0},
      {"x3", 0},    {"0xA", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("line \"") + r.line + "\"");
    EXPECT_EQ(zolt::console_choice(r.line), r.choice);
  }
}

}  // namespace
