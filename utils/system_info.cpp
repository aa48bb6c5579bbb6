// The Android test and the board table.
#include "utils/system_info.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "utils/file.h"
#include "utils/ini.h"
#include "utils/log/logger.h"
#include "utils/system.h"
#include "utils/log/trace.h"

namespace {

// The Android decision is kept for the process: `undecided` until the first HAL_IsAndroid call
// works it out. Relaxed loads and stores suffice because two racing callers each compute the
// answer and either store stands.
enum class platform { undecided, android, other };
std::atomic<platform> g_platform{platform::undecided};

// A variable set to the empty string counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Any single mark is enough. /proc/version and /proc/cmdline are joined into one text, so
// "android" in either file, in any letter case, matches. The last test needs both directories.
bool has_android_marks() {
  if (env_set("ANDROID_DATA") || env_set("ANDROID_ROOT")) return true;
  u_string kernel = u_file_read("/proc/version");
  kernel += u_file_read("/proc/cmdline");
  if (kernel.contains_nocase("ANDROID")) return true;
  if (u_file_exists("/system/build.prop")) return true;
  if (u_dir_exists("/storage/self/primary/Android/data/")) return true;
  return u_dir_exists("/data/local/tmp") && u_dir_exists("/sdcard");
}

}  // namespace

bool HAL_IsAndroid() {
  platform p = g_platform.load(std::memory_order_relaxed);
  if (p == platform::undecided) {
    // HasArg reads System's argument list, so before SetArgs has run only the marks decide, and
    // that answer is cached too.
    p = ZOLT::sSystem::HasArg("RUNNING_IN_ANDROID") || has_android_marks() ? platform::android
                                                                            : platform::other;
    g_platform.store(p, std::memory_order_relaxed);
  }
  return p == platform::android;
}

namespace {

// The first 32768 bytes of a kernel or vendor file, exactly the bytes read;
// `ok` false when it does not open or is not a regular file.
u_string read_head(const char* path, bool* ok) {
  std::string bytes;
  // A file over the limit still counts as readable and yields its first 32768 bytes. Only results
  // other than ok, too_large and failed make `ok` false.
  const zolt::read_result r = zolt::read_regular_file(path, 32768, &bytes);
  *ok = r == zolt::read_result::ok || r == zolt::read_result::too_large ||
        r == zolt::read_result::failed;
  return u_string(std::move(bytes));
}

// Board records carry the detecting function's text, as support tools expect.
constexpr const char* kModelFn = "int HAL_GetHardwareModel(u_string&, u_string&)";

// Row order is priority: the first matching row wins. For example, a sys_info text holding both
// "R5520-M1 BRASK TECNOLOGIA" and "Sun8iw7p1" gives id 3, because the M1 row comes first.
struct board_row {
  int source;  // 0 device-tree model, 1 sunxi sys_info, 2 cpuinfo
  const char* marker;
  const char* record;
  const char* description;
  const char* model;
  int id;
};

// The R5520-M3 marker is decided by the device-description file (below).
constexpr const char* kM3Marker = "R5520-M3 BRASK TECNOLOGIA";

// Source-0 rows must stay first and rows must stay grouped by source. The scan reloads text only
// when the source changes, and kSources[0] is null.
const board_row kBoards[] = {
    {0, "FriendlyElec NanoPi M3", "DETECTADO R7431 - NANOPI M3",
     "Cortex-A53-S5P6818 FriendlyElec NanoPi M3", "R7431", 30},
    {1, "R5520-M1 BRASK TECNOLOGIA", "DETECTADO R5520 M1", "R5520-M1 BRASK TECNOLOGIA",
     "K5520-M1", 3},
    {1, kM3Marker, nullptr, nullptr, nullptr, 0},
    {1, "Sun8iw7p1", "DETECTADO R5520 PROTOTIPO", "R5520-M0 BRASK TECNOLOGIA", "K5520-M0", 2},
    {1, "FriendlyElec NanoPi-NEO", "DETECTADO R5520 PROTOTIPO", "R5520-M4 BRASK TECNOLOGIA",
     "K5520-M4", 6},
    {1, "FriendlyElec NanoPi-M1", "DETECTADO R5520 PROTOTIPO COM SAIDA HDMI",
     "R5520-M2 BRASK TECNOLOGIA", "K5520-M2", 4},
    {2, "ARMv7 Processor rev 4 (v7l)", "DETECTADO R3907 A20", "R3907 BRASK TECNOLOGIA", "R3907",
     9},
    {2, "ZOLT: R1731 R1753 R2864 R1778", "DETECTADO R4185", "R4185 BRASK TECNOLOGIA", "R4185", 7},
    {2, "MINI6410", "DETECTADO R6058", "R6058 BRASK TECNOLOGIA", "R6058", 16},
};

// Logs the row's record under the detector's name and copies the row's model and description.
int apply_row(const board_row& row, u_string& model, u_string& description) {
  ZLOG_FN(zolt::sev_info, kModelFn, __LINE__, "%s", row.record);
  description = row.description;
  model = row.model;
  return row.id;
}

// The R5520-M3 boards differ only in what the device-description file says.
int apply_m3(u_string& model, u_string& description) {
  u_ini device;
  device.Load("/zolt/data/APP.BRASK");
  // Absent keys give "", which falls through to plain M3 (id 5). CPU NANOPI_M1 is tested before
  // app R6613, so it wins when both are present.
  const u_string cpu = device.GetString("device", "CPU", "", false);
  const u_string app = device.GetString("device", "app", "", false);
  if (cpu == "NANOPI_M1") {
    ZLOG_FN(zolt::sev_info, kModelFn, __LINE__, "DETECTADO R7431 - NANOPI M1");
    description = "FriendlyElec NanoPi M1";
    model = "R7431";
    return 29;
  }
  if (app == "R6613") {
    description = "R5520-M3 PCB R8842 - R6613 BRASK TECNOLOGIA";
    model = "K5520-M3-PCB_R8842_R6613";
    ZLOG_FN(zolt::sev_info, kModelFn, __LINE__, "DETECTADO %s", description.c_str());
    return 31;
  }
  ZLOG_FN(zolt::sev_info, kModelFn, __LINE__, "DETECTADO R5520 M3");
  description = kM3Marker;
  model = "K5520-M3";
  return 5;
}

}  // namespace

