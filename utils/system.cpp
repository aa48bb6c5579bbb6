// The System object: construction, arguments, thread names, the system dump.
#include "utils/system.h"

#include <sys/prctl.h>

#include <clocale>
#include <cstdio>
#include <cstring>

#include "utils/paths.h"

ZOLT::sSystem System;

namespace ZOLT {

sSystem::sSystem() {
  std::setlocale(LC_ALL, "");
  char format[16];
  std::snprintf(format, sizeof format, "%%%d.%df", 2, 2);
  char printed[64];
  std::snprintf(printed, sizeof printed, format, 1234.56);
  decimal_separator_ = std::strchr(printed, '.') ? "." : ",";
}

void sSystem::SetArgs(int argc, const char* const* argv) {
  args_.clear();
  for (int i = 0; argv && i < argc; ++i) args_.emplace_back(argv[i]);
  Debug = TcpDebug = SysDebug = false;
  for (const u_string& a : args_) {
    Debug = Debug || a.equals_nocase("-debug");
    TcpDebug = TcpDebug || a.equals_nocase("-tcp-debug");
    SysDebug = SysDebug || a.equals_nocase("-sys-debug");
  }
}

bool sSystem::HasArg(const char* arg) {
  for (const u_string& a : System.args_)
    if (a.length() == std::strlen(arg) && std::memcmp(a.c_str(), arg, a.length()) == 0) return true;
  return false;
}

void sSystem::SetThreadName(const char* name) {
  if (name) prctl(PR_SET_NAME, name, 0, 0, 0);
}

u_string sSystem::GetSystemDump() const {
  // One value after the other: the first getter may still have to compute
  // every path, and the temporary directory is recomputed (and created) here.
  const u_string path = sPath::AppPath();
  const u_string bin = sPath::AppPathBin();
  const u_string data = sPath::AppDataPath();
  const u_string file_name = sPath::AppFileName();
  const u_string temp = sPath::AppTempPath();
  const u_string photo = sPath::AppPhotoPath();
  return u_string::format(
      "\nZOLT SYSTEM\nAppName     : %s\nAppPath     : %s\nAppPathBin  : %s\nAppDataPath : %s"
      "\nAppFileName : %s\nAppTempPath : %s\nAppPhotoPath: %s",
      AppName.c_str(), path.c_str(), bin.c_str(), data.c_str(), file_name.c_str(), temp.c_str(),
      photo.c_str());
}

}  // namespace ZOLT
