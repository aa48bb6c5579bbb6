// The run sequence of the real daemon in the sandbox: the machine preparation,
// the boot script once per boot, the haproxy job only when haproxy is
// installed, and every keeper started in its order with its thread's name.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon_log.h"
#include "support/sandbox.h"
#include "support/suite_paths.h"

using namespace zolt_test;

namespace {

const std::string kHaproxyConf = "/var/zolt/.etc/haproxy/haproxy-gatrel.conf";
const std::string kHaproxyExe = "/opt/BraskTecnologia/app/haproxy/bin/zolt-haproxy";

// The keepers the run sequence starts, in its order: the executable each
// keeps and the name of its thread.
struct keeper {
  std::string program;
  std::string thread;
};
const std::vector<keeper> kStartOrder = {
    {kBin + "zolt-devices2.exe", "zolt-devices2"},  {kBin + "tocsa.exe", "tocsa"},
    {kBin + "rinda.exe", "rinda"},                   {kBin + "quelo-bridge.exe", "quelo-bridge"},
    {kCs + "zolt-cs.exe", "zoltcs"},                 {kBin + "gatrel-fcgi.exe", "gfcgi"},
    {kCs + "zolt-monitor.exe", "zoltmonitor"},       {kCs + "tocsa-cloud.exe", "tocsacloud"},
    {kCs + "zolt-messenger.exe", "zoltmess"},        {kBin + "halvo.exe", "halvo"},
    {kBin + "gatrel-server.exe", "gserver"},         {kBin + "gatrel-messenger.exe", "gmessenger"},
    {kBin + "zolt-fornel.exe", "fornel"},            {kBin + "zolt-internet.exe", "binternet"},
    {kBin + "zolt-network.exe", "bnetwork"},         {kUpdate + "zolt-queloup.exe", "zolt-queloup"},
    {kBin + "zolt-devices.exe", "zolt-devices"},
};


// The names in a directory, "." and ".." left out.
std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<fake_start> starts_of(const std::string& program) { return fake_starts(program); }

class RunSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    kill_sandbox_strays();
    // a new boot: the locks and the daemon's marks that the script ran gone
    sh("rm -rf /var/zolt/* /var/zolt/.data /var/zolt/.etc /opt/BraskTecnologia/* /run/lock/* "
       "/run/zolt-wd/* /run/zolt-fake/* " + std::string(getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG")));
    sh("mkdir -p /var/zolt/bin /var/zolt/.data && cp '" + zolt_wd_binary() + "' /var/zolt/bin/zolt-wd");
  }
  void TearDown() override {
    daemon_ = Child();
    kill_sandbox_strays();
  }
  void start_daemon() { daemon_ = Child({"/var/zolt/bin/zolt-wd"}); }
  void stop_daemon() { daemon_.kill_and_wait(); }
  bool logged(const std::string& event) {
    const std::vector<std::string> events = log_events();
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  // The first keeper's first record: the run sequence is past its preparations.
  bool first_keeper_started() { return logged("ZOLT::ZOLTWd::devices2@90 Start: " + kBin + "zolt-devices2.exe"); }

  Child daemon_;
};

// The daemon's threads by id (ids grow in the order the threads were made)
// with their names, and its main thread's name.
std::map<long, std::string> threads_and_main(pid_t pid, std::string* main_thread) {
  std::map<long, std::string> threads;
  const std::string listing = "/proc/" + std::to_string(pid) + "/task";
  for (const std::string& tid : dir_entries(listing)) {
    std::string comm = read_file(listing + "/" + tid + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (tid == std::to_string(pid)) *main_thread = comm;
    threads[std::stol(tid)] = comm;
  }
  return threads;
}

}  // namespace

TEST_F(RunSequence, PreparesTheMachineThenStartsEveryKeeperInOrder) {
  for (const keeper& k : kStartOrder) install_fake_service(k.program);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return starts_of(kBin + "zolt-devices.exe").size() == 1; }));

  std::string main_thread;
  const std::map<long, std::string> threads = threads_and_main(daemon_.pid(), &main_thread);
  stop_daemon();

  // the sequence masks the sleep targets before any keeper runs (the web
  // stack's keeper talks to systemctl later, from its own thread)
  const std::vector<std::string> systemctl = split_lines(read_file(getenv("ZOLT_SANDBOX_SYSTEMCTL_LOG")));
  ASSERT_FALSE(systemctl.empty());
  EXPECT_EQ(systemctl[0], "mask sleep.target suspend.target hibernate.target hybrid-sleep.target");
  EXPECT_EQ(std::count(systemctl.begin(), systemctl.end(), systemctl[0]), 1);

  // each program once, without arguments but zolt-network.exe's "-main"
  for (const keeper& k : kStartOrder) {
    SCOPED_TRACE(k.program);
    const std::vector<fake_start> s = starts_of(k.program);
    ASSERT_EQ(s.size(), 1u);
    const std::vector<std::string> want_argv =
        k.thread == "bnetwork" ? std::vector<std::string>{k.program, "-main"}
                               : std::vector<std::string>{k.program};
    EXPECT_EQ(s[0].argv, want_argv);
  }

  // every keeper names its thread, and the sequence made the threads in its
  // order (a program's own start also waits for its thread's first pass and
  // its shell, so on a busy machine the programs may start out of order; the
  // 150 ms spacing is checked on the sequence's own records below); the
  // sequence's own thread became "bnetwork"
  EXPECT_EQ(main_thread, "bnetwork");
  long previous_tid = 0;
  for (const keeper& k : kStartOrder) {
    if (k.thread == "bnetwork") continue;
    long tid = 0;
    int named = 0;
    for (const auto& [id, name] : threads)
      if (name == k.thread) tid = id, ++named;
    EXPECT_EQ(named, 1) << k.thread;
    EXPECT_GT(tid, previous_tid) << k.thread << " made after the keeper before it";
    previous_tid = tid;
  }

  // the first record names the configuration file; the records the starts
  // write on the sequence's thread are at least 150 ms per start apart
  const std::vector<log_line> log = read_log();
  auto first = std::find_if(log.begin(), log.end(), [](const log_line& l) { return l.function == "ZOLT::ZOLTWd::Run"; });
  ASSERT_NE(first, log.end());
  EXPECT_EQ(first->line, 296);
  EXPECT_EQ(first->severity, "INFO");
  EXPECT_EQ(first->message, "ZOLT-WD - Iniciado. ConfigFile: /var/zolt/.data/gatrel-config.ini");
  ASSERT_NE(first, log.begin());
  EXPECT_EQ((first - 1)->message, "INICIANDO....");
  std::map<std::string, long long> at;
  for (const log_line& l : log)
    if (l.tid == first->tid && l.message == "...") at[l.function] = l.time_ms;
  for (const char* announced : {"ZOLT::ZOLTWd::gatrel", "ZOLT::ZOLTWd::brasknetwork", "ZOLT::ZOLTWd::update"})
    ASSERT_EQ(at.count(announced), 1u) << announced << " announces itself";
  EXPECT_GE(at["ZOLT::ZOLTWd::gatrel"] - first->time_ms, 11 * 150);
  EXPECT_GE(at["ZOLT::ZOLTWd::brasknetwork"] - at["ZOLT::ZOLTWd::gatrel"], 4 * 150);
  // the looping hand-over itself waits 500 ms
  EXPECT_GE(at["ZOLT::ZOLTWd::update"] - at["ZOLT::ZOLTWd::brasknetwork"], 500 + 150);

  // no haproxy here: no haproxy job, and the web server runs as one instance
  for (const log_line& l : log) {
    EXPECT_EQ(l.message.find("zolt-haproxy"), std::string::npos) << l.message;
    EXPECT_EQ(l.message.find("-port"), std::string::npos) << l.message;
  }
}

