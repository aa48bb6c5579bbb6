// Helpers for tests that run inside the sandbox: paths of the built programs,
// child processes owned by the test, and waiting on conditions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zolt_test {

// Directory of the build tree (zolt-wd, fake-service).
std::string build_dir();
std::string zolt_wd_binary();
std::string fake_service_binary();

// True inside zolt-sandbox (the integration binary refuses to run elsewhere).
bool in_sandbox();

// Whole file as bytes; empty when it does not open.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644);
std::vector<std::string> split_lines(const std::string& text);

// Copies the fake service to `path` with `mode` (its directories created).
void install_fake_service(const std::string& path, mode_t mode = 0755);

// A child started by the test and ended by it: SIGKILL and reaped on destruction.
class Child {
 public:
  Child() = default;
  // argv[0] is the program path; env entries are added to the test's own.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string& stdout_path = "");
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();           // not yet exited (reaps it when it has)
  int kill_and_wait(int signal_number = 9);  // wait status
  int wait();               // wait status

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// How long a test waits by default for what should come about: sanitizer
// builds run many times slower, and CI runs two of them side by side.
#ifdef ZOLT_TEST_SANITIZED
constexpr std::chrono::seconds kDefaultWait{30};
#else
constexpr std::chrono::seconds kDefaultWait{10};
#endif

// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = kDefaultWait);

// Pids of processes whose /proc/PID/comm equals `comm`.
std::vector<pid_t> pids_by_comm(const std::string& comm);

// Ends (SIGKILL) every process of the sandbox but its init and this test,
// and reaps this test's children: what a daemon under test left running.
// Only for use inside the sandbox, whose every process the tests started.
void kill_sandbox_strays();

// One start of the fake service, as its ".starts" record gives it.
struct fake_start {
  long long at_ms = 0;
  std::string pid;
  std::vector<std::string> argv;  // argv[0] first
};
// Every start recorded for the program at `path` (its base name), in order.
std::vector<fake_start> fake_starts(const std::string& path);

// The names of a process's threads (/proc/PID/task/*/comm).
std::vector<std::string> thread_names(pid_t pid);

// Runs a shell command and returns its exit status (-1 when it did not exit).
int sh(const std::string& command);

}  // namespace zolt_test
