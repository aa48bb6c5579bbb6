// Sandbox test helpers. Compiled into the integration binary only.
#include "support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zolt_test {

// ZOLT_BUILD_DIR must be defined when this file is compiled.
std::string build_dir() { return ZOLT_BUILD_DIR; }
std::string zolt_wd_binary() { return build_dir() + "/wd/zolt-wd"; }
std::string fake_service_binary() { return build_dir() + "/tests/fake-service"; }

bool in_sandbox() {
  const char* v = std::getenv("ZOLT_SANDBOX");
  return v && std::strcmp(v, "1") == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is flushed and closed at the end of the statement, before chmod runs.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void install_fake_service(const std::string& path, mode_t mode) {
  std::string dir = path.substr(0, path.rfind('/'));
  sh("mkdir -p '" + dir + "'");
  write_file(path, read_file(fake_service_binary()), mode);
}

// The parent returns at once; a failed fork leaves pid_ at -1, which every other member treats as
// no child. The child copies each env entry because putenv keeps the pointer. execv does no PATH
// search, and exit code 127 marks a failed exec.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& stdout_path) {
  pid_ = fork();
  if (pid_ != 0) return;
  for (const std::string& e : env) putenv(strdup(e.c_str()));
  if (!stdout_path.empty()) {
    int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 1);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// The members start at their defaults (pid_ -1), so the assignment kills nothing.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Ends this object's own unreaped child first, then takes the other's. Setting other.pid_ to -1
// keeps the other's destructor from killing the child that moved here.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) kill_and_wait();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) kill_and_wait();
}

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int Child::kill_and_wait(int signal_number) {
  if (pid_ > 0 && !reaped_) kill(pid_, signal_number);
  return wait();
}

// Retries only when interrupted by a signal; any other error still marks the child as reaped and
// returns the last status.
int Child::wait() {
  if (pid_ > 0 && !reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

// The condition is checked before the deadline, so even a zero timeout checks it once.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> pids_by_comm(const std::string& comm) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly a positive number; a process that exits before its comm is
    // read gives an empty name and no match.
    if (*end || pid <= 0) continue;
    std::string name = read_file("/proc/" + std::string(e->d_name) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name == comm) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

// Each record line reads "ms pid third-field args", with the arguments separated by tabs. For
// example, "1500 42 x /a\tb" gives at_ms 1500, pid "42" and argv {"/a", "b"}. Lines with fewer
// than three blanks are skipped.
std::vector<fake_start> fake_starts(const std::string& path) {
  const char* dir = std::getenv("ZOLT_FAKE_DIR");
  const std::string name = path.substr(path.rfind('/') + 1);
  std::vector<fake_start> out;
  for (const std::string& line :
       split_lines(read_file(std::string(dir && *dir ? dir : "/run/zolt-fake") + "/" + name + ".starts"))) {
    const size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    if (c == std::string::npos) continue;
    fake_start s;
    s.at_ms = std::stoll(line.substr(0, a));
    s.pid = line.substr(a + 1, b - a - 1);
    const std::string args = line.substr(c + 1);
    for (size_t from = 0;;) {
      const size_t tab = args.find('\t', from);
      // When no tab is left, substr takes the rest of the line as the last argument.
      s.argv.push_back(args.substr(from, tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = read_file(dir + "/" + e->d_name + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      names.push_back(comm);
    }
    closedir(d);
  }
  return names;
}

// Makes up to three rounds, since killed processes' children may appear meanwhile. It spares pid 1
// and this process, reaps its own children without blocking, and stops early once a round finds
// nothing to kill.
void kill_sandbox_strays() {
  if (!in_sandbox()) return;
  for (int round = 0; round < 3; ++round) {
    bool any = false;
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end || pid <= 1 || pid == getpid()) continue;
      if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) any = true;
    }
    closedir(proc);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int sh(const std::string& command) {
  int status = std::system(command.c_str());
  // std::system gives a wait status; a command ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zolt_test
