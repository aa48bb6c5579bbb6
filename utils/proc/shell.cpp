// The real shell: /bin/sh started with posix_spawn, each given the command's
// exec form, behind the Shell seam. Kept programs are waited for by pid for as
// long as they live; commands run in a process group of their own and are
// waited for up to their deadline (utils/proc/child_wait.h).
#include "utils/proc/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/log/logger.h"
#include "utils/proc/child_wait.h"
#include "utils/waits.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace zolt {
namespace {

// One of posix_spawn's objects (file actions, attributes), released on
// every path.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class spawn_object {
 public:
  spawn_object() { ok_ = Init(&object_) == 0; }
  ~spawn_object() {
    if (ok_) Destroy(&object_);
  }
  spawn_object(const spawn_object&) = delete;
  spawn_object& operator=(const spawn_object&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &object_; }

 private:
  T object_;
  bool ok_ = false;
};
using file_actions = spawn_object<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                  ::posix_spawn_file_actions_destroy>;
using spawn_attributes =
    spawn_object<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// How a child starts: where its standard output goes, and whether it leads a
// process group of its own (a command, ended as a whole at its deadline).
struct start_how {
  enum class out { inherit, discard, pipe } output = out::inherit;
  bool own_group = false;
};

constexpr const char* kRunBoundedFn =
    "int zolt::Shell::run_bounded(const char*, int64_t, zolt::command_output*)";

// The record of a command ended at its deadline: the command on one line (a
// kill script's lines joined as the shell reads them).
std::string one_line(const char* command) {
  std::string text;
  for (const char* p = command ? command : ""; *p != '\0'; ++p) {
    if (*p == '\n')
      text += "; ";
    else if (*p != '\r')
      text += *p;
  }
  return text;
}

class RealShell : public Shell {
 public:
  // system(nullptr) only asks whether a shell exists: answered by looking at
  // /bin/sh, without running one (system(3) would, and wait for it).
  int run(const char* command) override {
    if (!command) return ::access("/bin/sh", X_OK) == 0 ? 1 : 0;
    const long pid = spawn(command, spawn_output::inherit);
    return pid < 0 ? -1 : wait(pid);
  }

  int run_bounded(const char* command, int64_t limit_ms, command_output* output) override {
    // the end the watch judges: the deadline, the kill's grace and the reap
    waits::wait_scope waiting(
        "command", clock().monotonic_ms() + limit_ms + kCommandKillGraceMs + kCommandReapBoundMs);
    // a command that an earlier one's SIGKILL had not yet ended is reaped
    // here at the latest
    proc::reap_ended_commands();
    const int64_t deadline = proc::monotonic_now_ms() + limit_ms;
    unique_fd read_end;
    start_how how;
    how.own_group = true;
    how.output = output ? start_how::out::pipe : start_how::out::inherit;
    const pid_t pid = start(command, how, &read_end);
    if (pid < 0) return -1;
    proc::child_wait child(pid);
    bool in_time = true;
    if (output) {
      in_time = proc::read_until(read_end.get(), deadline, *output);
      // whatever the command's group still writes goes nowhere from now on
      read_end.reset();
    }
    if (in_time && child.ended_by(deadline)) return child.reap();
    return end_group(child, pid, command, limit_ms);
  }

  // The child is /bin/sh with the exec form, as system(3) would run it, but
  // its pid is ours to wait for and to signal.
  long spawn(const char* command, spawn_output output) override {
    start_how how;
    how.output = output == spawn_output::discard ? start_how::out::discard : start_how::out::inherit;
    return start(command, how, nullptr);
  }

