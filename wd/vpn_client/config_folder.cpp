// The VPN client's private folder, reached through one checked descriptor.
#include "wd/vpn_client/config_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/file.h"
#include "utils/string.h"
#include "utils/unique_dir.h"

namespace zolt {

namespace {

// The name without its trailing "/" (the client's paths are formed as
// folder + "cfg-<n>", so the setting ends in one).
std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Makes the folder, 0700, and its parents when they are missing.
void make_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) u_mkdir_chain(u_string(path.substr(0, slash)), true);
  ::mkdir(path.c_str(), 0700);
}

}  // namespace

int open_vpn_folder(const std::string& dir, bool create, unique_fd* out) {
  const std::string path = without_trailing_slash(dir);
  if (create) make_folder(path);
  unique_fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno == ELOOP ? ENOTDIR : errno;
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return errno ? errno : EIO;
  // the keys would not be ours to protect in another user's folder
  if (st.st_uid != ::geteuid()) return EPERM;
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return errno ? errno : EIO;
  *out = std::move(folder);
  return 0;
}

void remove_stale_configs(int folder) {
  // the listing through a descriptor of its own: closedir closes it
  unique_dir listing(::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!listing) return;
  while (const dirent* e = ::readdir(listing.get()))
    if (std::strncmp(e->d_name, "cfg-", 4) == 0) ::unlinkat(folder, e->d_name, 0);
}

int write_config_file(int folder, const std::string& name, std::string_view text) {
  const std::string temporary = name + ".tmp.writing";
  return replace_file_at(folder, name.c_str(), temporary.c_str(), text, 0600);
}

void remove_config_file(int folder, const std::string& name) { ::unlinkat(folder, name.c_str(), 0); }

}  // namespace zolt
