// Board detection and the Android test against fixture kernel and vendor
// files. Inside the sandbox a tmpfs is laid over /proc and over /sys/class for
// the duration of a case, so /proc/device-tree/model, /proc/cpuinfo,
// /proc/version, /proc/cmdline and /sys/class/sunxi_info/sys_info hold
// exactly what the case writes (x86 machines have no device tree to bind a
// file over); the device-description file lives on the sandbox's /zolt.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.h"
#include "utils/log/test_sink.h"
#include "utils/system.h"
#include "utils/system_info.h"

using namespace zolt_test;

namespace {

const char* const kDeviceFile = "/zolt/data/APP.BRASK";

// Fresh, empty /proc and /sys/class for the scope; the real ones come back
// afterwards. Also clears the device-description file and the Android marks
// a case may leave.
class fake_machine {
 public:
  // Mounts a tmpfs over /proc, then over /sys/class, trying the second only when the first worked.
  // ok_ is true only when both mounts succeed, and every later file write lands on these empty
  // mounts.
  fake_machine() {
    ok_ = mount("zolt-fake", "/proc", "tmpfs", 0, "mode=0755") == 0;
    ok_ = ok_ && mount("zolt-fake", "/sys/class", "tmpfs", 0, "mode=0755") == 0;
  }
  // Undoes the mounts in reverse order. MNT_DETACH detaches them even while something still has
  // them open. The rm clears the device file's directory and every Android mark a case may have
  // made, so the next case starts with none.
  ~fake_machine() {
    umount2("/sys/class", MNT_DETACH);
    umount2("/proc", MNT_DETACH);
    sh("rm -rf /zolt/data /system /storage /data /sdcard");
  }
  fake_machine(const fake_machine&) = delete;
  fake_machine& operator=(const fake_machine&) = delete;

  bool ok() const { return ok_; }
  // An empty text leaves the file out.
  void device_tree(const std::string& model) { put("/proc/device-tree", "model", model); }
  void sys_info(const std::string& text) { put("/sys/class/sunxi_info", "sys_info", text); }
  void cpuinfo(const std::string& text) { put("/proc", "cpuinfo", text); }
  void kernel(const std::string& version, const std::string& cmdline) {
    put("/proc", "version", version);
    put("/proc", "cmdline", cmdline);
  }
  void device_file(const std::string& text) { put("/zolt/data", "APP.BRASK", text); }

 private:
  // Each file goes into a fresh directory one level below a tmpfs root or /zolt, so a plain mkdir
  // is enough. When the directory already exists, mkdir fails and the failure is ignored, which
  // lets kernel() write two files into /proc. Since empty text returns early, a case cannot lay an
  // empty file; it gets no file at all.
  static void put(const std::string& dir, const std::string& name, const std::string& text) {
    if (text.empty()) return;
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/" + name, text);
  }
  bool ok_ = false;
};

// The argument list and the Android decision put back after the scope.
class board_test : public testing::Test {
 protected:
  // The argument words are copied as std::string so they outlive System's own list. The Android
  // variables are cleared and the cached Android answer is dropped, so an earlier test's decision
  // cannot carry into this one.
  void SetUp() override {
    for (const u_string& a : System.Args()) saved_args_.push_back(a.str());
    unsetenv("ANDROID_DATA");
    unsetenv("ANDROID_ROOT");
    zolt::reset_android_cache_for_test();
  }
  // Puts back the argument list and drops the cached answer again. The Android environment
  // variables are not restored here, so cases that set them unset them themselves.
  void TearDown() override {
    set_args(saved_args_);
    zolt::reset_android_cache_for_test();
  }
  // The argv entries point into the strings of `words`. The count is passed explicitly, and no
  // terminating null pointer is appended.
  static void set_args(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    System.SetArgs(static_cast<int>(argv.size()), argv.data());
  }