TEST_F(RunSequence, OneHaproxyFileAloneStartsNoHaproxyJob) {
  for (bool with_config : {true, false}) {
    SCOPED_TRACE(with_config ? "configuration only" : "executable only");
    sh("rm -rf /var/zolt/.etc /opt/BraskTecnologia/* /run/zolt-fake/* /var/zolt/log");
    if (with_config) {
      sh("mkdir -p /var/zolt/.etc/haproxy");
      write_file(kHaproxyConf, "global\n");
    } else {
      install_fake_service(kHaproxyExe);
    }
    start_daemon();
    // past the haproxy step and past the web server's choice of one instance
    ASSERT_TRUE(wait_until([&] {
      return logged("ZOLT::sSystem::CheckExecute@875 " + kBin + "gatrel-fcgi.exe N\xe3o existe");
    }));
    stop_daemon();
    for (const log_line& l : read_log()) {
      EXPECT_EQ(l.message.find("zolt-haproxy"), std::string::npos) << l.message;
      EXPECT_EQ(l.message.find("-port"), std::string::npos) << l.message;
    }
    EXPECT_TRUE(read_file(kFake + "zolt-haproxy.starts").empty());
  }
}

// The boot script may change what the keepers choose by: they choose by the
// machine as the script left it, not as the daemon found it at its start
// (when it already publishes its own views).
TEST_F(RunSequence, KeepersChooseByWhatTheBootScriptLeft) {
  install_fake_service(kBin + "gatrel-server.exe");
  install_fake_service(kCs + "zolt-gatrel-server-cs.exe");
  write_file(kBin + "init.sh",
             "#!/bin/sh\nprintf '{\"cloud_gatrel_server\": true}' > " + kProvisioning + "\n", 0755);
  start_daemon();
  ASSERT_TRUE(wait_until([] { return !starts_of(kCs + "zolt-gatrel-server-cs.exe").empty(); },
                         std::chrono::seconds(20)))
      << "the access server's cloud executable, as the script's settings say";
  // (the keeper keeps the cloud executable for good once it chose it)
  EXPECT_TRUE(starts_of(kBin + "gatrel-server.exe").empty()) << "the local one, as before the script";
}

