// The operator console: a menu that starts keepers one by one.
#include <cstdio>

#include "utils/clock.h"
#include "utils/console.h"
#include "utils/log/logger.h"
#include "utils/thread.h"
#include "wd/modes.h"

namespace zolt {

namespace {

struct menu_entry {
  const char* text;
  const char* service;                // names the keeper in the records
  void (ZOLT::ZOLTWd::*operation)();  // nullptr: not in this build
  bool own_thread;                    // the operation is a keeper loop
};

using W = ZOLT::ZOLTWd;
const menu_entry kMenu[] = {
    {" 1 - Tocsa\n", "tocsa", &W::tocsa, false},
    {" 2 - Rinda\n", "rinda", &W::rinda, false},
    {" 3 - Halvo\n", "halvo", &W::halvo, false},
    {" 4 - Gatrel Server\n", "gatrel", &W::gatrel, false},
    {" 5 - Lumar CLIENT\n", "lumar", &W::lumar, true},
    {" 6 - Gatrel WebServer CLIENT\n", "gatrel_fcgi", &W::gatrel_fcgi, true},
    {" 7 - cLUMAR CLOUD\n", "tkLUMARs_CS", &W::tkLUMARs_CS, false},
    {" 8 - CLOUD WebServer\n", "braskcs", &W::braskcs, true},
};
constexpr int kChoices = sizeof kMenu / sizeof kMenu[0];

}  // namespace

int console_choice(const u_string& line) {
  int n = line.to_int();
  return n >= 1 && n <= kChoices ? n : 0;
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
    const menu_entry& entry = kMenu[choice - 1];
    if (started[choice - 1]) {
      ZOLT::sConsole::Print("JA ESTA RODANDO\n");
      continue;
    }
    if (!entry.operation) {
      ZLOGE(__LINE__, "Opcao %d indisponivel nesta versao", choice);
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
