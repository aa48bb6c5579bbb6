// The real shell: /bin/sh started with posix_spawn and waited for by pid,
// popen(3) and pclose(3), behind the Shell seam, each given the command's
// exec form.
#include "utils/proc/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/proc/keeper_state.h"

extern char** environ;

namespace zolt {
namespace {

// posix_spawn's file actions, released on every path.
class file_actions {
 public:
  file_actions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~file_actions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  file_actions(const file_actions&) = delete;
  file_actions& operator=(const file_actions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class RealShell : public Shell {
 public:
  // system(nullptr) only asks whether a shell exists: passed on as it is.
  int run(const char* command) override {
    if (!command) return ::system(nullptr);
    const long pid = spawn(command, spawn_output::inherit);
    return pid < 0 ? -1 : wait(pid);
  }

  // The child is /bin/sh with the exec form, as system(3) would run it, but
  // its pid is ours to wait for and to signal. The child starts with the
  // default dispositions of the signals a terminal sends.
  long spawn(const char* command, spawn_output output) override {
    const std::string text = exec_form(command);
    file_actions actions;
    if (!actions.ok()) return -1;
    if (output == spawn_output::discard) {
      if (::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) != 0 ||
          ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2) != 0) {
        errno = ENOMEM;
        return -1;
      }
    }
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGHUP);
    sigemptyset(&empty);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setsigmask(&attr, &empty);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char sh[] = "sh", dash_c[] = "-c";
    char* const argv[] = {sh, dash_c, const_cast<char*>(text.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", actions.get(), &attr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      errno = rc;
      return -1;
    }
    return pid;
  }

  // A keeper waits here for as long as its command lives; the watch knows
  // the pid and sees it end.
  int wait(long pid) override {
    keeper_state::wait_scope waiting("command", -1, pid);
    int status = 0;
    for (;;) {
      if (::waitpid(static_cast<pid_t>(pid), &status, 0) == pid) return status;
      if (errno != EINTR) return -1;
    }
  }

  int signal(long pid, int sig) override {
    // pid 0 or below would reach a whole group
    if (pid <= 0) {
      errno = ESRCH;
      return -1;
    }
    return ::kill(static_cast<pid_t>(pid), sig);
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