int HAL_GetHardwareModel(u_string& model, u_string& description) {
  // Set first so that the -1 result leaves "UNDEF" and "NOT DEFINED".
  description = "NOT DEFINED";
  model = "UNDEF";
  const u_string tree_model = u_file_read("/proc/device-tree/model");
  ZTRACE("HAL_GetHardwareModel", __LINE__, "%s", tree_model.c_str());

  const char* const kSources[] = {nullptr, "/sys/class/sunxi_info/sys_info", "/proc/cpuinfo"};
  int loaded = 0;  // the source whose text is in `text`
  u_string text = tree_model;
  // The device-tree text counts as readable even when it is empty; it then simply matches nothing.
  bool readable = true;
  for (const board_row& row : kBoards) {
    if (row.source != loaded) {
      loaded = row.source;
      text = read_head(kSources[loaded], &readable);
    }
    // An unreadable file skips all of its rows until a later source is loaded.
    if (!readable) continue;
    // The device-tree marker must match exactly; the other files are searched ignoring ASCII case.
    bool found = row.source == 0 ? text.contains(row.marker) : text.contains_nocase(row.marker);
    if (!found) continue;
    // The M3 row is recognised by pointer, so apply_row never sees its null fields.
    return row.marker == kM3Marker ? apply_m3(model, description)
                                   : apply_row(row, model, description);
  }
  // Android is only the fallback once no board row has matched.
  if (HAL_IsAndroid()) {
    ZLOG_FN(zolt::sev_info, kModelFn, __LINE__, "DETECTADO ANDROID");
    description = "ANDROID BRASK TECNOLOGIA";
    model = "ANDROID";
    return 18;
  }
  return -1;
}

namespace zolt {
// The next HAL_IsAndroid call decides again.
void reset_android_cache_for_test() { g_platform.store(platform::undecided); }
}  // namespace zolt