// Local time of the fourteen digits of a lock text, as seconds since the epoch.
time_t lock_time(const std::string& digits) {
  tm t{};
  if (!strptime(digits.c_str(), "%Y%m%d%H%M%S", &t)) return 0;
  t.tm_isdst = -1;
  return mktime(&t);
}

TEST_F(RunSequence, CloudClientBootScriptRunsOncePerBootAndRunWaitsForIt) {
  const std::string script = kBin + "init_nuvem_cliente.sh";
  const std::string lock = "/run/lock/zoltinit_nuvem_cliente";
  write_file(kProvisioning, R"({"server_type": "nuvem2"})");
  write_file(script, "#!/bin/sh\necho ran >> /run/zolt-fake/boot.runs\nsleep 1\n", 0755);

  start_daemon();
  ASSERT_TRUE(wait_until([&] { return first_keeper_started(); }));
  stop_daemon();
  EXPECT_EQ(read_file(kFake + "boot.runs"), "ran\n");
  EXPECT_EQ(access("/run/lock/zoltinit", F_OK), -1) << "the local lock is not the cloud script's";
  const std::string text = read_file(lock);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex("Executado: /var/zolt/bin/init_nuvem_cliente\\.sh em: ([0-9]{14})")))
      << text;
  EXPECT_LE(std::abs(std::difftime(lock_time(m[1]), std::time(nullptr))), 60.0) << m[1];

  // the record before the run, and the keepers only after the script ended
  const std::vector<log_line> log = read_log();
  auto ran = std::find_if(log.begin(), log.end(), [](const log_line& l) { return l.message.rfind("Executando", 0) == 0; });
  ASSERT_NE(ran, log.end());
  EXPECT_EQ(ran->function + "@" + std::to_string(ran->line) + " " + ran->severity + " " + ran->message,
            "ZOLT::ZOLTWd::Run@307 INFO Executando: /var/zolt/bin/init_nuvem_cliente.sh");
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const log_line& l) { return l.message.rfind("Executando", 0) == 0; }), 1);
  for (const log_line& l : log) {
    if (l.function.rfind("ZOLT::ZOLTWd::devices2", 0) == 0) {
      EXPECT_GE(l.time_ms - ran->time_ms, 1000);
    }
  }

  // a second start in the same boot leaves the script alone and says nothing of it
  sh("rm -rf /var/zolt/log");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return first_keeper_started(); }));
  stop_daemon();
  EXPECT_EQ(read_file(kFake + "boot.runs"), "ran\n");
  EXPECT_EQ(read_file(lock), text);
  for (const log_line& l : read_log()) EXPECT_EQ(l.message.find("Executando"), std::string::npos);
}