  // A keeper waits here for as long as its program lives; the watch knows
  // the pid and sees it end.
  int wait(long pid) override {
    waits::wait_scope waiting("command", -1, pid);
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

 private:
  // The one way the daemon starts a process. The child starts with every
  // signal at its default and none blocked: exec keeps what the daemon
  // ignores (SIGPIPE among them, so a program writing to a closed pipe would
  // get EPIPE where it expects to die) and what its thread blocks. With a
  // pipe, `read_end` gets the daemon's end, close-on-exec (about thirty
  // keeper threads start programs at any moment: a leaked end would keep a
  // reader from ever seeing the end of its command's output) and
  // non-blocking.
  pid_t start(const char* command, const start_how& how, unique_fd* read_end) {
    const std::vector<std::string> words = direct_words(command);
    file_actions actions;
    spawn_attributes attr;
    if (!actions.ok() || !attr.ok()) return -1;
    unique_fd write_end;
    if (how.output == start_how::out::pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
      read_end->reset(ends[0]);
      write_end.reset(ends[1]);
      if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0 ||
          ::posix_spawn_file_actions_adddup2(actions.get(), ends[1], 1) != 0) {
        errno = ENOMEM;
        return -1;
      }
    } else if (how.output == start_how::out::discard) {
      if (::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) != 0 ||
          ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2) != 0) {
        errno = ENOMEM;
        return -1;
      }
    }
    sigset_t every, none;
    sigfillset(&every);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (how.own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (::posix_spawnattr_setsigdefault(attr.get(), &every) != 0 ||
        ::posix_spawnattr_setsigmask(attr.get(), &none) != 0 ||
        ::posix_spawnattr_setpgroup(attr.get(), 0) != 0 ||
        ::posix_spawnattr_setflags(attr.get(), flags) != 0) {
      errno = EINVAL;
      return -1;
    }
    pid_t pid = -1;
    // A plain program call starts the program itself: the shell's "exec"
    // would give the same process, a shell's start later. When the system
    // refuses it (no such file, no interpreter line, ...) the shell is asked,
    // and does what it always did: runs a script, or says "not found".
    int rc = words.empty() ? -1 : spawn_direct(words, actions.get(), attr.get(), &pid);
    if (rc != 0) {
      const std::string text = exec_form(command);
      char sh[] = "sh", dash_c[] = "-c";
      char* const argv[] = {sh, dash_c, const_cast<char*>(text.c_str()), nullptr};
      rc = ::posix_spawn(&pid, "/bin/sh", actions.get(), attr.get(), argv, environ);
    }
    if (rc != 0) {
      if (read_end) read_end->reset();
      errno = rc;
      return -1;
    }
    return pid;
  }

  // The program of `words`, with the environment the shell would have given
  // it: the daemon's, and PWD naming the working directory (the shell sets
  // it so when it does not already).
  static int spawn_direct(const std::vector<std::string>& words, posix_spawn_file_actions_t* actions,
                          posix_spawnattr_t* attr, pid_t* pid) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const std::string pwd = working_directory_entry();
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
      if (pwd.empty() || std::strncmp(*e, "PWD=", 4) != 0) env.push_back(*e);
    if (!pwd.empty()) env.push_back(const_cast<char*>(pwd.c_str()));
    env.push_back(nullptr);
    return ::posix_spawn(pid, argv[0], actions, attr, argv.data(), env.data());
  }

  // "PWD=<working directory>" when the environment's PWD does not name the
  // working directory already (empty: it does, or none can be told).
  static std::string working_directory_entry() {
    const char* given = std::getenv("PWD");
    struct stat here {}, named {};
    if (::stat(".", &here) != 0) return std::string();
    if (given && given[0] == '/' && ::stat(given, &named) == 0 && named.st_dev == here.st_dev &&
        named.st_ino == here.st_ino)
      return std::string();
    // (the name on the heap, not on a keeper's small stack)
    std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
    return cwd ? std::string("PWD=") + cwd.get() : std::string();
  }

  // A command past its deadline: its group gets SIGTERM, then SIGKILL once
  // the command has ended or the grace is over (whatever of the group is
  // left: helpers, a child that ignores SIGTERM). The command is not reaped
  // before that, so the group id is still its own when the signals go out.
  int end_group(proc::child_wait& child, pid_t pid, const char* command, int64_t limit_ms) {
    ::kill(-pid, SIGTERM);
    ::kill(-pid, SIGCONT);
    const bool ended_on_term = child.ended_by(proc::monotonic_now_ms() + kCommandKillGraceMs);
    ::kill(-pid, SIGKILL);
    const bool ended = ended_on_term || child.ended_by(proc::monotonic_now_ms() + kCommandReapBoundMs);
    const int status = ended ? child.reap() : -1;
    if (ended) {
      ZLOG_FN(sev_error, kRunBoundedFn, __LINE__,
              "Comando sem resposta em %g s, encerrado com %s: %s",
              static_cast<double>(limit_ms) / 1000, ended_on_term ? "SIGTERM" : "SIGKILL",
              one_line(command).c_str());
    } else {
      // one that not even SIGKILL has ended yet (an uninterruptible sleep)
      // is reaped once it ends: the caller goes on as after a command killed
      proc::reap_later(pid);
      ZLOG_FN(sev_error, kRunBoundedFn, __LINE__,
              "Comando sem resposta em %g s, ainda vivo apos SIGKILL (recolhido quando terminar): %s",
              static_cast<double>(limit_ms) / 1000, one_line(command).c_str());
    }
    return status < 0 ? SIGKILL : status;
  }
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
