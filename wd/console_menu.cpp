// The operator console: a menu that starts keepers one by one; its choices
// are the operations of the table of programs with a place in the menu.
#include <cstdio>
#include <vector>

#include "utils/clock.h"
#include "utils/console.h"
#include "utils/log/logger.h"
#include "utils/thread.h"
#include "wd/program_table.h"
#include "wd/modes.h"

namespace zolt {

namespace {

constexpr size_t kChoices = sizeof kMenu / sizeof kMenu[0];

}  // namespace

int console_choice(const u_string& line) {
  const int n = line.to_int();
  return n >= 1 && n <= static_cast<int>(kChoices) ? n : 0;
}

void console_menu(ZOLT::ZOLTWd& wd) {
  bool started[kChoices] = {};
  for (;;) {
    ZOLT::sConsole::Print("\fBrask Tecnologia\n");
    for (const menu_entry& entry : kMenu) ZOLT::sConsole::Print("%s", entry.text);
    const u_string line = ZOLT::sConsole::ReadLine();
    // the end of input, or an input that cannot be read at all (closed):
    // either way no answer will ever come
    if (line.empty() && (std::feof(stdin) || std::ferror(stdin))) break;
    const int choice = console_choice(line);
    if (choice == 0) continue;
    // (the operation's first row names it in the records and says whether
    // it is a keeper loop)
    const program_row& entry = *first_row(kMenu[choice - 1].operation);
    if (started[choice - 1]) {
      ZOLT::sConsole::Print("JA ESTA RODANDO\n");
      continue;
    }
    if (!entry.operation) {
      ZLOGE(58, "Opcao %d indisponivel nesta versao", choice);
      continue;
    }
    // The starts return once the keeper's thread exists (a refused thread is
    // a record and another try a few seconds later): only then does the
    // choice count as running.
    if (entry.own_thread) {
      void (ZOLT::ZOLTWd::*operation)() = entry.operation;
      start_thread_retrying(entry.service, [&wd, operation] { (wd.*operation)(); });
    } else {
      (wd.*(entry.operation))();
    }
    started[choice - 1] = true;
  }
  // Standard input is gone: no operator is left to answer the menu, so stop
  // drawing it (it would redraw for ever) and let the started keepers run.
  for (;;) u_sleep_s(60);
}

}  // namespace zolt