 private:
  std::vector<std::string> saved_args_;
};

// Holds one detection case. tree, sys_info, cpuinfo and device_file are the fixture texts, and an
// empty one means that file is absent. id, model and description are the expected results of
// HAL_GetHardwareModel.
struct board_case {
  const char* name;
  std::string tree, sys_info, cpuinfo, device_file;
  bool android_arg;
  int id;
  const char* model;
  const char* description;
  const char* record;  // the info record, null when none is written
};

// An M3 sys_info line; the cases show the final board for it then depends on the CPU= and app=
// lines of the device file.
const std::string kM3 = "sunxi platform: R5520-M3 BRASK TECNOLOGIA\n";

// `marker` placed so that its last byte is byte number `end` of the file.
std::string ending_at(size_t end, const std::string& marker) {
  return std::string(end - marker.size(), 'x') + marker + "\nmore\n";
}

using BoardTable = board_test;

TEST_F(BoardTable, EveryRowAndItsCaseRules) {
  // The first tree is built with length 23 so that it keeps the NUL after the 22 visible
  // characters, as a device-tree model file has. A plain literal would stop at the NUL. The
  // ending_at pair brackets the 32768-byte read limit of cpuinfo.
  const board_case cases[] = {
      {"nanopi m3 device tree", std::string("FriendlyElec NanoPi M3\0", 23), "", "", "", false, 30,
       "R7431", "Cortex-A53-S5P6818 FriendlyElec NanoPi M3", "DETECTADO R7431 - NANOPI M3"},
      {"device tree is case-sensitive", "friendlyelec nanopi m3", "", "", "", false, -1, "UNDEF",
       "NOT DEFINED", nullptr},
      {"r5520 m1", "", "R5520-M1 BRASK TECNOLOGIA\n", "", "", false, 3, "K5520-M1",
       "R5520-M1 BRASK TECNOLOGIA", "DETECTADO R5520 M1"},
      {"sys_info ignores case", "", "r5520-m1 brask tecnologia\n", "", "", false, 3, "K5520-M1",
       "R5520-M1 BRASK TECNOLOGIA", "DETECTADO R5520 M1"},
      {"m3 with cpu nanopi m1", "", kM3, "", "[device]\nCPU=NANOPI_M1\napp=R6613\n", false, 29,
       "R7431", "FriendlyElec NanoPi M1", "DETECTADO R7431 - NANOPI M1"},
      {"m3 with app r6613", "", kM3, "", "[device]\nCPU=nanopi_m1\napp=R6613\n", false, 31,
       "K5520-M3-PCB_R8842_R6613", "R5520-M3 PCB R8842 - R6613 BRASK TECNOLOGIA",
       "DETECTADO R5520-M3 PCB R8842 - R6613 BRASK TECNOLOGIA"},
      {"m3 with other values", "", kM3, "", "[device]\nCPU=H3\napp=r6613\n", false, 5, "K5520-M3",
       "R5520-M3 BRASK TECNOLOGIA", "DETECTADO R5520 M3"},
      {"m3 without device file", "", kM3, "", "", false, 5, "K5520-M3",
       "R5520-M3 BRASK TECNOLOGIA", "DETECTADO R5520 M3"},
      {"prototype m0", "", "Sun8iw7p1\n", "", "", false, 2, "K5520-M0",
       "R5520-M0 BRASK TECNOLOGIA", "DETECTADO R5520 PROTOTIPO"},
      {"prototype m4", "", "FriendlyElec NanoPi-NEO\n", "", "", false, 6, "K5520-M4",
       "R5520-M4 BRASK TECNOLOGIA", "DETECTADO R5520 PROTOTIPO"},
      {"prototype m2", "", "FriendlyElec NanoPi-M1\n", "", "", false, 4, "K5520-M2",
       "R5520-M2 BRASK TECNOLOGIA", "DETECTADO R5520 PROTOTIPO COM SAIDA HDMI"},
      {"earlier row wins", "", "FriendlyElec NanoPi-M1 Sun8iw7p1\n", "", "", false, 2, "K5520-M0",
       "R5520-M0 BRASK TECNOLOGIA", "DETECTADO R5520 PROTOTIPO"},
      {"a20 any case", "", "", "model name\t: armv7 processor rev 4 (V7L)\n", "", false, 9,
       "R3907", "R3907 BRASK TECNOLOGIA", "DETECTADO R3907 A20"},
      {"r4185", "", "", "Hardware\t: ZOLT: R1731 R1753 R2864 R1778\n", "", false, 7, "R4185",
       "R4185 BRASK TECNOLOGIA", "DETECTADO R4185"},
      {"r6058", "", "", "Hardware\t: mini6410\n", "", false, 16, "R6058",
       "R6058 BRASK TECNOLOGIA", "DETECTADO R6058"},
      {"marker within the first 32768 bytes", "", "", ending_at(32768, "MINI6410"), "", false, 16,
       "R6058", "R6058 BRASK TECNOLOGIA", "DETECTADO R6058"},
      {"marker past the first 32768 bytes", "", "", ending_at(32769, "MINI6410"), "", false, -1,
       "UNDEF", "NOT DEFINED", nullptr},
      {"device tree before cpuinfo", "FriendlyElec NanoPi M3", "", "MINI6410\n", "", false, 30,
       "R7431", "Cortex-A53-S5P6818 FriendlyElec NanoPi M3", "DETECTADO R7431 - NANOPI M3"},
      {"sys_info before cpuinfo", "", "R5520-M1 BRASK TECNOLOGIA", "MINI6410\n", "", false, 3,
       "K5520-M1", "R5520-M1 BRASK TECNOLOGIA", "DETECTADO R5520 M1"},
      {"ordinary server", "", "", "model name\t: Intel(R) Xeon(R)\n", "", false, -1, "UNDEF",
       "NOT DEFINED", nullptr},
      {"android when no board matches", "", "", "model name\t: Cortex-A53\n", "", true, 18,
       "ANDROID", "ANDROID BRASK TECNOLOGIA", "DETECTADO ANDROID"},
      {"board before android", "", "Sun8iw7p1", "", "", true, 2, "K5520-M0",
       "R5520-M0 BRASK TECNOLOGIA", "DETECTADO R5520 PROTOTIPO"},
  };
  for (const board_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cached Android answer is reset after the arguments are set, so this case's argument is
    // what gets read.
    set_args(c.android_arg ? std::vector<std::string>{"zolt-wd", "RUNNING_IN_ANDROID"}
                           : std::vector<std::string>{"zolt-wd"});
    zolt::reset_android_cache_for_test();
    // One fresh fake machine per case. Its destructor runs at the end of every iteration, the
    // continue included, and also when an ASSERT returns from the test.
    fake_machine machine;
    ASSERT_TRUE(machine.ok()) << "cannot lay the fixture file systems";
    machine.device_tree(c.tree);
    machine.sys_info(c.sys_info);
    machine.cpuinfo(c.cpuinfo);
    machine.device_file(c.device_file);

    zolt::scoped_log_capture capture;
    // The preset "garbage" shows that both outputs are written even when no board matches; they
    // become "UNDEF" and "NOT DEFINED".
    u_string model = "garbage", description = "garbage";
    EXPECT_EQ(c.id, HAL_GetHardwareModel(model, description));
    EXPECT_EQ(c.model, model.str());
    EXPECT_EQ(c.description, description.str());
    const auto records = capture.records();
    if (!c.record) {
      // records.front() is evaluated only when the expectation fails, that is, when records is not
      // empty.
      EXPECT_TRUE(records.empty()) << records.front().message;
      continue;
    }
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(zolt::sev_info, records[0].severity);
    // This is the full function signature that the log record carries for HAL_GetHardwareModel.
    EXPECT_EQ("int HAL_GetHardwareModel(u_string&, u_string&)", records[0].function);
    EXPECT_EQ(c.record, records[0].message);
  }
}

TEST_F(BoardTable, NoRecordWhenTheLogRefusesInfo) {
  fake_machine machine;
  ASSERT_TRUE(machine.ok());
  machine.sys_info("R5520-M1 BRASK TECNOLOGIA");
  // The capture takes only warnings and above. The info record is refused, yet detection still
  // returns 3 and fills the model.
  zolt::scoped_log_capture capture(zolt::sev_warning);
  u_string model, description;
  EXPECT_EQ(3, HAL_GetHardwareModel(model, description));
  EXPECT_EQ("K5520-M1", model.str());
  EXPECT_TRUE(capture.records().empty());
}

using AndroidTest = board_test;

TEST_F(AndroidTest, EachMarkAloneDecides) {
  struct mark_case {
    const char* name;
    void (*lay)(fake_machine&);
    bool android;
  };
  const mark_case cases[] = {
      {"nothing", [](fake_machine&) {}, false},
      {"argument", [](fake_machine&) { set_args({"zolt-wd", "RUNNING_IN_ANDROID"}); }, true},
      {"argument in other case",
       [](fake_machine&) { set_args({"zolt-wd", "running_in_android"}); }, false},
      {"ANDROID_DATA", [](fake_machine&) { setenv("ANDROID_DATA", "/data", 1); }, true},
      {"empty ANDROID_DATA", [](fake_machine&) { setenv("ANDROID_DATA", "", 1); }, false},
      {"ANDROID_ROOT", [](fake_machine&) { setenv("ANDROID_ROOT", "/system", 1); }, true},
      {"kernel version",
       [](fake_machine& m) { m.kernel("Linux version 4.9.113 (android-build@x)\n", "quiet\n"); },
       true},
      {"kernel command line",
       [](fake_machine& m) { m.kernel("Linux version 6.1\n", "androidboot.hardware=rk30\n"); },
       true},
      {"plain kernel", [](fake_machine& m) { m.kernel("Linux version 6.1\n", "quiet\n"); }, false},
      {"build.prop",
       [](fake_machine&) {
         sh("mkdir -p /system");
         write_file("/system/build.prop", "ro.build.version.sdk=28\n");
       },
       true},
      {"shared storage",
       [](fake_machine&) { sh("mkdir -p /storage/self/primary/Android/data"); }, true},
      {"/data/local/tmp alone", [](fake_machine&) { sh("mkdir -p /data/local/tmp"); }, false},
      {"/sdcard alone", [](fake_machine&) { sh("mkdir -p /sdcard"); }, false},
      {"/data/local/tmp and /sdcard",
       [](fake_machine&) { sh("mkdir -p /data/local/tmp /sdcard"); }, true},
  };
  // Each case starts from no argument, no environment variables, no cache and an empty machine, so
  // exactly one mark is present. The cases show that the argument is case-sensitive, that an empty
  // ANDROID_DATA does not count, and that /data/local/tmp and /sdcard count only together.
  for (const mark_case& c : cases) {
    SCOPED_TRACE(c.name);
    set_args({"zolt-wd"});
    unsetenv("ANDROID_DATA");
    unsetenv("ANDROID_ROOT");
    zolt::reset_android_cache_for_test();
    fake_machine machine;
    ASSERT_TRUE(machine.ok());
    // The marks are laid after the fake machine exists, so kernel files land in its empty /proc.
    c.lay(machine);
    EXPECT_EQ(c.android, HAL_IsAndroid());
  }
  // Clears what the ANDROID_DATA and ANDROID_ROOT cases set, since TearDown leaves the environment
  // alone.
  unsetenv("ANDROID_DATA");
  unsetenv("ANDROID_ROOT");
}

// SetUp has just reset the cache. After a false first answer, adding the argument and both
// directories changes nothing; after a reset makes it true, removing those marks changes nothing
// either.
TEST_F(AndroidTest, TheFirstAnswerIsKept) {
  fake_machine machine;
  ASSERT_TRUE(machine.ok());
  set_args({"zolt-wd"});
  EXPECT_FALSE(HAL_IsAndroid());
  set_args({"zolt-wd", "RUNNING_IN_ANDROID"});
  sh("mkdir -p /data/local/tmp /sdcard");
  EXPECT_FALSE(HAL_IsAndroid());

  zolt::reset_android_cache_for_test();
  EXPECT_TRUE(HAL_IsAndroid());
  set_args({"zolt-wd"});
  sh("rm -rf /data /sdcard");
  EXPECT_TRUE(HAL_IsAndroid());
}

}  // namespace
