// The VPN client in virtual time: the entry's rules, what each connection is
// started with, the watcher's two endings, the system service's client file,
// the private directory, and an entry flipping while connected. OpenVPN is a
// fake shell's pipe that stays open until a kill script for "openvpn" runs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <atomic>
#include <pthread.h>
#include <signal.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "utils/clock.h"
#include "utils/log/debug_trace.h"
#include "utils/log/test_sink.h"
#include "unit/support/fixed_lookup.h"
#include "utils/proc/book.h"
#include "utils/proc/shell.h"
#include "wd/program_table.h"
#include "wd/telephony.h"
#include "wd/vpn_client.h"

namespace {

using json = nlohmann::json;

json entry(int id, const std::string& text) { return {{"vpn", {{"id", id}, {"config", text}}}}; }

// A client configuration with a marker standing for its private key.
std::string config_text(const std::string& name) {
  return "client\ndev tun\nremote 127.0.0.1 1194\n<key>\nPRIVATE-" + name + "\n</key>\n";
}

// OpenVPN as the client sees it: "openvpn --config" is a child that runs
// until it is signalled, or one that ends at once, or one that outlives
// SIGTERM; its start is refused while `refuse` says so.
class openvpn_shell : public zolt::Shell {
 public:
  enum class kind { runs, ends_at_once, ignores_term };
  struct start {
    int64_t at_ms;  // on the installed clock
    std::string command;
    zolt::spawn_output output;
    std::string config;  // the file's content when OpenVPN was started
    int file_mode;       // -1: no file
    int dir_mode;
  };
  explicit openvpn_shell(kind k) : kind_(k) {}
  explicit openvpn_shell(bool fails_at_once) : kind_(fails_at_once ? kind::ends_at_once : kind::runs) {}

  int run(const char* command) override {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.push_back(command);
    return 0;
  }
  long spawn(const char* command, zolt::spawn_output output) override {
    std::lock_guard<std::mutex> hold(lock_);
    commands_.push_back(command);
    const std::string text = command;
    const std::string prefix = "openvpn --config ";
    if (refused_) {
      refused_at_.push_back(zolt::clock().monotonic_ms());
      errno = EAGAIN;
      return -1;
    }
    if (text.rfind(prefix, 0) == 0) {
      const std::string path = text.substr(prefix.size());
      starts_.push_back({zolt::clock().monotonic_ms(), text, output, read_whole(path), mode_of(path),
                         mode_of(path.substr(0, path.rfind('/')))});
    }
    const long pid = next_pid_++;
    alive_[pid] = kind_ != kind::ends_at_once;
    return pid;
  }
  // Blocks (in real time) while the child lives.
  int wait(long pid) override {
    std::unique_lock<std::mutex> hold(lock_);
    auto it = alive_.find(pid);
    if (it == alive_.end()) {
      errno = ECHILD;
      return -1;
    }
    changed_.wait(hold, [&] { return !alive_[pid]; });
    const int status = ended_by_.count(pid) ? ended_by_[pid] : 0;
    alive_.erase(pid);
    return status;
  }
  int signal(long pid, int sig) override {
    std::lock_guard<std::mutex> hold(lock_);
    signals_.push_back({pid, sig});
    signalled_at_.push_back(zolt::clock().monotonic_ms());
    auto it = alive_.find(pid);
    if (it == alive_.end()) {
      errno = ESRCH;
      return -1;
    }
    if (sig == SIGKILL || (sig == SIGTERM && kind_ != kind::ignores_term)) {
      it->second = false;
      ended_by_[pid] = sig;  // the wait status of a program killed by `sig`
      changed_.notify_all();
    }
    return 0;
  }

  void refuse(bool refused) {
    std::lock_guard<std::mutex> hold(lock_);
    refused_ = refused;
  }
  std::vector<start> starts() {
    std::lock_guard<std::mutex> hold(lock_);
    return starts_;
  }
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> hold(lock_);
    return commands_;
  }
  std::vector<std::string> commands_with(const std::string& needle) {
    std::vector<std::string> found;
    for (const std::string& c : commands())
      if (c.find(needle) != std::string::npos) found.push_back(c);
    return found;
  }
  std::vector<std::pair<long, int>> signals() {
    std::lock_guard<std::mutex> hold(lock_);
    return signals_;
  }
  std::vector<int64_t> signalled_at() {
    std::lock_guard<std::mutex> hold(lock_);
    return signalled_at_;
  }
  // Starts and refused starts.
  size_t attempts() {
    std::lock_guard<std::mutex> hold(lock_);
    return starts_.size() + refused_at_.size();
  }
  std::vector<int64_t> refused_at() {
    std::lock_guard<std::mutex> hold(lock_);
    return refused_at_;
  }
  // Children started and not yet waited for.
  size_t running() {
    std::lock_guard<std::mutex> hold(lock_);
    return alive_.size();
  }

