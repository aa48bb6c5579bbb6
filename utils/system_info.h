// What machine this is: the Android test and the board detection.
#pragma once

#include "utils/string.h"

// True on Android: "RUNNING_IN_ANDROID" among the arguments, or one of the
// platform's marks (environment, kernel text, files). Decided once and cached.
bool HAL_IsAndroid();

// The board, from /proc/device-tree/model, /sys/class/sunxi_info/sys_info,
// /proc/cpuinfo and the device-description file: its board id (-1 when
// nothing matches), with `model` and `description` filled ("UNDEF" and
// "NOT DEFINED" when nothing matches).
int HAL_GetHardwareModel(u_string& model, u_string& description);

namespace zolt {
// For tests: forget the cached Android decision.
void reset_android_cache_for_test();
}  // namespace zolt
