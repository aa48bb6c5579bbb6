// Thread creation refused to one thread, through a pids cgroup of its own.
#include "support/thread_refusal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "support/sandbox.h"

namespace zolt_test {

bool thread_refusal::available() { return access((hierarchy() + "/tasks").c_str(), W_OK) == 0; }

thread_refusal::thread_refusal(pid_t tid) {
  // groups a test that died left behind: an empty group goes, one in use
  // (a sandbox beside this one) refuses to
  if (DIR* d = opendir(hierarchy().c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "zolt-refusal-", 13) == 0)
        rmdir((hierarchy() + "/" + e->d_name).c_str());
    closedir(d);
  }
  // the hierarchy is the host's: sandboxes side by side have the same pids
  std::random_device random;
  dir_ = hierarchy() + "/zolt-refusal-" + std::to_string(random()) + "-" + std::to_string(tid);
  made_ = mkdir(dir_.c_str(), 0755) == 0;
  moved_ = made_ && write("pids.max", "1") && write("tasks", std::to_string(tid));
}

thread_refusal::~thread_refusal() {
  if (made_) wait_until([&] { return rmdir(dir_.c_str()) == 0 || errno != EBUSY; });
}

bool thread_refusal::lift() { return write("pids.max", "max"); }

bool thread_refusal::write(const std::string& file, const std::string& text) {
  FILE* f = std::fopen((dir_ + "/" + file).c_str(), "we");
  if (!f) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace zolt_test
