// The real shell: system(3), popen(3) and pclose(3), behind the Shell seam,
// each given the command's exec form.
#include "utils/proc/shell.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zolt {
namespace {

class RealShell : public Shell {
 public:
  // system(nullptr) only asks whether a shell exists: passed on as it is.
  int run(const char* command) override {
    return command ? ::system(exec_form(command).c_str()) : ::system(nullptr);
  }

  // About thirty keeper threads fork shells at any moment; without "e" the
  // pipe end held here would leak into them, and a reader would not see the
  // end of its command's output until every such service had exited.
  FILE* open_pipe(const char* command, const char* mode) override {
    const std::string text = exec_form(command);
    command = text.c_str();
    char with_cloexec[8];
    if (mode == nullptr || std::strlen(mode) > 4) return ::popen(command, mode);
    std::strcpy(with_cloexec, mode);
    if (std::strchr(mode, 'e') == nullptr) std::strcat(with_cloexec, "e");
    return ::popen(command, with_cloexec);
  }

  int close_pipe(FILE* pipe) override { return ::pclose(pipe); }
};

std::atomic<Shell*> installed{nullptr};

}  // namespace

Shell& shell() {
  Shell* s = installed.load(std::memory_order_acquire);
  if (s) return *s;
  static Shell* const real = new RealShell;  // never destroyed: threads outlive main
  return *real;
}

void install_shell(Shell* s) { installed.store(s, std::memory_order_release); }

}  // namespace zolt
