// Application paths: where the program lives and the suite's fixed directories.
//
// Computed once at start-up from the start path (argv[0]) by
// u_App_SetStartupDir, then only read. Directory values end in "/"; values are
// built by plain concatenation, so doubled separators are part of some of them
// (AppTempPath is /var/zolt/.data//tmp/).
#pragma once

#include "utils/string.h"

// Computes every path value from the start path (null: the working directory)
// and creates the start-up directories. Returns 0.
int u_App_SetStartupDir(const char* start_path);

// Getters: the value as a C string, also copied into `out` when given (which
// is then returned). The first four run u_App_SetStartupDir(nullptr) while
// their value is still empty.
const char* u_AppPathBin(char* out = nullptr);
const char* u_AppPath(char* out = nullptr);
const char* u_AppDataPath(char* out = nullptr);
const char* u_AppPhotoPath(char* out = nullptr);
const char* u_AppFileName(char* out = nullptr);
// Recomputed, and its directory created, at every call.
const char* u_AppTempPath(char* out = nullptr);

namespace ZOLT {

class sPath {
 public:
  // Copies of the values above.
  static u_string AppPathBin();
  static u_string AppPath();
  static u_string AppDataPath();
  static u_string AppPhotoPath();
  static u_string AppFileName();
  static u_string AppTempPath();
  // The application's own temporary directory, AppPath + "tmp/".
  static u_string AppTmpDir();

  // The shared data directory, "/var/zolt/.data/" (on Android AppPathBin +
  // "/.data/"), decided at the first call and cached.
  static u_string GetAllUsersDataPath();
  // The data directory + `subdir` + "/" (`subdir` null: the directory alone).
  static u_string GetAllUsersDataPath(const char* subdir);
  // "/var/zolt/log/", created (with its parents) whenever it is missing.
  static u_string GetLogPath();
};

// Fixed names of the suite's files and component directories.
class Files {
 public:
  // The suite's main configuration file, data directory + "gatrel-config.ini".
  static u_string GATREL_ConfigFileName();
  // "/opt/BraskTecnologia/app/update/bin/" + file name.
  static u_string UPDATE_BinPath(const char* file_name = nullptr);
  // "/opt/BraskTecnologia/app/zolt-cs/bin/" + file name.
  static u_string ZOLTCS_BinPath(const char* file_name = nullptr);
};

}  // namespace ZOLT

namespace zolt {

// The values that follow from the start path alone, computed without touching
// the file system (for readers that must change nothing, like the status view).
struct app_paths {
  u_string path_bin;   // ends in "/"
  u_string path;       // ends in "/"
  u_string file_name;
};
// `start_path` null: the working directory `cwd` is the start path.
app_paths compute_app_paths(const char* start_path, const u_string& cwd);

// For tests: every value empty again, as before start-up.
void reset_paths_for_test();

}  // namespace zolt