TEST_F(RunSequence, BootScriptOfTheInstallationKind) {
  struct row {
    const char* what;
    const char* provisioning;  // nullptr: no file
    mode_t init_sh;            // 0: absent
    mode_t cloud_sh;           // 0: absent
    const char* lock;          // the lock written, nullptr: none
    const char* record;        // the "Executando" event, nullptr: none
    bool script_ran;
  };
  const row rows[] = {
      {"local without init.sh", R"({"server_type": "local"})", 0, 0755, nullptr, nullptr, false},
      {"no file: local", nullptr, 0755, 0755, "/run/lock/zoltinit",
       "ZOLT::ZOLTWd::Run@317 Executando: /var/zolt/bin/init.sh", true},
      {"init.sh without execute permission", R"({"server_type": "other"})", 0644, 0, "/run/lock/zoltinit",
       "ZOLT::ZOLTWd::Run@317 Executando: /var/zolt/bin/init.sh", false},
      {"nuvem1", R"({"server_type": "nuvem1"})", 0755, 0755, "/run/lock/zoltinit_nuvem_cliente",
       "ZOLT::ZOLTWd::Run@307 Executando: /var/zolt/bin/init_nuvem_cliente.sh", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    sh("rm -rf /run/lock/* /run/zolt-wd/* /run/zolt-fake/* /var/zolt/log " + kProvisioning + " " +
       kBin + "init*.sh");
    if (r.provisioning) write_file(kProvisioning, r.provisioning);
    const std::string body = "#!/bin/sh\necho \"$0\" >> /run/zolt-fake/boot.runs\n";
    if (r.init_sh) write_file(kBin + "init.sh", body, r.init_sh);
    if (r.cloud_sh) write_file(kBin + "init_nuvem_cliente.sh", body, r.cloud_sh);

    start_daemon();
    ASSERT_TRUE(wait_until([&] { return first_keeper_started(); }));
    stop_daemon();

    const std::string expected_script =
        r.lock && std::string(r.lock).find("nuvem") != std::string::npos ? kBin + "init_nuvem_cliente.sh"
                                                                         : kBin + "init.sh";
    EXPECT_EQ(read_file(kFake + "boot.runs"), r.script_ran ? expected_script + "\n" : "");
    const std::vector<std::string> locks = dir_entries("/run/lock");
    if (r.lock) {
      EXPECT_EQ(locks, std::vector<std::string>{base_name(r.lock)});
      EXPECT_TRUE(std::regex_match(read_file(r.lock), std::regex("Executado: " + expected_script + " em: [0-9]{14}")));
    } else {
      EXPECT_TRUE(locks.empty());
    }
    std::vector<std::string> records;
    for (const std::string& e : log_events())
      if (e.find("Executando") != std::string::npos) records.push_back(e);
    EXPECT_EQ(records, r.record ? std::vector<std::string>{r.record} : std::vector<std::string>{});
  }
}

// /run/lock is every user's: a directory planted at the lock (one that holds
// a file, so it can be neither removed nor replaced) and an empty one at the
// temporary name the lock was once written through. The lock cannot be
// written (one error record), yet the script runs once in three starts: the
// mark in the daemon's own folder says it ran. A full /run does not stop
// the mark either (it takes no space).
TEST_F(RunSequence, PlantedDirectoriesAtTheLockDoNotMakeTheScriptRunAgain) {
  write_file(kBin + "init.sh", "#!/bin/sh\necho ran >> /run/zolt-fake/boot.runs\n", 0755);
  ASSERT_EQ(chmod("/run/lock", 01777), 0);
  ASSERT_EQ(sh("mkdir -p /run/lock/zoltinit/inside /run/lock/zoltinit.tmp.writing && "
               "chown -R 65534:65534 /run/lock/zoltinit /run/lock/zoltinit.tmp.writing"),
            0);
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    start_daemon();
    ASSERT_TRUE(wait_until([&] { return first_keeper_started(); }));
    stop_daemon();
  }
  EXPECT_EQ(read_file(kFake + "boot.runs"), "ran\n");
  const std::vector<log_line> log = read_log();
  EXPECT_EQ(count_messages(log, "Executando: " + kBin + "init.sh"), 1);
  int lock_failures = 0;
  for (const log_line& l : log)
    lock_failures += l.message.rfind("Falha ao gravar /run/lock/zoltinit: ", 0) == 0;
  EXPECT_EQ(lock_failures, 1);
  // the mark: root's, in the daemon's folder, for this boot
  std::string boot_id = read_file("/proc/sys/kernel/random/boot_id");
  if (!boot_id.empty() && boot_id.back() == '\n') boot_id.pop_back();
  struct stat st {};
  ASSERT_EQ(lstat(("/run/zolt-wd/zoltinit." + boot_id).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  // the planted directories are as they were, and no temporary is left
  EXPECT_EQ(access("/run/lock/zoltinit/inside", F_OK), 0);
  EXPECT_EQ(dir_entries("/run/lock"),
            (std::vector<std::string>{"zoltinit", "zoltinit.tmp.writing"}));
}
