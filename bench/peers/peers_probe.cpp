// peers-probe: the timing half of bench/peers/run.sh. It watches the start
// records the fake service appends ($ZOLT_FAKE_DIR/<name>.starts, one line
// "<wall ms> <pid> <argc> <argv...>" per start) and kills services by pid, so
// it measures every supervisor the same way, whatever runs the service.
//
//   peers-probe up LAUNCH_WALL_MS NAME...
//       waits until every NAME has a live process started at or after the
//       launch; prints the milliseconds from the launch to the last of those
//       first starts (the time until all run), or "-1" after 60 s.
//   peers-probe restart COUNT MIN_UP_MS NAME...
//       COUNT samples, NAME by NAME in turn: waits until the current process
//       of the name has been up MIN_UP_MS, kills it (SIGKILL), and times the
//       kill to the new process's start record.
//   peers-probe flap COUNT DELAY_MS NAME...
//       the same, but the new process is killed again DELAY_MS after it
//       appeared, and the second restart is timed.
// restart and flap print "min median max" in ms, then every sample, on one
// line; a sample that saw no restart within 10 s counts as 10000 ms and makes
// the exit status 1. On standard error each sample gives one line
// "sample NAME KILL_WALL_MS LATENCY_MS" (the wall-clock time of the kill that
// was timed), so the supervisor's own log can be laid beside it.
//
// Only the start records' file is watched (a stat() every 200 us), so the
// probe costs almost nothing while it waits. The time it gives ends when the
// new process wrote its start record, the first thing the fake service does:
// a new process is there about a millisecond before that, the same for every
// supervisor.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kTimeoutMs = 10000;

std::string fake_dir() {
  const char* dir = std::getenv("ZOLT_FAKE_DIR");
  return dir && *dir ? dir : "/run/zolt-fake";
}

double now_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double mono_ms() { return now_ms(CLOCK_MONOTONIC); }
double wall_ms() { return now_ms(CLOCK_REALTIME); }

void pause_us(long us) {
  timespec ts{0, us * 1000};
  nanosleep(&ts, nullptr);
}

struct start_record {
  long long wall_ms = 0;
  pid_t pid = 0;
};

std::string starts_path(const std::string& name) { return fake_dir() + "/" + name + ".starts"; }

off_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The records of a starts file from byte `from` on (whole lines only).
std::vector<start_record> read_records(const std::string& path, off_t from = 0) {
  std::vector<start_record> out;
  std::ifstream in(path);
  if (!in) return out;
  in.seekg(from);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written
    std::istringstream fields(line);
    start_record r;
    if (fields >> r.wall_ms >> r.pid) out.push_back(r);
  }
  return out;
}

// A process that exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  const char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

// The name's current process: the last start record, when that process lives.
bool current(const std::string& name, start_record* r) {
  const std::vector<start_record> all = read_records(starts_path(name));
  if (all.empty() || !alive(all.back().pid)) return false;
  *r = all.back();
  return true;
}

// Kills `victim` and waits for the next start record of `name`; returns the
// milliseconds between the two (kTimeoutMs when none came) and the new record.
double kill_and_time(const std::string& name, const start_record& victim, start_record* next) {
  const std::string path = starts_path(name);
  const off_t size = file_size(path);
  const double t0 = mono_ms();
  if (kill(victim.pid, SIGKILL) != 0) return kTimeoutMs;
  for (;;) {
    const double t = mono_ms();
    if (t - t0 >= kTimeoutMs) return kTimeoutMs;
    if (file_size(path) > size) {
      for (const start_record& r : read_records(path, size)) {
        if (r.pid != victim.pid) {
          *next = r;
          return t - t0;
        }
      }
    }
    pause_us(200);
  }
}

// Waits up to 10 s for a live process of `name` that has been up `min_up_ms`.
bool wait_up(const std::string& name, double min_up_ms, start_record* r) {
  const double deadline = mono_ms() + kTimeoutMs;
  while (mono_ms() < deadline) {
    if (current(name, r)) {
      const double age = wall_ms() - static_cast<double>(r->wall_ms);
      if (age >= min_up_ms) return true;
      pause_us(static_cast<long>(std::min(100.0, min_up_ms - age + 1) * 1000));
      continue;
    }
    pause_us(1000);
  }
  return false;
}

int report(const std::vector<double>& samples) {
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const double median = n == 0 ? 0 : (n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2);
  std::printf("%.2f %.2f %.2f", n ? sorted.front() : 0, median, n ? sorted.back() : 0);
  for (double s : samples) std::printf(" %.2f", s);
  std::printf("\n");
  return std::count(samples.begin(), samples.end(), kTimeoutMs) || n == 0 ? 1 : 0;
}

int cmd_up(double launch_wall_ms, const std::vector<std::string>& names) {
  const double deadline = mono_ms() + 60000;
  while (mono_ms() < deadline) {
    double last = 0;
    bool all = true;
    for (const std::string& name : names) {
      start_record first;
      bool found = false;
      for (const start_record& r : read_records(starts_path(name))) {
        if (static_cast<double>(r.wall_ms) + 1 >= launch_wall_ms) {  // the stamp is whole ms
          first = r;
          found = true;
          break;
        }
      }
      start_record now;
      if (!found || !current(name, &now)) {
        all = false;
        break;
      }
      last = std::max(last, static_cast<double>(first.wall_ms));
    }
    if (all) {
      std::printf("%.0f\n", std::max(0.0, last - launch_wall_ms));
      return 0;
    }
    pause_us(2000);
  }
  std::printf("-1\n");
  return 1;
}

int cmd_samples(bool flap, int count, double param_ms, const std::vector<std::string>& names) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const std::string& name = names[static_cast<size_t>(i) % names.size()];
    start_record victim, next;
    if (!wait_up(name, flap ? 0 : param_ms, &victim)) {
      std::fprintf(stderr, "peers-probe: %s is not running\n", name.c_str());
      samples.push_back(kTimeoutMs);
      continue;
    }
    double killed_at = wall_ms();
    double ms = kill_and_time(name, victim, &next);
    if (flap && ms < kTimeoutMs) {
      // the new process is killed `param_ms` after it appeared
      const double appeared = mono_ms();
      start_record again;
      while (mono_ms() - appeared < param_ms) pause_us(200);
      killed_at = wall_ms();
      ms = kill_and_time(name, next, &again);
    }
    std::fprintf(stderr, "sample %s %.3f %.3f\n", name.c_str(), killed_at, ms);
    samples.push_back(ms);
  }
  return report(samples);
}

int usage() {
  std::fprintf(stderr,
               "usage: peers-probe up LAUNCH_WALL_MS NAME...\n"
               "       peers-probe restart COUNT MIN_UP_MS NAME...\n"
               "       peers-probe flap COUNT DELAY_MS NAME...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string cmd = argv[1];
  if (cmd == "up") return cmd_up(std::atof(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  if (argc < 5) return usage();
  const std::vector<std::string> names(argv + 4, argv + argc);
  if (cmd == "restart") return cmd_samples(false, std::atoi(argv[2]), std::atof(argv[3]), names);
  if (cmd == "flap") return cmd_samples(true, std::atoi(argv[2]), std::atof(argv[3]), names);
  return usage();
}
