// Application paths: computed once at start-up, read by every keeper.
#include "utils/paths.h"

#include <unistd.h>

#include <cstring>

#include "utils/file.h"
#include "utils/system_info.h"
#include "utils/log/trace.h"

namespace {

// Written on the main thread before any keeper exists, only read afterwards.
u_string g_path_bin, g_path, g_file_name, g_data_path, g_photo_path, g_temp_path, g_app_tmp;
u_string g_data_cache;
u_string g_log_dir;

const char* copy_out(const u_string& value, char* out) {
  if (!out) return value.c_str();
  std::memcpy(out, value.c_str(), value.length() + 1);
  return out;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The text before the last separator (separator dropped); the whole text
// when there is none.
u_string cut_last_component(const u_string& path) {
  for (size_t i = path.length(); i-- > 0;)
    if (is_separator(path[i])) return u_string(path.c_str(), i);
  return path;
}

// The text after the last separator; empty when there is none.
u_string last_component(const u_string& path) {
  for (size_t i = path.length(); i-- > 0;)
    if (is_separator(path[i])) return u_string(path.c_str() + i + 1, path.length() - i - 1);
  return u_string();
}

// "./zolt-wd" run from /opt/x is /opt/x/zolt-wd. Other relative start paths
// beginning with "." (like "../bin/zolt-wd") are joined to the working
// directory with a separator, so they still name the right file.
u_string resolve_start_path(const char* start_path, const u_string& cwd) {
  if (!start_path) return cwd;
  if (start_path[0] != '.') return u_string(start_path);
  if (start_path[1] == '/' || start_path[1] == '\0') return cwd + u_string(start_path + 1);
  return cwd + "/" + start_path;
}

void ensure_dir(const u_string& dir) { u_mkdir_chain(dir, true); }

}  // namespace

int u_App_SetStartupDir(const char* start_path) {
  char cwd_buffer[4096] = {0};
  if (!getcwd(cwd_buffer, sizeof cwd_buffer)) cwd_buffer[0] = 0;
  const u_string cwd(cwd_buffer);

  ZTRACE("u_App_SetStartupDir", 209, "...");
  ZTRACE("u_App_SetStartupDir", 223, "...");
  if (!start_path) ZTRACE("u_App_SetStartupDir", 226, "...");
  ZTRACE("u_App_SetStartupDir", 229, "...");
  ZTRACE("u_App_SetStartupDir", 230, "argv0=%s", start_path ? start_path : "(null)");
  ZTRACE("u_App_SetStartupDir", 231, "...");
  ZTRACE("u_App_SetStartupDir", 233, "exepath=%s", cwd.c_str());

  if (start_path)
    ZTRACE("u_App_SetStartupDir", 244, "%s", resolve_start_path(start_path, cwd).c_str());
  zolt::app_paths computed = zolt::compute_app_paths(start_path, cwd);
  g_path_bin = computed.path_bin;
  g_file_name = computed.file_name;
  g_path = computed.path;
  ZTRACE("u_App_SetStartupDir", 251, "...");

  g_data_path = ZOLT::sPath::GetAllUsersDataPath();
  ensure_dir(g_data_path);
  g_app_tmp = g_path + "tmp/";
  ensure_dir(g_app_tmp);
  g_photo_path = g_data_path + "fotos/";
  ensure_dir(g_photo_path);

  // The directories every program of the suite expects. The original step
  // handed each path to "mkdir -p" through the shell; the start path comes from
  // argv[0], so they are created in-process instead.
  u_mkdir_shell(ZOLT::sPath::GetAllUsersDataPath() + "/" + "gatrel" + "/" + "/tmp/");
  u_mkdir_shell(g_path_bin);
  u_mkdir_shell(g_data_path);
  u_mkdir_shell(u_AppTempPath());
  ZTRACE("u_App_SetStartupDir", 268, "...");
  return 0;
}

namespace {
const u_string& lazy(const u_string& value) {
  if (value.empty()) u_App_SetStartupDir(nullptr);
  return value;
}
}  // namespace

const char* u_AppPathBin(char* out) { return copy_out(lazy(g_path_bin), out); }
const char* u_AppPath(char* out) { return copy_out(lazy(g_path), out); }
const char* u_AppDataPath(char* out) { return copy_out(lazy(g_data_path), out); }
const char* u_AppPhotoPath(char* out) { return copy_out(lazy(g_photo_path), out); }
const char* u_AppFileName(char* out) { return copy_out(g_file_name, out); }

const char* u_AppTempPath(char* out) {
  g_temp_path = ZOLT::sPath::GetAllUsersDataPath() + "/tmp/";
  ensure_dir(g_temp_path);
  return copy_out(g_temp_path, out);
}

namespace ZOLT {

u_string sPath::AppPathBin() { return u_AppPathBin(); }
u_string sPath::AppPath() { return u_AppPath(); }
u_string sPath::AppDataPath() { return u_AppDataPath(); }
u_string sPath::AppPhotoPath() { return u_AppPhotoPath(); }
u_string sPath::AppFileName() { return u_AppFileName(); }
u_string sPath::AppTempPath() { return u_AppTempPath(); }
u_string sPath::AppTmpDir() { return g_app_tmp; }

u_string sPath::GetAllUsersDataPath() {
  if (!g_data_cache.empty()) return g_data_cache;
  if (HAL_IsAndroid()) {
    ZTRACE("GetAllUsersDataPath", __LINE__, "ANDROID.... u_AppPathBin: %s", g_path_bin.c_str());
    g_data_cache = g_path_bin + "/" + ".data/";
    g_data_path = g_data_cache;
    g_app_tmp = g_data_cache + "tmp/";
    ensure_dir(g_app_tmp);
    g_photo_path = g_data_cache + "fotos/";
    ensure_dir(g_photo_path);
    return g_data_cache;
  }
  g_data_cache = "/var/zolt/.data/";
  return g_data_cache;
}

u_string sPath::GetAllUsersDataPath(const char* subdir) {
  u_string path = GetAllUsersDataPath();
  if (subdir) path += u_string(subdir) + "/";
  return path;
}

u_string sPath::GetLogPath() {
  if (g_log_dir.empty()) g_log_dir = "/var/zolt/log/";
  // writable by root alone whatever the umask: the log refuses a folder its
  // group or others can write
  u_mkdir_chain(g_log_dir, true, 0755);
  return g_log_dir;
}

u_string Files::GATREL_ConfigFileName() {
  return sPath::GetAllUsersDataPath() + "gatrel-config.ini";
}

u_string Files::UPDATE_BinPath(const char* file_name) {
  return u_string("/opt/BraskTecnologia/app/update/bin/") + u_string(file_name);
}

u_string Files::ZOLTCS_BinPath(const char* file_name) {
  return u_string("/opt/BraskTecnologia/app/zolt-cs/bin/") + u_string(file_name);
}

}  // namespace ZOLT

namespace zolt {

app_paths compute_app_paths(const char* start_path, const u_string& cwd) {
  const u_string resolved = resolve_start_path(start_path, cwd);
  app_paths p;
  p.path_bin = cut_last_component(resolved);
  p.file_name = last_component(resolved);
  p.path = cut_last_component(p.path_bin) + "/";
  p.path_bin += "/";
  return p;
}

void reset_paths_for_test() {
  for (u_string* v : {&g_path_bin, &g_path, &g_file_name, &g_data_path, &g_photo_path,
                      &g_temp_path, &g_app_tmp, &g_data_cache, &g_log_dir})
    *v = u_string();
}
}  // namespace zolt