  static int mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  static std::string read_whole(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

 private:
  const kind kind_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool refused_ = false;
  long next_pid_ = 4000;
  std::map<long, bool> alive_;  // started and not waited for: still running?
  std::map<long, int> ended_by_;
  std::vector<std::pair<long, int>> signals_;
  std::vector<int64_t> signalled_at_;
  std::vector<int64_t> refused_at_;
  std::vector<std::string> commands_;
  std::vector<start> starts_;
};

// The provisioning file as a script: each read takes the next document, the
// last one repeats. In virtual time a watcher's 60 s pass at once, so a
// watcher's read first waits (in real time) for the OpenVPN of its connection
// to be started, as the real wait makes sure of.
class scripted_reader {
 public:
  explicit scripted_reader(std::vector<json> docs) : docs_(std::move(docs)) {}
  void follow(openvpn_shell* shell) { shell_ = shell; }
  // Each look of the watcher waits for one more attempt of the client's: the
  // two threads' virtual times are their own, so without it a watcher could
  // end the connection before a client that keeps trying has tried again.
  void look_after_each_attempt() { each_attempt_ = true; }
  json read() {
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    const bool watcher = std::strcmp(name, "vpn-watch") == 0;
    if (shell_ && watcher) {
      const size_t wanted = starts_at_main_read_ + (each_attempt_ ? ++watcher_reads_ : 1);
      for (int i = 0; i < 500 && shell_->attempts() < wanted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (shell_) {
      starts_at_main_read_ = shell_->attempts();
      watcher_reads_ = 0;
    }
    std::lock_guard<std::mutex> hold(lock_);
    const json doc = docs_[std::min(next_, docs_.size() - 1)];
    ++next_;
    return doc;
  }
  size_t reads() {
    std::lock_guard<std::mutex> hold(lock_);
    return next_;
  }
  bool exhausted() { return reads() >= docs_.size(); }

 private:
  std::mutex lock_;
  std::vector<json> docs_;
  size_t next_ = 0;
  openvpn_shell* shell_ = nullptr;
  std::atomic<size_t> starts_at_main_read_{0};
  bool each_attempt_ = false;
  std::atomic<size_t> watcher_reads_{0};
};

class VpnClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolt-vpn-unit.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    trace_ = std::tmpfile();
    zolt::set_debug_trace_output(trace_);
    zolt::set_debug_general(1);
  }
  void TearDown() override {
    zolt::set_debug_general(0);
    zolt::set_debug_trace_output(nullptr);
    std::fclose(trace_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  zolt::vpn_client_env env(scripted_reader& reader) {
    return {[&reader] { return reader.read(); }, dir_ + "/vpn/", dir_ + "/client.conf",
            [this] { return plan_entry(); }};
  }
  // The client's row as a plan with this test's folder lists it.
  zolt::kept_instance plan_entry() {
    zolt::kept_instance k;
    k.row = &zolt::row_of<&ZOLT::ZOLTWd::wd_zolt_vpn>(zolt::program_choice::vpn_client);
    k.path = zolt::openvpn_program();
    k.args = zolt::vpn_client_args(vpn_dir());
    k.check = zolt::file_check::none;
    return k;
  }
  std::string vpn_dir() { return dir_ + "/vpn/"; }

  // One pass, which must end: a pass that hangs has lost its watcher, and
  // its threads would outlive the test's fakes, so that ends the run.
  static void pass(runVpn& vpn) {
    auto done = std::async(std::launch::async, [&vpn] { vpn.run_pass(); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      std::fprintf(stderr, "run_pass did not return: the connection's watcher is lost\n");
      std::abort();
    }
  }

  // The trace's messages, without their headers.
  std::vector<std::string> traces() {
    std::fflush(trace_);
    std::string text = openvpn_shell::read_whole("/proc/self/fd/" + std::to_string(fileno(trace_)));
    std::vector<std::string> messages;
    const std::regex counter("\\[[0-9]{3}\\]: ");
    for (std::sregex_token_iterator it(text.begin(), text.end(), counter, -1), end; it != end; ++it) {
      const std::string piece = *it;
      if (!piece.empty() && piece.find("[zolt-wd]") == std::string::npos) messages.push_back(piece);
    }
    return messages;
  }

  std::vector<std::string> config_files() {
    std::vector<std::string> names;
    if (DIR* d = opendir(vpn_dir().c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }

  std::string dir_;
  FILE* trace_ = nullptr;
};

}  // namespace

TEST(VpnEntry, OnlyAWholeEntryCountsAndWrongTypesAreNamedWithoutTheirValues) {
  struct row {
    const char* name;
    json doc;
    std::string text;
    int id;
    bool fault;
  };
  const row rows[] = {
      {"no document", nullptr, "", 0, false},
      {"no vpn key", json::object(), "", 0, false},
      {"vpn null", {{"vpn", nullptr}}, "", 0, false},
      {"whole entry", entry(7, "client\n"), "client\n", 7, false},
      {"negative number", entry(-3, "client\n"), "client\n", -3, false},
      {"number 0", entry(0, "client\n"), "", 0, false},
      {"empty text", entry(7, ""), "", 0, false},
      {"no number", {{"vpn", {{"config", "client\n"}}}}, "", 0, false},
      {"no text", {{"vpn", {{"id", 7}}}}, "", 0, false},
      {"text a number", {{"vpn", {{"id", 7}, {"config", 5}}}}, "", 0, true},
      {"text a list", {{"vpn", {{"id", 7}, {"config", {"SECRET"}}}}}, "", 0, true},
      {"number a string", {{"vpn", {{"id", "7"}, {"config", "SECRET"}}}}, "", 0, true},
      {"number a fraction", {{"vpn", {{"id", 7.5}, {"config", "SECRET"}}}}, "", 0, true},
      {"number past int", {{"vpn", {{"id", 4294967303LL}, {"config", "SECRET"}}}}, "", 0, true},
      {"vpn a string", {{"vpn", "SECRET"}}, "", 0, true},
      {"vpn a list", {{"vpn", json::array()}}, "", 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const zolt::vpn_entry e = zolt::parse_vpn_entry(r.doc);
    EXPECT_EQ(e.text, r.text);
    EXPECT_EQ(e.id, r.id);
    EXPECT_EQ(!e.fault.empty(), r.fault) << e.fault;
    EXPECT_EQ(e.fault.find("SECRET"), std::string::npos) << e.fault;
  }
}

TEST_F(VpnClient, EachConnectionRunsOnAPrivateCopyOfItsEntryAndEndsWhenTheEntryChangesOrGoes) {
  const std::string a = config_text("A");
  const std::string big(10 * 1024 * 1024, 'x');  // a 10 MB text is no reason to fail
  // pass 1: A, the watcher reads A then a change to the big text;
  // pass 2: the big text, the watcher finds the entry withdrawn;
  // pass 3: no entry
  scripted_reader reader({entry(7, a), entry(7, a), entry(9, big), entry(9, big), json::object()});
  openvpn_shell shell(false);
  zolt::ScopedShell use_shell(shell);
  reader.follow(&shell);
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::scoped_log_capture log;
  runVpn vpn(env(reader));

  pass(vpn);
  ASSERT_EQ(shell.starts().size(), 1u);
  EXPECT_TRUE(config_files().empty()) << "the file lives only while its connection does";
  pass(vpn);
  const std::vector<openvpn_shell::start> starts = shell.starts();
  ASSERT_EQ(starts.size(), 2u);
  const int64_t slept_before_idle = clock.slept_ms();
  pass(vpn);
  EXPECT_EQ(clock.slept_ms() - slept_before_idle, 30000) << "no entry: one 30 s wait";
  EXPECT_EQ(shell.starts().size(), 2u);

  // the starts are counted under the program the client's plan entry names
  zolt::proc::history_file book;
  zolt::proc::current_history(&book);
  const zolt::proc::program_history* counted = nullptr;
  for (const zolt::proc::program_history& h : book.programs)
    if (h.key.name == "openvpn" && h.key.args == zolt::vpn_client_args(vpn_dir())) counted = &h;
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(counted->starts, 2u);
  EXPECT_EQ(counted->key.instance, plan_entry().row);

  const std::string first[] = {"openvpn --config " + vpn_dir() + "cfg-7", a};
  const std::string second[] = {"openvpn --config " + vpn_dir() + "cfg-9", big};
  EXPECT_EQ(starts[0].command, first[0]);
  EXPECT_TRUE(starts[0].config == first[1]);
  EXPECT_EQ(starts[1].command, second[0]);
  EXPECT_TRUE(starts[1].config == second[1]) << "size " << starts[1].config.size();
  for (const openvpn_shell::start& s : starts) {
    EXPECT_EQ(s.file_mode, 0600);
    EXPECT_EQ(s.dir_mode, 0700);
    EXPECT_EQ(s.output, zolt::spawn_output::discard) << "nothing it leaves behind holds the client";
  }
  EXPECT_TRUE(config_files().empty());
  EXPECT_EQ(shell.running(), 0u);

  const std::vector<std::string> want = {"ERRO. CERTIFICADO ALTERADO",
                                         "ERRO. CERTIFICADO INVALIDO ou DESATIVADO",
                                         "ERRO. CERTIFICADO INVALIDO"};
  EXPECT_EQ(traces(), want);
  // the watchers wait 60 s before each look: two looks, then one
  EXPECT_GE(slept_before_idle, 3 * 60000);

  // each connection ends its own OpenVPN by its pid (SIGTERM, which ends
  // it); nothing is killed by name, so the VPN server's runs on
  EXPECT_TRUE(shell.commands_with("kill").empty());
  std::vector<std::pair<long, int>> signals = shell.signals();
  ASSERT_GE(signals.size(), 2u);
  EXPECT_EQ(signals[0], std::make_pair(4000L, SIGTERM));
  const auto second_term = std::find(signals.begin(), signals.end(), std::make_pair(4001L, SIGTERM));
  EXPECT_NE(second_term, signals.end());
  for (const auto& [pid, sig] : signals) EXPECT_TRUE(pid == 4000 || pid == 4001) << pid;

  // the keys reach neither the log nor the trace
  for (const zolt::recorded_log& r : log.records()) EXPECT_EQ(r.text.find("PRIVATE-"), std::string::npos);
  for (const std::string& t : traces()) EXPECT_EQ(t.find("PRIVATE-"), std::string::npos);
}

TEST_F(VpnClient, SystemClientFileIsStoppedAndRemovedOnlyWhenItHoldsTheSameText) {
  const std::string a = config_text("A");
  struct row {
    const char* name;
    const char* content;  // nullptr: no file
    bool removed;
  };
  const std::string with_newline = a + "\n";
  const std::string cut = a.substr(0, a.size() - 1);
  const row rows[] = {
      {"absent", nullptr, false},
      {"same text", a.c_str(), true},
      {"one byte more", with_newline.c_str(), false},
      {"one byte less", cut.c_str(), false},
      {"other text", "client\n", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string conf = dir_ + "/client.conf";
    std::remove(conf.c_str());
    if (r.content) {
      FILE* f = std::fopen(conf.c_str(), "wb");
      std::fputs(r.content, f);
      std::fclose(f);
    }
    scripted_reader reader({entry(7, a), json::object()});
    openvpn_shell shell(false);
    zolt::ScopedShell use_shell(shell);
    reader.follow(&shell);
    zolt::VirtualClock clock;
    zolt::ScopedClock use_clock(clock);
    runVpn vpn(env(reader));
    pass(vpn);

    const std::vector<std::string> commands = shell.commands();
    const auto stop = std::find(commands.begin(), commands.end(), "systemctl stop openvpn");
    const auto start = std::find_if(commands.begin(), commands.end(),
                                    [](const std::string& c) { return c.rfind("openvpn --config", 0) == 0; });
    EXPECT_EQ(stop != commands.end(), r.removed);
    if (r.removed) {
      EXPECT_LT(stop - commands.begin(), start - commands.begin());
    }
    EXPECT_EQ(access(conf.c_str(), F_OK) == 0, r.content != nullptr && !r.removed);
    if (!r.removed && r.content) {
      EXPECT_EQ(openvpn_shell::read_whole(conf), r.content);
    }
  }
}

TEST_F(VpnClient, UnusableEntriesStartNothingAndWrongTypesAreLoggedOnce) {
  struct row {
    const char* name;
    json doc;
    int error_records;  // over two passes
  };
  const row rows[] = {
      {"empty text", entry(7, ""), 0},
      {"number 0", entry(0, config_text("Z")), 0},
      {"text not a string", {{"vpn", {{"id", 7}, {"config", 12345}}}}, 1},
      {"number not an integer", {{"vpn", {{"id", "7"}, {"config", config_text("Z")}}}}, 1},
      {"unreadable file", nullptr, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scripted_reader reader(std::vector<json>(1, r.doc));
    openvpn_shell shell(false);
    zolt::ScopedShell use_shell(shell);
    reader.follow(&shell);
    zolt::VirtualClock clock;
    zolt::ScopedClock use_clock(clock);
    zolt::scoped_log_capture log;
    std::fseek(trace_, 0, SEEK_SET);
    ASSERT_EQ(ftruncate(fileno(trace_), 0), 0);
    runVpn vpn(env(reader));
    pass(vpn);
    pass(vpn);

    EXPECT_TRUE(shell.commands().empty());
    EXPECT_TRUE(config_files().empty());
    EXPECT_EQ(clock.slept_ms(), 60000) << "two 30 s waits";
    EXPECT_EQ(traces(), std::vector<std::string>(2, "ERRO. CERTIFICADO INVALIDO"));
    int errors = 0;
    for (const zolt::recorded_log& rec : log.records()) {
      if (rec.severity == zolt::sev_error) ++errors;
      EXPECT_EQ(rec.text.find("PRIVATE-"), std::string::npos);
      EXPECT_EQ(rec.text.find("12345"), std::string::npos);
    }
    EXPECT_EQ(errors, r.error_records);
  }
}

TEST_F(VpnClient, ConfigurationDirectoryIsNarrowedAndALinkInItsPlaceRefused) {
  const std::string a = config_text("A");
  struct row {
    const char* name;
    const char* prepare;  // shell command run in the test directory first
    int start_file_mode;  // of the file OpenVPN is started on; -1: none
    int dir_mode;         // of the directory afterwards (lstat)
  };
  const row rows[] = {
      {"missing", "true", 0600, 0700},
      {"widened", "mkdir -m 0755 vpn", 0600, 0700},
      {"a link elsewhere", "mkdir -m 0755 elsewhere && ln -s elsewhere vpn", -1, 0777},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(std::system(("cd '" + dir_ + "' && rm -rf vpn elsewhere && " + r.prepare).c_str()), 0);
    scripted_reader reader({entry(7, a), json::object()});
    openvpn_shell shell(false);
    zolt::ScopedShell use_shell(shell);
    reader.follow(&shell);
    zolt::VirtualClock clock;
    zolt::ScopedClock use_clock(clock);
    zolt::scoped_log_capture log;
    runVpn vpn(env(reader));
    pass(vpn);
    ASSERT_EQ(shell.starts().size(), 1u);
    EXPECT_EQ(shell.starts()[0].file_mode, r.start_file_mode);
    EXPECT_EQ(openvpn_shell::mode_of(dir_ + "/vpn"), r.dir_mode);
    if (r.start_file_mode < 0) {
      EXPECT_EQ(access((dir_ + "/elsewhere/cfg-7").c_str(), F_OK), -1) << "nothing written through the link";
      EXPECT_EQ(openvpn_shell::mode_of(dir_ + "/elsewhere"), 0755);
    }
  }
}

TEST_F(VpnClient, EntryFlippingWhileConnectedNeverLosesNorDoublesTheWatcher) {
  const std::string a = config_text("A"), b = config_text("B");
  for (bool fails_at_once : {false, true}) {
    SCOPED_TRACE(fails_at_once ? "OpenVPN failing at once" : "OpenVPN running");
    std::vector<json> docs;
    const json cycle[] = {entry(7, a), entry(7, a), nullptr, entry(7, a), entry(8, b),
                          json::object(), entry(8, b), entry(7, a), {{"vpn", "x"}}, entry(8, b)};
    for (int round = 0; round < 5; ++round)
      for (const json& d : cycle) docs.push_back(d);
    docs.push_back(json::object());
    scripted_reader reader(docs);
    openvpn_shell shell(fails_at_once);
    zolt::ScopedShell use_shell(shell);
    reader.follow(&shell);
    zolt::VirtualClock clock;
    zolt::ScopedClock use_clock(clock);
    runVpn vpn(env(reader));

    int connections = 0;
    while (!reader.exhausted()) {
      const size_t starts_before = shell.starts().size();
      pass(vpn);
      if (shell.starts().size() > starts_before) ++connections;
      // the pass is over only when its watcher is: nothing reads any more
      const size_t reads = reader.reads();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(reader.reads(), reads) << "a watcher outlived its connection";
      ASSERT_EQ(shell.running(), 0u);
      ASSERT_TRUE(config_files().empty());
    }
    EXPECT_GE(connections, 10);
    // every start ran on the text of the entry read just before it
    for (const openvpn_shell::start& s : shell.starts()) {
      const bool is_a = s.command.size() > 6 && s.command.compare(s.command.size() - 6, 6, "/cfg-7") == 0;
      EXPECT_TRUE(s.config == (is_a ? a : b)) << s.command;
    }
  }
}

// Virtual time of each thread's own: the watcher's 60 s sleeps do not make
// the client's runs of OpenVPN look long.
class per_thread_clock : public zolt::Clock {
 public:
  int64_t monotonic_ms() override { return now(); }
  int64_t wall_us() override { return 1709728885042000LL + now() * 1000; }
  void sleep_ms(int ms) override {
    if (ms > 0) now() += ms;
  }
  void delay_ms(int ms) override { sleep_ms(ms); }

 private:
  static int64_t& now() {
    thread_local int64_t t = 0;
    return t;
  }
};

// The process table as the client's look before each start sees it: an
// OpenVPN on the configuration once the first has been started, when the
// configuration sends it to the background ("daemon"); none otherwise.
class background_copy_lookup : public zolt::ProcessLookup {
 public:
  background_copy_lookup(openvpn_shell& shell, bool goes_to_background)
      : shell_(shell), background_(goes_to_background) {}
  int find(const char*, const char*, const char*) override { return 0; }
  int find_by_command_line(const char* text, const char*, const char*) override {
    if (!background_ || shell_.starts().empty()) return 0;
    return std::strstr(text, "openvpn --config ") == text ? 4242 : 0;
  }

 private:
  openvpn_shell& shell_;
  const bool background_;
};

// How OpenVPN's runs end decides the pace of its starts and what is said:
// one that ends at once is started again 5 s after each start, with one
// warning for the whole burst; one that runs until its connection is stopped
// says nothing; one that goes to the background is found by the look before
// the next start and started once; a start the system refuses is tried again
// every 5 s, with one error record naming the system's error.
TEST_F(VpnClient, EachWayOpenvpnEndsGivesItsPaceAndOneRecordAtMost) {
  struct row {
    const char* name;
    openvpn_shell::kind kind;
    bool background;
    bool refused;
    bool repeated;  // started (or tried) again and again, 5 s apart
    const char* warning;
    const char* error;
  };
  const row rows[] = {
      {"ending at once", openvpn_shell::kind::ends_at_once, false, false, true,
       "OPENVPN terminou em menos de 5 s (status 0): nova tentativa a cada 5 s", nullptr},
      {"running", openvpn_shell::kind::runs, false, false, false, nullptr, nullptr},
      {"gone to the background", openvpn_shell::kind::ends_at_once, true, false, false, nullptr,
       nullptr},
      {"start refused", openvpn_shell::kind::runs, false, true, true, nullptr,
       "Falha ao iniciar OPENVPN: Resource temporarily unavailable"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string a = config_text("A");
    // the watcher looks three times (3 x 60 s), then finds the entry changed
    scripted_reader reader({entry(7, a), entry(7, a), entry(7, a), entry(7, a), entry(8, a + "#")});
    openvpn_shell shell(r.kind);
    shell.refuse(r.refused);
    zolt::ScopedShell use_shell(shell);
    background_copy_lookup lookup(shell, r.background);
    zolt::ScopedProcessLookup use_lookup(lookup);
    reader.follow(&shell);
    if (r.repeated) reader.look_after_each_attempt();
    per_thread_clock clock;
    zolt::ScopedClock use_clock(clock);
    zolt::scoped_log_capture log;
    runVpn vpn(env(reader));
    pass(vpn);

    std::vector<int64_t> tries;
    for (const openvpn_shell::start& s : shell.starts()) tries.push_back(s.at_ms);
    if (r.refused) tries = shell.refused_at();
    std::vector<zolt::recorded_log> warnings, errors;
    int found_running = 0;
    for (const zolt::recorded_log& rec : log.records()) {
      if (rec.severity == zolt::sev_warning) warnings.push_back(rec);
      if (rec.severity == zolt::sev_error) errors.push_back(rec);
      found_running += rec.message == "JA ESTA RODANDO";
    }
    if (r.repeated) {
      ASSERT_GE(tries.size(), 2u);
      for (size_t i = 1; i < tries.size(); ++i) EXPECT_EQ(tries[i] - tries[i - 1], 5000);
    } else {
      EXPECT_EQ(tries.size(), 1u);
    }
    EXPECT_EQ(found_running > 0, r.background);
    ASSERT_EQ(warnings.size(), r.warning ? 1u : 0u);
    if (r.warning) {
      EXPECT_EQ(warnings[0].function, "void runVpn::run_Vpn(const char*)");
      EXPECT_EQ(warnings[0].line, 236);
      EXPECT_EQ(warnings[0].message, r.warning);
    }
    ASSERT_EQ(errors.size(), r.error ? 1u : 0u);
    if (r.error) {
      EXPECT_EQ(errors[0].message, r.error);
    }
  }
}

// Virtual time that lets the other threads run: each sleep takes a real
// millisecond, so a grace of a few virtual seconds gives the client's main
// thread ample real time to take its child back.
class yielding_clock : public zolt::Clock {
 public:
  int64_t monotonic_ms() override { return now_.load(); }
  int64_t wall_us() override { return 1709728885042000LL + now_.load() * 1000; }
  void sleep_ms(int ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ms > 0) now_ += ms;
  }
  void delay_ms(int ms) override { sleep_ms(ms); }

 private:
  std::atomic<int64_t> now_{0};
};

// The watcher ends the connection's OpenVPN by its pid: SIGTERM, and SIGKILL
// only for one still there 3 s later; the pass ends either way.
TEST_F(VpnClient, WatcherEndsItsOpenvpnWithTermAndKillsOnlyWhatOutlivesTheGrace) {
  zolt::FixedLookup lookup(0);
  zolt::ScopedProcessLookup use_lookup(lookup);
  for (openvpn_shell::kind kind : {openvpn_shell::kind::runs, openvpn_shell::kind::ignores_term}) {
    const bool ignores = kind == openvpn_shell::kind::ignores_term;
    SCOPED_TRACE(ignores ? "outliving SIGTERM" : "ending on SIGTERM");
    const std::string a = config_text("A");
    scripted_reader reader({entry(7, a), json::object()});
    openvpn_shell shell(kind);
    zolt::ScopedShell use_shell(shell);
    reader.follow(&shell);
    yielding_clock clock;
    zolt::ScopedClock use_clock(clock);
    runVpn vpn(env(reader));
    pass(vpn);

    ASSERT_EQ(shell.starts().size(), 1u);
    const std::vector<std::pair<long, int>> signals = shell.signals();
    const std::vector<int64_t> at = shell.signalled_at();
    if (!ignores) {
      EXPECT_EQ(signals, (std::vector<std::pair<long, int>>{{4000, SIGTERM}}));
      continue;
    }
    ASSERT_EQ(signals, (std::vector<std::pair<long, int>>{{4000, SIGTERM}, {4000, SIGKILL}}));
    EXPECT_GE(at[1] - at[0], 3000);
    EXPECT_LE(at[1] - at[0], 3200);
  }
}

// A process table that cannot be read (-1) counts as an OpenVPN already
// running on the configuration: the client waits in 5 s steps and starts
// none, until its connection is stopped.
TEST_F(VpnClient, LookUpFailureCountsAsRunningAndStartsNothing) {
  zolt::FixedLookup lookup(-1);
  zolt::ScopedProcessLookup use_lookup(lookup);
  const std::string a = config_text("A");
  openvpn_shell shell(false);
  zolt::ScopedShell use_shell(shell);
  zolt::VirtualClock clock;
  zolt::ScopedClock use_clock(clock);
  zolt::scoped_log_capture log;
  auto waits = [&log] {
    int n = 0;
    for (const zolt::recorded_log& r : log.records()) n += r.message == "JA ESTA RODANDO";
    return n;
  };
  // the client reads the entry; its watcher withdraws it once the client
  // has waited twice
  std::atomic<int> reads{0};
  runVpn vpn({[&] {
                if (reads++ == 0) return entry(7, a);
                for (int i = 0; i < 500 && waits() < 2; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return json::object();
              },
              vpn_dir(), dir_ + "/client.conf", [this] { return plan_entry(); }});
  pass(vpn);
  EXPECT_TRUE(shell.starts().empty());
  EXPECT_GE(waits(), 2);
}
